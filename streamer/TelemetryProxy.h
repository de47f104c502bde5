// The streamer's end of the telemetry relay: receives the link client's MAVLink
// datagrams on 127.0.0.1:9010 and sends the viewers' messages back to their sender.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "vantor/udp.h"

class TelemetryProxy {
public:
    using Callback = std::function<void(void*, uint32_t)>;
    static constexpr std::size_t bufferSize = 280;

    explicit TelemetryProxy(int port, const std::string& bindAddress = "127.0.0.1");
    ~TelemetryProxy();

    void onRecv(Callback callback);
    void start();
    void send(const void* data, std::size_t size);
    void stop();

private:
    void receiveLoop();

    std::unique_ptr<vantor::ServerUdp> server;
    std::atomic<bool> running{false};
    std::future<void> task;
    Callback callback;
    std::mutex m_peerMutex;
    sockaddr_in lastPeer{};
    bool peerKnown = false;
};

// Sends each "joystick" message as one datagram to the link client.
class RcOverrideClient {
public:
    RcOverrideClient(const std::string& host, int port);
    ~RcOverrideClient();

    int send(const void* data, std::size_t size);
    int recv(void* buffer, std::size_t size);

private:
    std::unique_ptr<vantor::ClientUdp> m_client;
};
