#include "vantor/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "logger.h"

namespace vantor {

namespace {

using Clock = std::chrono::steady_clock;

// IPv4 address of a host name or dotted address; false when it does not resolve.
bool resolveIPv4(const std::string& host, uint16_t port, bool passive, sockaddr_in& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || !result) {
        Logger::log(level::error, "Cannot resolve '%s': %s", host.c_str(), gai_strerror(rc));
        return false;
    }
    // The AF_INET hint makes the result a sockaddr_in, so the copy fits; the first address is
    // taken. No service was given to the lookup, so the port is filled in here, in network byte
    // order.
    std::memcpy(&out, result->ai_addr, sizeof out);
    out.sin_port = htons(port);
    freeaddrinfo(result);
    return true;
}

}  // namespace

UdpSocket::~UdpSocket() { close(); }

// A socket being closed already counts as closed, although m_fd stays valid until the last
// transfer has left.
bool UdpSocket::isOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd >= 0 && !m_closing;
}

int UdpSocket::fd() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd;
}

void UdpSocket::close() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A close that finds another one under way returns at once, without waiting for it to finish.
    if (m_fd < 0 || m_closing) return;
    m_closing = true;
    // The write raises the eventfd's counter and nothing reads it back, so it stays readable and
    // one write is enough for all waiting transfers.
    uint64_t one = 1;
    // Wakes every transfer waiting in poll; the descriptors stay valid until they left.
    if (::write(m_wakeFd, &one, sizeof one) < 0)
        Logger::log(level::warn, "UDP wake-up failed: %s", std::strerror(errno));
    // The wait releases the mutex, which the leaving transfers need to lower m_users. Closing
    // earlier could let the system reuse a descriptor number that a transfer still polls.
    m_idle.wait(lock, [this] { return m_users == 0; });
    ::close(m_fd);
    ::close(m_wakeFd);
    m_fd = -1;
    m_wakeFd = -1;
    // Lets the object be opened again.
    m_closing = false;
}

int UdpSocket::openSocket() {
    close();
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        Logger::log(level::error, "UDP socket: %s", std::strerror(errno));
        return -1;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        Logger::log(level::error, "UDP eventfd: %s", std::strerror(errno));
        ::close(sock);
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = sock;
    m_wakeFd = wake;
    m_opened.notify_all();
    return 0;
}

// In milliseconds; 0 waits without limit and negative values are refused. A transfer already
// running keeps the value it started with.
int UdpSocket::setRecvTimeout(int ms) {
    if (ms < 0) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recvTimeoutMs = ms;
    return 0;
}

int UdpSocket::setSendTimeout(int ms) {
    if (ms < 0) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendTimeoutMs = ms;
    return 0;
}

// The timeouts are kept here and honoured with poll in transfer(); nothing to set on
// the descriptor, which is only used with MSG_DONTWAIT.
int UdpSocket::applyTimeouts() { return 0; }

template <class Op>
int UdpSocket::transfer(short events, Op op) {
    int sock, wake, timeoutMs;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if ((events & POLLIN) && (m_fd < 0 || m_closing)) {
            // A receive loop on a closed socket would come back at once: it waits for a
            // reopen instead, as long as a receive would have waited for a datagram.
            const int waitMs = m_recvTimeoutMs > 0 ? m_recvTimeoutMs : 1000;
            m_opened.wait_for(lock, std::chrono::milliseconds(std::min(waitMs, 1000)),
                              [this] { return m_fd >= 0 && !m_closing; });
        }
        if (m_fd < 0 || m_closing) return -1;
        ++m_users;
        sock = m_fd;
        wake = m_wakeFd;
        timeoutMs = (events & POLLIN) ? m_recvTimeoutMs : m_sendTimeoutMs;
    }
    int result = 0;
    // One try of the operation: true when it settled `result`. Spurious readiness, or
    // the ICMP error of an earlier send on a connected socket, is no datagram: the
    // wait goes on.
    auto attempt = [&] {
        ssize_t done = op(sock);
        if (done >= 0) {
            result = static_cast<int>(done);
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED)
            return false;
        result = -1;
        return true;
    };
    // Most transfers need no wait (every send, a receive on a busy stream): they are
    // tried once before the first poll.
    if (!attempt()) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int wait = -1;
            if (timeoutMs > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - Clock::now() + std::chrono::microseconds(999));
                if (left.count() <= 0) break;
                wait = static_cast<int>(left.count());
            }
            pollfd fds[2] = {{sock, events, 0}, {wake, POLLIN, 0}};
            int n = ::poll(fds, 2, wait);
            if (n < 0) {
                if (errno == EINTR) continue;
                result = -1;
                break;
            }
            if (fds[1].revents) {
                result = -1;
                break;
            }
            if (n == 0) break;
            if (attempt()) break;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_users == 0) m_idle.notify_all();
    return result;
}

