// The health check of the remote server over HTTPS.
#pragma once

#include <string>

#include "restclient-cpp/connection.h"

class ServerApiClient {
public:
    explicit ServerApiClient(std::string host);
    ~ServerApiClient();
    ServerApiClient(const ServerApiClient&) = delete;
    ServerApiClient& operator=(const ServerApiClient&) = delete;

    // Whether the server answered 200; throws std::runtime_error on a timeout or a
    // refused connection.
    bool healthCheck();
    const std::string& host() const { return m_host; }

    static constexpr int kPort = 5001;

private:
    void configureConnection(RestClient::Connection& connection);

    std::string m_scheme = "https://";
    std::string m_host;
    std::string m_healthPath = "/healthCheck";
    int m_timeout = 10;
};

// Set by "--skip-validate".
extern bool skipValidate;
