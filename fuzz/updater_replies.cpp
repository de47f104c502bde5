// The update server's replies to the updater's remote update: the real client over
// HTTP to an update server on loopback that answers with the input, split at NUL bytes
// into the replies to POST /login, GET /login, POST /version, GET /config and POST
// /status. Runs in namespaces of its own (no network but loopback, no command found).
#include <civetweb.h>

#include <array>
#include <cstring>
#include <mutex>

#include "CurlClient.h"
#include "Updater.h"
#include "fuzz_support.h"

namespace {

constexpr int kPort = 8001;
std::mutex repliesMutex;
std::array<std::string, 5> replies;

int answer(mg_connection* conn, void*) {
    const mg_request_info* request = mg_get_request_info(conn);
    const std::string uri = request->local_uri ? request->local_uri : "";
    const bool post = std::strcmp(request->request_method, "POST") == 0;
    int which = uri == "/api/ov/login" ? (post ? 0 : 1)
                : uri == "/api/ov/version" ? 2
                : uri == "/api/ov/config"  ? 3
                : uri == "/api/ov/status"  ? 4
                                           : -1;
    char drain[1024];
    while (mg_read(conn, drain, sizeof drain) > 0) {
    }
    std::string body;
    if (which >= 0) {
        std::lock_guard<std::mutex> lock(repliesMutex);
        body = replies[size_t(which)];
    }
    mg_printf(conn, "HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
              which >= 0 ? "200 OK" : "404 Not Found", body.size());
    mg_write(conn, body.data(), body.size());
    return 1;
}

mg_context* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    fuzz::quietLogs();
    // A forced update's download and install find no program to run.
    setenv("PATH", "/nonexistent", 1);
    const std::string port = std::to_string(kPort);
    const char* options[] = {"listening_ports", port.c_str(), "num_threads", "2", nullptr};
    mg_callbacks callbacks{};
    server = mg_start(&callbacks, nullptr, options);
    if (!server) std::abort();
    mg_set_request_handler(server, "/api/ov", answer, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(repliesMutex);
        size_t start = 0;
        for (auto& reply : replies) {
            const auto* end = static_cast<const uint8_t*>(std::memchr(data + start, 0, size - start));
            size_t stop = end ? size_t(end - data) : size;
            reply.assign(reinterpret_cast<const char*>(data + start), stop - start);
            start = std::min(size, stop + 1);
        }
    }
    // A fresh store each time: the settings file starts missing.
    const std::string& path = fuzz::scratchFile();
    std::remove(path.c_str());
    vantor::Parameters settings(path);
    settings.init();
    Updater updater(nullptr, [](std::chrono::seconds) {});
    updater.setSettings(settings);
    updater.setImeiSource([] { return uint64_t(358000000000001ULL); });
    updater.setClientFactory([](const std::string& url) { return std::make_unique<CurlClient>(url); });
    Updater::Paths paths;
    paths.unpackDir = path + ".unpack";
    paths.installRoot = path + ".root";
    paths.mountFrom = path + ".from";
    paths.mountTo = path + ".to";
    updater.setPaths(paths);
    DownloadLimits limits;
    limits.connectTimeout = 1;
    limits.stallTime = 1;
    limits.deadline = 2;
    updater.setDownloadLimits(limits);
    try {
        (void)updater.update_remote("http://127.0.0.1:" + std::to_string(kPort) + "/api/ov", path + ".pkg");
    } catch (const std::exception&) {
        // The program's entry catches these too (and reports the update failed).
    }
    return 0;
}
