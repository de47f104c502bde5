// SCTP over the DTLS association (usrsctp with AF_CONN), one association per peer
// connection. Carries the data channels' messages on their streams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace rtc::impl {

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
public:
    enum Ppid : uint32_t { Dcep = 50, String = 51, Binary = 53, StringEmpty = 56, BinaryEmpty = 57 };
    struct Reliability {
        bool unordered = false;
        std::optional<unsigned> maxRetransmits;
        std::optional<unsigned> maxPacketLifeTimeMs;
    };
    struct Callbacks {
        std::function<bool(const uint8_t* data, size_t size)> send;   // into DTLS
        std::function<void()> connected;
        std::function<void()> closed;
        std::function<void(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data)> message;
        std::function<void(uint16_t stream)> streamReset;
    };

    static std::shared_ptr<SctpTransport> create(uint16_t localPort, uint16_t remotePort, size_t maxMessageSize,
                                                 Callbacks callbacks);
    ~SctpTransport();

    void start();
    void input(const uint8_t* data, size_t size);  // a packet out of DTLS
    // Sends one message; false when it cannot be sent now.
    bool send(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size, const Reliability& reliability);
    void resetStream(uint16_t stream);
    // Closes the association; no callback arrives once this returns, and none that
    // usrsctp's threads had begun still runs.
    void stop();
    size_t maxMessageSize() const { return m_maxMessageSize; }

private:
    SctpTransport(uint16_t localPort, uint16_t remotePort, size_t maxMessageSize, Callbacks callbacks);
    static int onOutput(void* address, void* data, size_t size, uint8_t tos, uint8_t setDf);
    static int onReceive(struct socket* sock, union sctp_sockstore address, void* data, size_t size,
                         struct sctp_rcvinfo info, int flags, void* self);
    void handleNotification(const uint8_t* data, size_t size);
    // Brackets a callback from usrsctp; enter is false once the transport is stopped.
    bool enter();
    void leave();

    uint16_t m_localPort, m_remotePort;
    size_t m_maxMessageSize;
    Callbacks m_callbacks;
    std::mutex m_mutex;
    std::mutex m_callMutex;
    std::condition_variable m_callIdle;
    int m_calling = 0;
    bool m_silenced = false;
    struct socket* m_socket = nullptr;
    bool m_stopped = false;
    std::vector<uint8_t> m_partial;  // a message arriving in pieces
};

}  // namespace rtc::impl
