#include "WebServer.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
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

// Building the reply can throw as well, for example when memory runs out. That must be caught
// here, since the callers are noexcept and an escaping exception would end the process.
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
    // The handler is a template argument, so each route gets its own plain function, which is what
    // civetweb's callback type requires.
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
// A new handler belongs in this table wrapped in guarded, or its exceptions would run into
// civetweb. The table names no HTTP method, so GET and POST reach the same function.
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

// Unlike jsonReply this sends no Content-Length, which the body tests check for.
void plainError(mg_connection* conn, const char* text) {
    if (!WebServer::beginReply(conn, 400, "text/plain")) return;
    mg_response_header_send(conn);
    mg_write(conn, text, std::strlen(text));
}

// The client end of a socket accepted on our port; false for any other descriptor.
bool clientOf(int fd, int port, std::string& address, int& peerPort) {
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = "";
    int localPort = 0;
    if (peer.ss_family == AF_INET && local.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        peerPort = ntohs(in.sin_port);
        localPort = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    } else if (peer.ss_family == AF_INET6 && local.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(peer);
        inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        peerPort = ntohs(in.sin6_port);
        localPort = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    } else {
        return false;
    }
    address = text;
    return localPort == port;
}

// What waits in the socket, looked at and not taken: at most a head and a body.
std::string waiting(int fd) {
    std::string data(16 * 1024 + WebServer::kMaxBody, '\0');
    ssize_t n = recv(fd, data.data(), data.size(), MSG_PEEK | MSG_DONTWAIT);
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return data;
}

// Whether the head and the whole body its Content-Length announces have come.
bool requestArrived(int fd) {
    const std::string data = waiting(fd);
    std::size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::string head = data.substr(0, headEnd + 2);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string field = "\r\ncontent-length:";
    std::size_t at = head.find(field);
    if (at == std::string::npos) return true;
    unsigned long long length = std::strtoull(head.c_str() + at + field.size(), nullptr, 10);
    return data.size() - (headEnd + 4) >= length;
}

int onBeginRequest(mg_connection* conn) {
    WebServer::of(mg_get_user_data(mg_get_context(conn))).requestBegun(conn);
    return 0;
}

}  // namespace

WebServer::Tracked* WebServer::trackedOf(const mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    if (!info) return nullptr;
    auto [entry, added] = m_tracked.try_emplace(PeerKey{info->remote_addr, info->remote_port});
    if (added) entry->second.accepted = std::chrono::steady_clock::now();
    return &entry->second;
}

void WebServer::requestBegun(const mg_connection* conn) {
    try {
        std::lock_guard<std::mutex> lock(m_guardMutex);
        if (Tracked* tracked = trackedOf(conn)) tracked->begun = true;
    } catch (...) {
        // Out of memory: the guard only sees this connection as one still coming.
    }
}

void WebServer::bodyRemaining(const mg_connection* conn, std::size_t remaining) {
    try {
        std::lock_guard<std::mutex> lock(m_guardMutex);
        if (Tracked* tracked = trackedOf(conn)) tracked->bodyRemaining = remaining;
    } catch (...) {
    }
}

void WebServer::guard() {
    std::unique_lock<std::mutex> lock(m_guardMutex);
    while (!m_guardStop) {
        lock.unlock();
        try {
            guardPass();
        } catch (const std::exception& e) {
            Logger::log(level::error, "Connection guard: %s", e.what());
        }
        lock.lock();
        m_guardWake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_guardStop; });
    }
}

