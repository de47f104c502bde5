// The port is set up with the kernel's termios2 interface, which takes any speed
// (BOTHER), so <termios.h> is not used in this file: its definitions clash with it.
#include "vantor/uart.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "logger.h"

namespace vantor {

namespace {

// Time budget for one whole write call, not for each partial write.
constexpr int kWriteTimeoutMs = 1000;

// Switches the port to 8 data bits, no parity and one stop bit, with no echo, line editing, flow
// control or character translation. On false, errno still holds the ioctl's error for the caller's
// message.
bool configureRaw(int fd, int baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The input speed has its own bits, CBAUD shifted by IBSHIFT. Both halves are cleared before
    // BOTHER is set, or old speed bits would mix into the new code.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    // BOTHER makes the kernel take the speed from c_ispeed and c_ospeed; CLOCAL ignores the modem
    // control lines.
    tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    // With both at 0 the terminal layer does not wait for bytes; read() does its waiting in poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0) return false;
    // Drops bytes queued in either direction before the new settings applied.
    ioctl(fd, TCFLSH, TCIOFLUSH);
    return true;
}

}  // namespace

// Failures are logged rather than thrown, and m_fd is set only after the whole setup succeeded, so
// callers learn the outcome from isOpen().
UART::UART(std::string device, int baud) : m_device(std::move(device)), m_baud(baud) {
    if (baud <= 0) {
        Logger::log(level::error, "UART %s: invalid speed %d", m_device.c_str(), baud);
        return;
    }
    // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK keeps
    // the later transfers from blocking outside poll, where the timeouts apply.
    int fd = ::open(m_device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Logger::log(level::error, "UART %s: cannot open: %s", m_device.c_str(),
                    std::strerror(errno));
        return;
    }
    if (!configureRaw(fd, baud)) {
        Logger::log(level::error, "UART %s: cannot set raw mode at %d baud: %s",
                    m_device.c_str(), baud, std::strerror(errno));
        ::close(fd);
        return;
    }
    m_fd = fd;
}

UART::~UART() { close(); }

bool UART::isOpen() const { return m_fd >= 0; }

// Taking both locks keeps the descriptor from being closed, and its number reused, under a running
// transfer. The call can therefore wait until a read or write finishes. The exchange makes a
// second close do nothing.
void UART::close() {
    std::lock_guard<std::mutex> readLock(m_readMutex);
    std::lock_guard<std::mutex> writeLock(m_writeMutex);
    int fd = m_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Gives the number of bytes read, 0 when nothing came within the timeout, or -1 when the port is
// closed or failed. Reads and writes have separate locks, so a waiting read does not hold up a
// write.
int UART::read(void* buffer, unsigned size) {
    std::lock_guard<std::mutex> lock(m_readMutex);
    int fd = m_fd;
    if (fd < 0) return -1;
    if (size == 0) return 0;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kReadTimeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    // Tested before the error case, so data that arrived along with a hang-up is still delivered.
    if (p.revents & POLLIN) {
        ssize_t got = ::read(fd, buffer, size);
        if (got > 0) return static_cast<int>(got);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        return -1;  // end of file or error
    }
    return -1;  // hang-up or error without data
}

// Repeats partial writes until everything is out, the time is up or the port fails. The count can
// be short: if 60 of 100 bytes were taken before the deadline, the result is 60.
int UART::write(const void* data, unsigned size) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    int fd = m_fd;
    if (fd < 0) return -1;
    const char* bytes = static_cast<const char*>(data);
    unsigned done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<unsigned>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        // A port that takes nothing for a second must not hold the writer forever.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        // After EINTR revents is still 0, so the loop tries again with whatever time is left.
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    }
    return done > 0 ? static_cast<int>(done) : -1;
}

}  // namespace vantor
