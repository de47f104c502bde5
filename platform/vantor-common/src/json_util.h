// JSON helpers shared by the library's configuration files.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vantor::detail {

// A whole JSON number in 0..UINT32_MAX (a float is not one).
bool toUint32(const nlohmann::json& value, uint32_t& out);
// A whole JSON number in INT32_MIN..INT32_MAX.
bool toInt32(const nlohmann::json& value, int& out);

enum class JsonFile { Missing, Ok, Damaged };

// Reads and parses a JSON file. `why` says what is wrong with a damaged one without
// quoting the file: the files hold secrets.
JsonFile readJsonFile(const std::string& path, nlohmann::json& out, std::string& why);

}  // namespace vantor::detail
