/*
 * Opens a plain TCP stream and moves bytes over it without blocking. The constructor resolves the
 * host and tries its addresses in turn, using waitFor to sit out each pending connect until it
 * finishes, the shared deadline passes or the wake descriptor fires. Once it succeeds, read and
 * write turn recv and send results into an IoResult, and on WouldBlock the caller does its own
 * waiting. The object owns the socket and closes it when destroyed.
 */
#include "tcp_transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtc/common.hpp"

namespace rtc::impl {

void waitFor(int fd, short events, Clock::time_point deadline, int wakeFd, const char* what) {
    for (;;) {
        // The cast drops fractions, so less than 1 ms left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw std::runtime_error(std::string("Timed out ") + what);
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        // One millisecond is added to make up for the truncation: with 2.7 ms left, count is 2 and
        // poll waits up to 3. The cap of 60000 keeps the value within an int, and a longer wait
        // just goes round again.
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (n <= 0) continue;
        // The wake descriptor is checked first, so a stop request wins over a ready socket. It is
        // not read here and stays signalled.
        if (fds[1].revents) throw Interrupted{};
        // Error and hang-up bits end the wait too, so returning does not mean success. The caller
        // learns that from its next call.
        if (fds[0].revents) return;
    }
}

TcpTransport::TcpTransport(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                           int wakeFd) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) throw std::runtime_error("Cannot resolve host " + host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);

    // Holds the reason of the latest failed attempt, which is the one reported when no address
    // works.
    std::string lastError = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        try {
            if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
                // On a non-blocking socket EINPROGRESS is the normal answer: the connection is
                // still being made.
                if (errno != EINPROGRESS) throw std::runtime_error(std::strerror(errno));
                waitFor(fd, POLLOUT, deadline, wakeFd, "connecting");
                // Becoming writable only says the attempt is over. SO_ERROR tells whether it
                // worked, and 0 means connected.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) throw std::runtime_error(std::strerror(err));
            }
        } catch (const std::runtime_error& e) {
            ::close(fd);
            lastError = e.what();
            // All addresses share one deadline, so when an attempt has used it up the remaining
            // ones are not tried.
            if (Clock::now() >= deadline) break;
            continue;
        } catch (...) {
            ::close(fd);
            // Interrupted is not a runtime_error and lands here: a stop request ends the whole
            // search instead of moving on to the next address.
            throw;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A connection whose path has gone (the unit's address moved, the peer vanished)
        // ends within about half a minute instead of looking open for ever.
        const int idle = 10, interval = 5, probes = 3;
        // Keepalive covers a silent connection, with a first probe after 10 s and further ones 5 s
        // apart. This limit covers sent data that stays unacknowledged for 30000 ms.
        const unsigned int unacknowledgedMs = 30000;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
        // Set only on success. The destructor does not run when a constructor throws, so the
        // failed attempts above close their own descriptors.
        m_fd = fd;
        return;
    }
    throw std::runtime_error("Cannot connect to " + host + ":" + service + ": " + lastError);
}

TcpTransport::~TcpTransport() {
    if (m_fd >= 0) ::close(m_fd);
}

IoResult TcpTransport::read(std::uint8_t* data, std::size_t size) {
    for (;;) {
        // A size of 0 would also make recv return 0 and look like the peer's end, so callers must
        // pass room for at least one byte.
        ssize_t n = ::recv(m_fd, data, size, 0);
        if (n > 0) return {IoResult::Done, static_cast<std::size_t>(n)};
        if (n == 0) return {IoResult::Closed};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::WouldBlock};
        m_error = std::strerror(errno);
        return {IoResult::Failed};
    }
}

IoResult TcpTransport::write(const std::uint8_t* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE
        // that could end the process. Fewer bytes than asked may be taken, and the caller sends
        // the rest.
        ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) return {IoResult::Done, static_cast<std::size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::WouldBlock};
        m_error = std::strerror(errno);
        return {IoResult::Failed};
    }
}

// Ends only the sending direction. Reading still works, and the descriptor stays open until
// destruction.
void TcpTransport::shutdown() { ::shutdown(m_fd, SHUT_WR); }

}  // namespace rtc::impl
