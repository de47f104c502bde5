// The port on a pseudo-terminal pair made by socat. The speed is read back with the
// kernel's termios2 interface, so <termios.h> stays out of this file.
#include "vantor/uart.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "test_support.h"

using namespace vantor;
using namespace vantor::test;
using namespace std::chrono_literals;

namespace {

class PtyPair : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        m_socat = std::make_unique<Child>(
            std::vector<std::string>{"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"},
            fds[1]);
        ::close(fds[1]);
        ASSERT_TRUE(m_socat->started()) << "socat is needed for these tests";
        FILE* err = fdopen(fds[0], "r");
        char line[512];
        while (paths.size() < 2 && fgets(line, sizeof line, err)) {
            const char* at = std::strstr(line, "PTY is /dev/pts/");
            if (at) paths.emplace_back(at + 7, std::strcspn(at + 7, " \r\n"));
        }
        ASSERT_EQ(paths.size(), 2u);
        // socat is ready once it says it starts its transfer loop; both ends exist now.
        while (fgets(line, sizeof line, err) && !std::strstr(line, "starting data transfer loop")) {
        }
        fclose(err);
        // qemu-user answers the termios2 ioctls with ENOSYS (a kernel never does): the port
        // cannot open there, so these run on an ARM kernel instead (scripts/cross).
        int fd = ::open(paths[0].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios2 tio{};
        bool emulated = ioctl(fd, TCGETS2, &tio) != 0 && errno == ENOSYS;
        ::close(fd);
        if (emulated) GTEST_SKIP() << "qemu-user does not emulate the termios2 ioctls TCGETS2/TCSETS2";
    }
    void TearDown() override { m_socat.reset(); }

    // Reads until `size` bytes came or the generous bound passed.
    static std::string readSome(UART& port, std::size_t size) {
        std::string got;
        waitUntil([&] {
            char buffer[256];
            int n = port.read(buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            return got.size() >= size;
        });
        return got;
    }

    std::vector<std::string> paths;
    std::unique_ptr<Child> m_socat;
};

}  // namespace

TEST_F(PtyPair, OpensAtAnOddSpeedInRawMode) {
    UART port(paths[0], 420000);
    ASSERT_TRUE(port.isOpen());
    int fd = ::open(paths[0].c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct termios2 tio {};
    ASSERT_EQ(ioctl(fd, TCGETS2, &tio), 0);
    ::close(fd);
    EXPECT_EQ(tio.c_ospeed, 420000u);
    EXPECT_EQ(tio.c_ispeed, 420000u);
    EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

TEST_F(PtyPair, BytesGoBothWaysWhileAnotherThreadReads) {
    UART a(paths[0], 420000), b(paths[1], 420000);
    ASSERT_TRUE(a.isOpen() && b.isOpen());
    // a reads on its own thread while the main thread writes on a.
    std::string atA;
    std::thread reader([&] { atA = readSome(a, 6); });
    const std::string binary("\xfd\x00\x0a\x0d\xff\x11", 6);
    ASSERT_EQ(a.write("\x00\r\nabc", 6), 6);
    EXPECT_EQ(readSome(b, 6), std::string("\x00\r\nabc", 6));
    ASSERT_EQ(b.write(binary.data(), 6), 6);
    reader.join();
    EXPECT_EQ(atA, binary);
}

TEST_F(PtyPair, ReadWithNothingToReadReturnsWithinItsBound) {
    UART port(paths[0], 115200);
    ASSERT_TRUE(port.isOpen());
    char buffer[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(buffer, sizeof buffer), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PtyPair, HangUpOfTheOtherEndIsAnError) {
    UART port(paths[0], 115200);
    ASSERT_TRUE(port.isOpen());
    m_socat->stop();
    char buffer[16];
    EXPECT_TRUE(waitUntil([&] { return port.read(buffer, sizeof buffer) == -1; }));
}

TEST(Uart, MissingDeviceLeavesThePortClosed) {
    UART port("/dev/no-such-tty", 115200);
    EXPECT_FALSE(port.isOpen());
    char buffer[4];
    EXPECT_EQ(port.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(port.write("x", 1), -1);
    port.close();  // closing a closed port is harmless
}
