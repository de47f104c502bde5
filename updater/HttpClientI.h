// The update server API: one operation per request. Each request replaces the
// caller's reply document with the parsed reply; failures are exceptions.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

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
