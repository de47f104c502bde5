// UDP sockets. Results: 0 on success for set-up calls, byte counts for transfers,
// below 1 when nothing came within the receive timeout or on error. close() wakes a
// receive blocked on another thread; a closed socket can be opened again. A receive on
// a closed socket waits (at most its timeout, or 1 s) for the socket to be opened, so a
// listener never spins while its socket is being remade.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace vantor {

class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    virtual ~UdpSocket();

    bool isOpen() const;
    void close();
    int setRecvTimeout(int ms);
    int setSendTimeout(int ms);

protected:
    // Makes the socket and its wake-up descriptor; closes an open one first.
    int openSocket();
    int applyTimeouts();
    int fd() const;
    // Runs `op` (a non-blocking transfer on the descriptor) once the descriptor is
    // ready for `events`, within the receive or send timeout. The descriptor stays
    // open while `op` runs: close() waits for every transfer to leave. Returns what
    // `op` returned, 0 on timeout, -1 when closed meanwhile or on error.
    template <class Op>
    int transfer(short events, Op op);

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;  // a transfer left
    int m_fd = -1;
    int m_wakeFd = -1;  // eventfd that close() signals
    int m_recvTimeoutMs = 0;
    int m_sendTimeoutMs = 0;
    int m_users = 0;  // transfers inside, guarded by m_mutex
    bool m_closing = false;
    std::condition_variable m_opened;  // openSocket made a descriptor
};

// A socket for one peer: only its datagrams are received. It is not connected, so each
// send takes the route and source address of the moment (the unit's address may change
// under a session); the peer's address is the one resolved at the last open.
class ClientUdp : public UdpSocket {
public:
    // open(): the host name does not resolve (yet); the socket stays closed.
    static constexpr int kUnresolved = -2;

    ClientUdp(std::string host, uint16_t port);
    ~ClientUdp() override;

    // flags: 0 for a plain socket. The host is resolved here: 0, kUnresolved, or -1
    // when no socket can be made.
    int open(int flags);
    // Resolves the host again on the open socket; a new address serves from the next
    // transfer on. 0, or kUnresolved (the old address stays).
    int refreshPeer();
    int send(const void* data, std::size_t size);
    int recv(void* buffer, std::size_t size);

    const std::string& host() const { return m_host; }
    uint16_t port() const { return m_port; }

private:
    std::string m_host;
    uint16_t m_port;
    // The resolved host, the any-address taken as this host, as a connect would.
    bool resolvePeer(sockaddr_in& peer) const;
    sockaddr_in peer() const;

    sockaddr_in m_peer{};  // guarded by m_mutex
};

// A socket bound to a local port (and address, by default every address).
class ServerUdp : public UdpSocket {
public:
    enum OpenFlags : int { ReuseAddress = 0x1, ReusePort = 0x10 };

    explicit ServerUdp(uint16_t port, std::string bindAddress = "0.0.0.0");
    ~ServerUdp() override;

    // flags: OpenFlags or-ed together, 0 for none.
    int open(int flags);
    int recv(void* buffer, std::size_t size);
    int recvFrom(void* buffer, std::size_t size, sockaddr_in& from);
    int sendTo(const void* data, std::size_t size, const sockaddr_in& to);

    // The bound port (the one the kernel chose when constructed with 0).
    uint16_t port() const;
    const std::string& bindAddress() const { return m_bindAddress; }

private:
    uint16_t m_port;
    std::string m_bindAddress;
    std::atomic<uint16_t> m_boundPort{0};
};

}  // namespace vantor
