#include "CurlClient.h"

#include <stdexcept>

#include "UpdaterFlags.h"
#include "logger.h"
#include "restclient-cpp/restclient.h"
#include "vantor/exceptions.h"

using nlohmann::json;
using vantor::level;
using vantor::Logger;

namespace {

// Deeper documents are refused: writing one out again recurses once per level.
constexpr int kMaxDepth = 64;

json parseReply(const std::string& body) {
    return json::parse(body, [](int depth, json::parse_event_t, json&) {
        if (depth > kMaxDepth)
            throw json::parse_error::create(
                101, 0, "reply nested deeper than " + std::to_string(kMaxDepth) + " levels", nullptr);
        return true;
    });
}

}  // namespace

CurlClient::CurlClient(const std::string& baseUrl, std::string caFile)
    : HttpClientI(baseUrl), m_caFile(std::move(caFile)) {
    RestClient::init();
}

CurlClient::~CurlClient() { RestClient::disable(); }

std::unique_ptr<RestClient::Connection> CurlClient::setupConnection() {
    auto connection = std::make_unique<RestClient::Connection>(m_baseUrl);
    RestClient::HeaderFields headers{{"Accept", "*/*"},
                                     {"Content-Type", "application/json"},
                                     {"Connection", "keep-alive"}};
    // Before the first login the token is empty and no Authorization header is sent.
    if (!m_token.empty()) headers["Authorization"] = "Bearer " + m_token;
    connection->SetHeaders(headers);
    connection->SetTimeout(m_timeout);
    // A few redirects, and never away from https.
    connection->FollowRedirects(true, kMaxRedirects);
    connection->SetRedirectProtocols("https");
    connection->SetVerifyPeer(!UpdaterFlags::get().skipValidate);
    if (!m_caFile.empty()) connection->SetCAInfoFilePath(m_caFile);
    return connection;
}

void CurlClient::finish(const RestClient::Response& response, json& reply, bool logBody) {
    Logger::log(level::info, "Status code: %d", response.code);
    if (response.code == 28) throw std::runtime_error("Timeout was reached");
    if (response.code != 200) throw vantor::http_error(response.code);
    if (logBody) Logger::log(level::info, "Response: %s", response.body.c_str());
    // An empty reply is no document: the caller must not act on an earlier one.
    reply = response.body.empty() ? json() : parseReply(response.body);
}

void CurlClient::login(const std::string& name, const std::string& pass, json& reply) {
    auto connection = setupConnection();
    std::string body = json{{"name", name}, {"pass", pass}}.dump();
    // The body holds the access token, hence no body logging.
    finish(connection->post("/login", body), reply, false);
    // An empty reply keeps the previous token; a document without a string accessToken throws.
    if (!reply.is_null()) m_token = reply.at("accessToken").get<std::string>();
}

void CurlClient::getLogin(json& reply) {
    auto connection = setupConnection();
    finish(connection->get("/login"), reply, false);
}

void CurlClient::postVersion(uint64_t firmwareVersion, json& reply) {
    auto connection = setupConnection();
    std::string body = json{{"firmwareVersion", firmwareVersion}}.dump();
    finish(connection->post("/version", body), reply, true);
    if (!reply.is_null()) requireNumber(reply, "firmwareVersion");
}

void CurlClient::getConfig(json& reply) {
    auto connection = setupConnection();
    finish(connection->get("/config"), reply, false);
}

void CurlClient::postStatus(const std::string& msg, uint64_t code, json& reply) {
    auto connection = setupConnection();
    // The message may quote bytes of an unreadable reply; they go out replaced.
    std::string body =
        json{{"code", code}, {"msg", msg}}.dump(-1, ' ', false, json::error_handler_t::replace);
    try {
        finish(connection->post("/status", body), reply, true);
    } catch (const json::exception& e) {
        // The report has arrived and nothing of its answer is used: an answer that
        // cannot be read undoes nothing.
        Logger::log(level::warn, "Status reply not read: %s", e.what());
        reply = nullptr;
    }
}