ClientUdp::ClientUdp(std::string host, uint16_t port) : m_host(std::move(host)), m_port(port) {}

ClientUdp::~ClientUdp() { close(); }

bool ClientUdp::resolvePeer(sockaddr_in& peer) const {
    if (!resolveIPv4(m_host, m_port, false, peer)) return false;
    if (peer.sin_addr.s_addr == htonl(INADDR_ANY)) peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
}

int ClientUdp::refreshPeer() {
    sockaddr_in peer{};
    if (!resolvePeer(peer)) return kUnresolved;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peer = peer;
    return 0;
}

int ClientUdp::open(int /*flags*/) {
    sockaddr_in peer{};
    if (!resolvePeer(peer)) {
        close();
        return kUnresolved;
    }
    if (openSocket() != 0) return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_peer = peer;
    }
    return applyTimeouts();
}

sockaddr_in ClientUdp::peer() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer;
}

int ClientUdp::send(const void* data, std::size_t size) {
    return transfer(POLLOUT, [&](int sock) {
        const sockaddr_in to = peer();
        return ::sendto(sock, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to);
    });
}

int ClientUdp::recv(void* buffer, std::size_t size) {
    return transfer(POLLIN, [&](int sock) -> ssize_t {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock, buffer, size, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        // Anyone may send to an unconnected socket: only the peer's datagrams count.
        // The peer is read here, as the socket may have been opened while waiting.
        const sockaddr_in expected = peer();
        if (n >= 0 && (from.sin_addr.s_addr != expected.sin_addr.s_addr ||
                       from.sin_port != expected.sin_port)) {
            errno = EAGAIN;
            return -1;
        }
        return n;
    });
}

ServerUdp::ServerUdp(uint16_t port, std::string bindAddress)
    : m_port(port), m_bindAddress(std::move(bindAddress)) {}

ServerUdp::~ServerUdp() { close(); }

// Resolves before replacing an old socket, as the client does. Later failures close the new socket
// again.
int ServerUdp::open(int flags) {
    sockaddr_in local{};
    if (!resolveIPv4(m_bindAddress, m_port, true, local)) return -1;
    if (openSocket() != 0) return -1;
    int sock = fd();
    int one = 1;
    // Set before bind, because bind is where the kernel checks address and port reuse.
    if (((flags & ReuseAddress) &&
         setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
        ((flags & ReusePort) && setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)) {
        Logger::log(level::error, "UDP socket options: %s", std::strerror(errno));
        close();
        return -1;
    }
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        Logger::log(level::error, "UDP bind to %s:%u: %s", m_bindAddress.c_str(),
                    unsigned(m_port), std::strerror(errno));
        close();
        return -1;
    }
    // With port 0 the kernel picks a free one; asking for the bound address is how it becomes
    // known to port().
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        m_boundPort = ntohs(bound.sin_port);
    return applyTimeouts();
}

int ServerUdp::recv(void* buffer, std::size_t size) {
    return transfer(POLLIN, [&](int sock) { return ::recv(sock, buffer, size, MSG_DONTWAIT); });
}

// `from` receives the sender's address and can be handed to sendTo for a reply.
int ServerUdp::recvFrom(void* buffer, std::size_t size, sockaddr_in& from) {
    return transfer(POLLIN, [&](int sock) {
        socklen_t len = sizeof from;
        return ::recvfrom(sock, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                          &len);
    });
}

int ServerUdp::sendTo(const void* data, std::size_t size, const sockaddr_in& to) {
    return transfer(POLLOUT, [&](int sock) {
        return ::sendto(sock, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to);
    });
}

// Configured with 0 and bound to 40123, this gives 40123. Before a bind was recorded it gives the
// configured port, and close() does not reset the recorded one.
uint16_t ServerUdp::port() const {
    uint16_t bound = m_boundPort;
    return bound ? bound : m_port;
}

}  // namespace vantor
