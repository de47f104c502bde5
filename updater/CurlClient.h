// The update server client over the REST layer: JSON bodies, the access token of the
// last login sent as a bearer token.
#pragma once

#include <memory>
#include <string>

#include "HttpClientI.h"
#include "restclient-cpp/connection.h"

class CurlClient : public HttpClientI {
public:
    explicit CurlClient(const std::string& baseUrl, std::string caFile = "");
    ~CurlClient() override;

    void login(const std::string& name, const std::string& pass, nlohmann::json& reply) override;
    void getLogin(nlohmann::json& reply) override;
    void postVersion(uint64_t firmwareVersion, nlohmann::json& reply) override;
    void getConfig(nlohmann::json& reply) override;
    void postStatus(const std::string& msg, uint64_t code, nlohmann::json& reply) override;

    static constexpr int kMaxRedirects = 3;

private:
    std::unique_ptr<RestClient::Connection> setupConnection();
    // Sends, logs the status, and turns the reply into the document or an exception.
    // `logBody`: only replies that carry no token or settings are logged.
    void finish(const RestClient::Response& response, nlohmann::json& reply, bool logBody);

    std::string m_token;
    std::string m_caFile;  // for tests: a CA to trust besides the system's
};
