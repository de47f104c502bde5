// Non-blocking byte streams for the WebSocket client: plain TCP, and TLS on top of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace rtc::impl {

using Clock = std::chrono::steady_clock;

// Thrown out of a wait when the owner asked the connection to stop.
struct Interrupted {};

// Waits until fd has one of the events, the deadline passes (throws runtime_error with
// what the wait was for) or wakeFd becomes readable (throws Interrupted).
void waitFor(int fd, short events, Clock::time_point deadline, int wakeFd, const char* what);

struct IoResult {
    enum Status { Done, WouldBlock, Closed, Failed } status;
    std::size_t size = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Move bytes without blocking; Closed is an orderly end from the peer.
    virtual IoResult read(std::uint8_t* data, std::size_t size) = 0;
    virtual IoResult write(const std::uint8_t* data, std::size_t size) = 0;
    // After a WouldBlock: whether progress waits for the socket to become writable.
    virtual bool wantsWritable() const { return false; }
    // Tells the peer we are done, best effort, without blocking.
    virtual void shutdown() = 0;
    // Why the last Failed happened.
    virtual std::string lastError() const = 0;
    virtual int fd() const = 0;
};

class TcpTransport : public Transport {
public:
    // Tries the addresses of host in turn until one accepts; throws runtime_error.
    TcpTransport(const std::string& host, std::uint16_t port, Clock::time_point deadline, int wakeFd);
    ~TcpTransport() override;

    IoResult read(std::uint8_t* data, std::size_t size) override;
    IoResult write(const std::uint8_t* data, std::size_t size) override;
    void shutdown() override;
    std::string lastError() const override { return m_error; }
    int fd() const override { return m_fd; }

private:
    int m_fd = -1;
    std::string m_error;
};

}  // namespace rtc::impl
