/*
 * Relays datagrams both ways over one UDP socket: a background task receives them and hands them
 * to the callback, while send answers whoever sent last. The peer address is shared between the
 * two directions under a mutex. The callback has no lock, so it must be set before start. A
 * second, independent class wraps a client socket for sending to a fixed host and port.
 */
#include "TelemetryProxy.h"

#include <stdexcept>

#include "logger.h"

using vantor::level;
using vantor::Logger;

namespace {
template <typename Socket>
void openOrThrow(Socket& socket, const std::string& name) {
    if (socket.open(0) != 0) throw std::runtime_error("socket " + name + " open");
    // The receive timeout brings receiveLoop back from a silent socket to look at running again;
    // without it stop could wait forever.
    if (socket.setRecvTimeout(1000) != 0)
        throw std::runtime_error("socket " + name + " setRecvTimeout");
    if (socket.setSendTimeout(1000) != 0)
        throw std::runtime_error("socket " + name + " setSendTimeout");
}
}  // namespace

TelemetryProxy::TelemetryProxy(int port, const std::string& bindAddress)
    : server(std::make_unique<vantor::ServerUdp>(static_cast<uint16_t>(port), bindAddress)) {
    openOrThrow(*server, "fc client");
}

TelemetryProxy::~TelemetryProxy() {
    try {
        // The task must have ended before the socket is closed and the callback cleared, as it
        // uses both. stop can rethrow the task's exception, which must not leave a destructor.
        stop();
    } catch (...) {
    }
    server->close();
    callback = nullptr;
}

void TelemetryProxy::onRecv(Callback cb) { callback = std::move(cb); }

void TelemetryProxy::start() {
    // The exchange lets one caller through, so a repeated start cannot launch a second loop on the
    // same socket.
    if (running.exchange(true)) return;
    task = std::async(std::launch::async, [this] { receiveLoop(); });
}

void TelemetryProxy::stop() {
    running = false;
    // get() waits for the loop to end and leaves the future invalid, so another stop does nothing
    // here.
    if (task.valid()) task.get();
}

void TelemetryProxy::receiveLoop() {
    // One byte more than a frame can be, to tell an over-long datagram from a full one.
    uint8_t buffer[bufferSize + 1];
    while (running) {
        sockaddr_in from{};
        int n = server->recvFrom(buffer, sizeof buffer, from);
        if (n <= 0) continue;
        {
            std::lock_guard<std::mutex> lock(m_peerMutex);
            // The sender is noted before the length check, so even a dropped 281-byte datagram
            // makes its sender the target of send.
            lastPeer = from;
            peerKnown = true;
        }
        // A datagram longer than a MAVLink frame is no frame: dropped, never cut.
        if (static_cast<std::size_t>(n) > bufferSize || !callback) continue;
        try {
            callback(buffer, static_cast<uint32_t>(n));
        } catch (const std::exception& e) {
            Logger::log(level::error, "telemetry relay: %s", e.what());
        }
    }
}

void TelemetryProxy::send(const void* data, std::size_t size) {
    sockaddr_in peer{};
    {
        std::lock_guard<std::mutex> lock(m_peerMutex);
        // Until a first datagram has arrived there is no address to answer, and the message is
        // dropped silently.
        if (!peerKnown) return;
        peer = lastPeer;
    }
    server->sendTo(data, size, peer);
}

RcOverrideClient::RcOverrideClient(const std::string& host, int port)
    : m_client(std::make_unique<vantor::ClientUdp>(host, static_cast<uint16_t>(port))) {
    openOrThrow(*m_client, "rc override client");
}

RcOverrideClient::~RcOverrideClient() { m_client->close(); }

int RcOverrideClient::send(const void* data, std::size_t size) { return m_client->send(data, size); }

int RcOverrideClient::recv(void* buffer, std::size_t size) { return m_client->recv(buffer, size); }
