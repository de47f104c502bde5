#include "WebServer.h"

#include <civetweb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "logger.h"
#include "vantor/globals.h"

using nlohmann::json;
using vantor::level;
using vantor::Logger;

namespace {

using Handler = int (*)(mg_connection*, void*);

int failureReply(mg_connection* conn, const char* text) noexcept {
    try {
        return WebServer::jsonReply(conn, 500, json{{"error", text}});
    } catch (...) {
        return 500;
    }
}

// No exception may reach civetweb: an unexpected failure answers 500.
template <Handler H>
int guarded(mg_connection* conn, void* server) noexcept {
    try {
        return H(conn, server);
    } catch (const std::exception& e) {
        Logger::log(level::error, "Error: %s", e.what());
        return failureReply(conn, e.what());
    } catch (...) {
        Logger::log(level::error, "Error: %s", "unknown exception");
        return failureReply(conn, "internal error");
    }
}

struct Route {
    const char* path;
    Handler handler;
};
const Route kRoutes[] = {
    {"/api/imei", guarded<handle_imei>},
    {"/api/version", guarded<handle_version>},
    {"/api/saveSettings", guarded<handle_save_settings>},
    {"/api/getSettings", guarded<handle_get_settings>},
    {"/api/getUsbCameraResolutions", guarded<handle_get_usb_camera_resolutions>},
    {"/api/getNetworkInterfaces", guarded<handle_get_network_interfaces>},
    {"/api/isOnline", guarded<handle_is_online>},
    {"/api/healthCheck", guarded<handle_health_check>},
    {"/api/restart", guarded<handle_restart>},
    {"/api/camshot", guarded<handle_camshot>},
};

// civetweb hands a handler every path that starts with its route; only the route
// itself is served, anything longer is unknown.
int exactRoute(mg_connection* conn, void* server) noexcept {
    const mg_request_info* info = mg_get_request_info(conn);
    const char* uri = info && info->local_uri ? info->local_uri : "";
    for (const Route& route : kRoutes)
        if (std::strcmp(route.path, uri) == 0) return route.handler(conn, server);
    try {
        return WebServer::jsonReply(conn, 404, json{{"error", "not found"}});
    } catch (...) {
        return 404;
    }
}

void plainError(mg_connection* conn, const char* text) {
    if (!WebServer::beginReply(conn, 400, "text/plain")) return;
    mg_response_header_send(conn);
    mg_write(conn, text, std::strlen(text));
}

}  // namespace

WebServer::WebServer(uint64_t imei, int port)
    : m_serverApi(std::make_unique<ServerApiClient>(
          vantor::Globals::m_parameters_constants.serverUrl())),
      m_imei(imei),
      m_port(port) {
    const std::string port_ = std::to_string(m_port), threads = std::to_string(m_threads),
                      queue = std::to_string(m_queue), timeout = std::to_string(m_requestTimeoutMs);
    const char* options[] = {"listening_ports",    port_.c_str(), "num_threads",
                             threads.c_str(),      "connection_queue", queue.c_str(),
                             "request_timeout_ms", timeout.c_str(), nullptr};
    mg_callbacks callbacks{};
    m_context = mg_start(&callbacks, nullptr, options);
    if (!m_context) throw std::runtime_error("Failed to start CivetWeb server");
    vantor::Globals::m_threads_started = true;
    for (const Route& route : kRoutes)
        mg_set_request_handler(m_context, route.path, exactRoute, this);
    Logger::log(level::info, "Server running at http://0.0.0.0:%d", m_port);
}

WebServer::~WebServer() {
    vantor::Globals::m_threads_started = false;
    m_stopped = true;
    if (m_context) mg_stop(m_context);
    Logger::log(level::debug, "Server stopped");
}

bool WebServer::beginReply(mg_connection* conn, const char* contentType) {
    return beginReply(conn, 200, contentType);
}

bool WebServer::beginReply(mg_connection* conn, int status, const char* contentType) {
    if (mg_response_header_start(conn, status) != 0) return false;
    mg_response_header_add(conn, "Content-Type", contentType, -1);
    mg_response_header_add(conn, "Access-Control-Allow-Origin", "*", -1);
    return true;
}

std::string WebServer::serialize(const json& document) {
    // Text that is not UTF-8 is replaced rather than failing the reply.
    return document.dump(0, ' ', false, json::error_handler_t::replace);
}

int WebServer::jsonReply(mg_connection* conn, int status, const json& document) {
    std::string body = serialize(document);
    // A reply already under way (a handler that failed after it began one) must not
    // get a second body.
    if (!beginReply(conn, status, "application/json")) return status;
    std::string length = std::to_string(body.size());
    mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
    mg_response_header_send(conn);
    mg_write(conn, body.data(), body.size());
    return status;
}

RequestBody WebServer::readRequestBody(mg_connection* conn) {
    RequestBody result;
    const char* header = mg_get_header(conn, "Content-Length");
    unsigned long long length = 0;
    bool valid = false;
    if (header && *header >= '0' && *header <= '9') {
        errno = 0;
        char* end = nullptr;
        length = std::strtoull(header, &end, 10);
        valid = errno == 0 && end && *end == '\0' && length >= 1 && length <= kMaxBody;
    }
    if (!valid) {
        plainError(conn, "Invalid Content-Length");
        result.status = 400;
        return result;
    }
    std::vector<char> buffer(length + 1, '\0');
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + kBodyDeadline;
    while (got < length && std::chrono::steady_clock::now() < deadline) {
        int n = mg_read(conn, buffer.data() + got, length - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < length) {
        plainError(conn, "Failed to read full request body");
        result.status = 400;
        return result;
    }
    result.body.assign(buffer.data());
    return result;
}
