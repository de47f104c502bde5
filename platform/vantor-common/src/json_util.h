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

// Deeper than any settings, board or constants document needs; deeper ones are
// refused, so that no serialiser or copy of them can run out of stack.
constexpr int kMaxJsonDepth = 32;

// Parses text into out. False, with `why` saying where (never quoting the text), when
// it is not JSON, holds a number out of range, or nests deeper than kMaxJsonDepth.
bool parseJson(const std::string& text, nlohmann::json& out, std::string& why);

enum class JsonFile { Missing, Ok, Damaged };

// Reads and parses a JSON file. `why` says what is wrong with a damaged one without
// quoting the file: the files hold secrets.
JsonFile readJsonFile(const std::string& path, nlohmann::json& out, std::string& why);

}  // namespace vantor::detail
