// The setup HTTP API: civetweb on port 8000, the route table, the common form of
// every reply and the guard that keeps slow clients from holding the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

    // A connection whose request head civetweb has read; the guard leaves it alone.
    void requestBegun(const mg_connection* conn);
    // How much of a request's body is still to come (0: all of it is in).
    void bodyRemaining(const mg_connection* conn, std::size_t remaining);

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
    // civetweb only measures a request from when a worker takes it up, so connections
    // waiting behind slow ones would each still cost a worker the whole deadline. The
    // guard watches every accepted connection from the moment it is accepted: one
    // whose request has not come whole within the deadline is closed, queued or not,
    // and no client address keeps more than a share of the workers with requests that
    // are still coming.
    struct Tracked {
        std::chrono::steady_clock::time_point accepted;
        int fd = -1;
        bool begun = false;
        std::size_t bodyRemaining = 0;
        bool seen = false;
    };
    using PeerKey = std::pair<std::string, int>;  // address, port
    Tracked* trackedOf(const mg_connection* conn);
    void guard();
    void guardPass();
    int m_peerShare = 8;
    std::mutex m_guardMutex;
    std::condition_variable m_guardWake;
    bool m_guardStop = false;
    std::map<PeerKey, Tracked> m_tracked;
    std::thread m_guard;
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