void WebServer::guardPass() {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = std::chrono::milliseconds(m_requestTimeoutMs);
    std::vector<std::pair<int, PeerKey>> open;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            PeerKey key;
            if (end != entry->d_name && *end == '\0' && fd != dirfd(dir) &&
                clientOf(static_cast<int>(fd), m_port, key.first, key.second))
                open.emplace_back(static_cast<int>(fd), std::move(key));
        }
        closedir(dir);
    }
    std::vector<std::pair<int, PeerKey>> cut;
    {
        std::lock_guard<std::mutex> lock(m_guardMutex);
        for (auto& [key, tracked] : m_tracked) tracked.seen = false;
        for (auto& [fd, key] : open) {
            auto [entry, added] = m_tracked.try_emplace(key);
            if (added) entry->second.accepted = now;
            entry->second.fd = fd;
            entry->second.seen = true;
        }
        // A connection civetweb has closed is gone from the descriptors (one whose
        // request began after they were listed is kept for the next pass).
        for (auto it = m_tracked.begin(); it != m_tracked.end();)
            it = it->second.seen || it->second.accepted >= now ? std::next(it) : m_tracked.erase(it);
        std::map<std::string, std::vector<std::pair<const PeerKey, Tracked>*>> byAddress;
        for (auto& entry : m_tracked) byAddress[entry.first.first].push_back(&entry);
        for (auto& [address, entries] : byAddress) {
            // The newest first: the first to go when the address is over its share.
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
                return a->second.accepted > b->second.accepted;
            });
            std::size_t count = entries.size();
            for (auto* entry : entries) {
                const Tracked& tracked = entry->second;
                if (tracked.fd < 0 || (tracked.begun && tracked.bodyRemaining == 0)) continue;
                bool overShare = count > static_cast<std::size_t>(m_peerShare);
                if ((overShare || now - tracked.accepted >= deadline) &&
                    !(tracked.begun ? waiting(tracked.fd).size() >= tracked.bodyRemaining
                                    : requestArrived(tracked.fd))) {
                    cut.emplace_back(tracked.fd, entry->first);
                    --count;
                }
            }
        }
    }
    for (auto& [fd, key] : cut) {
        // Only if the descriptor still is that connection; civetweb then reads the end
        // of the stream and lets the worker go.
        PeerKey now_;
        if (clientOf(fd, m_port, now_.first, now_.second) && now_ == key) shutdown(fd, SHUT_RDWR);
    }
}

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
    callbacks.begin_request = onBeginRequest;
    m_context = mg_start(&callbacks, this, options);
    if (!m_context) throw std::runtime_error("Failed to start CivetWeb server");
    m_guard = std::thread([this] { guard(); });
    vantor::Globals::m_threads_started = true;
    for (const Route& route : kRoutes)
        mg_set_request_handler(m_context, route.path, exactRoute, this);
    Logger::log(level::info, "Server running at http://0.0.0.0:%d", m_port);
}

WebServer::~WebServer() {
    vantor::Globals::m_threads_started = false;
    m_stopped = true;
    {
        std::lock_guard<std::mutex> lock(m_guardMutex);
        m_guardStop = true;
    }
    m_guardWake.notify_all();
    if (m_guard.joinable()) m_guard.join();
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

// An indent of 0 still breaks lines but adds no leading spaces, so {"online":false} is written as
// three lines. Keys come out sorted because the json type keeps its objects ordered.
std::string WebServer::serialize(const json& document) {
    // Text that is not UTF-8 is replaced rather than failing the reply.
    return document.dump(0, ' ', false, json::error_handler_t::replace);
}

int WebServer::jsonReply(mg_connection* conn, int status, const json& document) {
    // Serializing comes before the header is started, so if it throws, the guard can still send a
    // complete 500 reply.
    std::string body = serialize(document);
    // A reply already under way (a handler that failed after it began one) must not
    // get a second body.
    if (!beginReply(conn, status, "application/json")) return status;
    // The length is counted in bytes, not characters: "é" adds two.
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
    // The guard's view of the body, where the server is ours.
    auto* server = static_cast<WebServer*>(mg_get_user_data(mg_get_context(conn)));
    while (got < length && std::chrono::steady_clock::now() < deadline) {
        if (server) server->bodyRemaining(conn, length - got);
        int n = mg_read(conn, buffer.data() + got, length - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (server) server->bodyRemaining(conn, 0);
    if (got < length) {
        plainError(conn, "Failed to read full request body");
        result.status = 400;
        return result;
    }
    result.body.assign(buffer.data());
    return result;
}
