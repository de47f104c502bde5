// Request bodies of the setup API: the real server on its port, reached over loopback
// in a namespace of the target's own; what it saves goes to a throwaway /etc.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "WebServer.h"
#include "fuzz_support.h"
#include "vantor/globals.h"

namespace {

std::unique_ptr<WebServer> server;

// One request on a connection of its own; the reply is read to its end.
void post(const std::string& path, const uint8_t* body, size_t size) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timeout alarm interrupts calls now and then: they are simply repeated.
    int result;
    while ((result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) != 0 && errno == EINTR) {
    }
    if (result != 0) std::abort();
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    request.append(reinterpret_cast<const char*>(body), size);
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += size_t(n);
    }
    char reply[4096];
    ssize_t n = 0;
    size_t total = 0;
    while ((n = recv(fd, reply, sizeof reply, 0)) > 0 || (n < 0 && errno == EINTR)) total += size_t(n > 0 ? n : 0);
    const int error = n < 0 ? errno : 0;
    close(fd);
    // Every request gets an answer, whatever its body.
    if (total == 0) {
        std::fprintf(stderr, "no reply to %s: %s\n", path.c_str(), error ? std::strerror(error) : "closed");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    fuzz::quietLogs();
    // A connection per request, thousands a second: the namespace's own loopback may
    // reuse ports still waiting after a close.
    std::ofstream("/proc/sys/net/ipv4/tcp_tw_reuse") << "1\n";
    server = std::make_unique<WebServer>(358000000000001ULL, 8000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > WebServer::kMaxBody) return 0;
    post("/api/saveSettings", data, size);
    return 0;
}
