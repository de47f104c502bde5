#include "ServerApiClient.h"

#include <stdexcept>

#include "logger.h"
#include "restclient-cpp/restclient.h"

using vantor::level;
using vantor::Logger;

bool skipValidate = false;

ServerApiClient::ServerApiClient(std::string host) : m_host(std::move(host)) {
    RestClient::init();
}

ServerApiClient::~ServerApiClient() { RestClient::disable(); }

void ServerApiClient::configureConnection(RestClient::Connection& connection) {
    connection.SetHeaders({{"Accept", "*/*"},
                           {"Content-Type", "application/json"},
                           {"Connection", "keep-alive"}});
    connection.SetTimeout(m_timeout);
    // A few redirects, and never away from https: a plain leg could pass for the server.
    connection.FollowRedirects(true, 3);
    connection.SetRedirectProtocols("https");
    connection.SetVerifyPeer(!skipValidate);
}

bool ServerApiClient::healthCheck() {
    const std::string hostPort = m_host + ":" + std::to_string(kPort);
    const std::string baseUrl = m_scheme + hostPort;
    RestClient::Connection connection(baseUrl);
    configureConnection(connection);
    connection.SetHeaders({{"Host", hostPort}});
    Logger::log(level::debug, "Host URL: '%s'", baseUrl.c_str());
    Logger::log(level::debug, "GET (%s): '%s'", m_healthPath.c_str(),
                (baseUrl + m_healthPath).c_str());
    RestClient::Response response = connection.get(m_healthPath);
    Logger::log(level::debug, "Response (%li): '%s'", static_cast<long>(response.code),
                response.body.c_str());
    // 28 and 7 are transfer results rather than HTTP statuses, so they are raised before the
    // status is compared. Another result, such as 503, just gives false.
    if (response.code == 28) throw std::runtime_error("Timeout was reached");
    if (response.code == 7) throw std::runtime_error("Couldn't connect to host");
    return response.code == 200;
}
