// The update server API: one operation per request. Each request replaces the
// caller's reply document with the parsed reply; failures are exceptions.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Member `key` of `document` must be a JSON number (a boolean is none); else the JSON
// library's type error.
inline void requireNumber(const nlohmann::json& document, const char* key) {
    const nlohmann::json& value = document.at(key);
    if (!value.is_number())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
}

class HttpClientI {
public:
    explicit HttpClientI(std::string baseUrl) : m_baseUrl(std::move(baseUrl)) {}
    virtual ~HttpClientI() = default;

    virtual void login(const std::string&, const std::string&, nlohmann::json&) {}
    virtual void getLogin(nlohmann::json&) {}
    virtual void postVersion(uint64_t, nlohmann::json&) {}
    virtual void getConfig(nlohmann::json&) {}
    virtual void postStatus(const std::string&, uint64_t, nlohmann::json&) {}

protected:
    std::string m_baseUrl;
    int m_timeout = 10;
};
