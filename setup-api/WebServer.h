// The setup HTTP API: civetweb on port 8000 with four workers, the route table and
// the common form of every reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ServerApiClient.h"

struct mg_connection;
struct mg_context;

struct RequestBody {
    std::string body;
    int status = 200;
};

class WebServer {
public:
    static constexpr std::size_t kMaxBody = 64 * 1024;
    // A body must have come whole by then.
    static constexpr std::chrono::seconds kBodyDeadline{5};

    explicit WebServer(uint64_t imei, int port = 8000);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // The server a handler was registered with (its callback data).
    static WebServer& of(void* data) { return *static_cast<WebServer*>(data); }

    void stop() { m_stopped = true; }
    bool isStopped() const { return m_stopped; }

    uint64_t imei() const { return m_imei; }
    ServerApiClient& serverApi() { return *m_serverApi; }
    // Snapshots run one at a time, so none reads an image another is writing.
    std::mutex& snapshotMutex() { return m_snapshotMutex; }
    // Held from each reload of the settings store to the last read or save that
    // follows it, so a reload on one worker never drops what another has set.
    std::mutex& settingsMutex() { return m_settingsMutex; }

    // False when no reply can be started (one is already under way).
    static bool beginReply(mg_connection* conn, const char* contentType);
    static bool beginReply(mg_connection* conn, int status, const char* contentType);
    static int jsonReply(mg_connection* conn, int status, const nlohmann::json& document);
    static std::string serialize(const nlohmann::json& document);
    static RequestBody readRequestBody(mg_connection* conn);

private:
    std::unique_ptr<ServerApiClient> m_serverApi;
    uint64_t m_imei;
    mg_context* m_context = nullptr;
    std::atomic<bool> m_stopped{false};
    int m_port;
    // Enough workers that a few slow or idle clients leave room for the others, and
    // a whole-request deadline of a few seconds, so that none holds a worker long.
    int m_threads = 16;
    int m_queue = 10;
    int m_requestTimeoutMs = 5000;
    std::mutex m_snapshotMutex;
    std::mutex m_settingsMutex;
};

// The handlers; each answers one route and never lets an exception out.
int handle_imei(mg_connection* conn, void* server);
int handle_version(mg_connection* conn, void* server);
int handle_save_settings(mg_connection* conn, void* server);
int handle_get_settings(mg_connection* conn, void* server);
int handle_get_usb_camera_resolutions(mg_connection* conn, void* server);
int handle_get_network_interfaces(mg_connection* conn, void* server);
int handle_is_online(mg_connection* conn, void* server);
int handle_health_check(mg_connection* conn, void* server);
int handle_restart(mg_connection* conn, void* server);
int handle_camshot(mg_connection* conn, void* server);

// The image shown when the snapshot script left none: its output as the SVG's text,
// escaped for XML, made valid UTF-8 and cut to a bounded length.
std::string snapshot_placeholder(const std::string& output);
