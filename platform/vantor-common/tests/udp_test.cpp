#include "vantor/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <string>

using namespace vantor;
using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A plain socket of the test's own, as a third party.
struct RawSocket {
    // Never bound by hand: the kernel gives it a port of its own at the first send.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ~RawSocket() { ::close(fd); }
    void sendTo(const std::string& text, const sockaddr_in& to) const {
        // A fatal assertion leaves only this helper; the calling test goes on.
        ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to),
                  static_cast<ssize_t>(text.size()));
    }
};

// Port 0 lets the kernel pick a free port, so tests don't collide. The checks are EXPECT because a
// fatal ASSERT can't be used in a function that returns a value.
std::unique_ptr<ServerUdp> openServer(int timeoutMs, const std::string& bind = "127.0.0.1") {
    auto s = std::make_unique<ServerUdp>(0, bind);
    EXPECT_EQ(s->open(0), 0);
    EXPECT_EQ(s->setRecvTimeout(timeoutMs), 0);
    EXPECT_EQ(s->setSendTimeout(timeoutMs), 0);
    EXPECT_NE(s->port(), 0);
    return s;
}

}  // namespace

TEST(Udp, ReceiveReturnsWithinItsTimeoutWhenNothingComes) {
    auto server = openServer(200);
    ClientUdp client("127.0.0.1", server->port());
    ASSERT_EQ(client.open(0), 0);
    ASSERT_EQ(client.setRecvTimeout(200), 0);
    char buffer[64];
    // Wrapping both calls in std::function gives them one type, so the same timing check serves
    // server and client.
    for (auto recv : {std::function<int()>([&] { return server->recv(buffer, sizeof buffer); }),
                      std::function<int()>([&] { return client.recv(buffer, sizeof buffer); })}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_LT(recv(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST(Udp, DatagramsBothWaysWithCounts) {
    auto server = openServer(5000);
    ClientUdp client("127.0.0.1", server->port());
    ASSERT_EQ(client.open(0), 0);
    ASSERT_EQ(client.setRecvTimeout(5000), 0);
    ASSERT_EQ(client.send("ping", 4), 4);
    char buffer[3];  // shorter than the reply: the socket cuts it
    sockaddr_in from{};
    // The count is of the bytes stored, 3, not the 4 sent. The rest of the datagram is discarded
    // and doesn't turn up in a later receive.
    ASSERT_EQ(server->recvFrom(buffer, sizeof buffer, from), 3);
    EXPECT_EQ(std::string(buffer, 3), "pin");
    // recvFrom filled in the client's address, whose port the kernel chose, so this is how the
    // server knows where to answer.
    ASSERT_EQ(server->sendTo("pong!", 5, from), 5);
    char reply[16];
    ASSERT_EQ(client.recv(reply, sizeof reply), 5);
    EXPECT_EQ(std::string(reply, 5), "pong!");
}

TEST(Udp, CloseFromAnotherThreadWakesABlockedReceive) {
    auto server = openServer(0);  // 0: blocks until a datagram or close
    auto pending = std::async(std::launch::async, [&] {
        char buffer[16];
        return server->recv(buffer, sizeof buffer);
    });
    // Still pending after 200 ms, so the thread is taken to be waiting in recv when close is
    // called.
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    server->close();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_LT(pending.get(), 1);
    EXPECT_FALSE(server->isOpen());
}

TEST(Udp, ReopensAfterClose) {
    ServerUdp server(0, "127.0.0.1");
    // One object goes through three open and close rounds. The timeout is set again in each, and
    // the port is read again, so the test doesn't depend on getting the same one twice.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(server.open(0), 0);
        ASSERT_EQ(server.setRecvTimeout(5000), 0);
        RawSocket peer;
        peer.sendTo("x" + std::to_string(round), loopback(server.port()));
        char buffer[8];
        ASSERT_EQ(server.recv(buffer, sizeof buffer), 2);
        // Round 2 sends "x2", so the second byte tells that this round's datagram was received and
        // not an older one.
        EXPECT_EQ(buffer[1], '0' + round);
        server.close();
        EXPECT_FALSE(server.isOpen());
        EXPECT_LT(server.recv(buffer, sizeof buffer), 1);
    }
}

TEST(Udp, BoundToLoopbackOneIsNotReachedThroughAnotherLocalAddress) {
    auto server = openServer(300);
    RawSocket peer;
    char buffer[8];
    peer.sendTo("other", loopback(server->port(), "127.0.0.2"));
    EXPECT_LT(server->recv(buffer, sizeof buffer), 1);
    peer.sendTo("mine", loopback(server->port()));
    ASSERT_EQ(server->setRecvTimeout(5000), 0);
    // "mine" has 4 bytes and "other" has 5, so the count also shows that the first datagram wasn't
    // left in the queue.
    EXPECT_EQ(server->recv(buffer, sizeof buffer), 4);
}

TEST(Udp, ClientReceivesOnlyFromItsPeer) {
    auto server = openServer(5000);
    ClientUdp client("127.0.0.1", server->port());
    ASSERT_EQ(client.open(0), 0);
    ASSERT_EQ(client.setRecvTimeout(300), 0);
    // The client has to send first: only then can the server, and through it the stranger, learn
    // the client's address.
    ASSERT_EQ(client.send("hi", 2), 2);
    char buffer[16];
    sockaddr_in clientAddr{};
    ASSERT_EQ(server->recvFrom(buffer, sizeof buffer, clientAddr), 2);

    RawSocket stranger;
    stranger.sendTo("intruder", clientAddr);
    EXPECT_LT(client.recv(buffer, sizeof buffer), 1);
    ASSERT_EQ(server->sendTo("peer", 4, clientAddr), 4);
    ASSERT_EQ(client.setRecvTimeout(5000), 0);
    // A stranger's datagram that had been queued would come first here, with 8 bytes instead of 4.
    ASSERT_EQ(client.recv(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "peer");
}

TEST(Udp, ClientToAnyAddressReachesTheLocalHost) {
    auto server = openServer(5000, "0.0.0.0");
    ClientUdp client("0.0.0.0", server->port());
    ASSERT_EQ(client.open(0), 0);
    ASSERT_EQ(client.send("relay", 5), 5);
    char buffer[16];
    EXPECT_EQ(server->recv(buffer, sizeof buffer), 5);
}

TEST(Udp, ReceiveKeepsWaitingAfterAnUnreachablePeer) {
    // Nobody listens on the peer's port: the ICMP error of the send is no datagram.
    uint16_t unused;
    {
        // Borrows a free port from the kernel and keeps just its number; the probe itself ends
        // with this block.
        ServerUdp probe(0, "127.0.0.1");
        ASSERT_EQ(probe.open(0), 0);
        unused = probe.port();
    }
    ClientUdp client("127.0.0.1", unused);
    ASSERT_EQ(client.open(0), 0);
    ASSERT_EQ(client.setRecvTimeout(300), 0);
    client.send("x", 1);
    char buffer[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(client.recv(buffer, sizeof buffer), 1);
    // On a connected socket Linux reports the refused send as an error of the next receive. A
    // client that gave up on it would return almost at once; waiting 250 of the 300 ms, with some
    // slack for the timer, shows that it went on.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(Udp, ReuseFlagsDecideWhetherTwoSocketsShareAPort) {
    struct Case {
        int flags;
        bool secondOpens;
    };
    for (Case c : {Case{0, false}, Case{ServerUdp::ReuseAddress | ServerUdp::ReusePort, true}}) {
        // first stays open while second tries the same port. Both get the same flags, since Linux
        // shares a port through SO_REUSEPORT only if both sockets set it.
        ServerUdp first(0, "127.0.0.1");
        ASSERT_EQ(first.open(c.flags), 0);
        ServerUdp second(first.port(), "127.0.0.1");
        EXPECT_EQ(second.open(c.flags) == 0, c.secondOpens) << "flags " << c.flags;
    }
}

TEST(Udp, ReceiveOnAClosedSocketWaitsInsteadOfReturningAtOnce) {
    for (int timeoutMs : {300, 0}) {
        ServerUdp server(0, "127.0.0.1");
        ASSERT_EQ(server.setRecvTimeout(timeoutMs), 0);
        char buffer[4];
        auto start = std::chrono::steady_clock::now();
        EXPECT_LT(server.recv(buffer, sizeof buffer), 1);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 250ms) << timeoutMs;
        EXPECT_LT(took, 10s) << timeoutMs;
    }
}

TEST(Udp, ReceiveWaitingOnAClosedSocketGoesOnOnceItIsOpened) {
    ServerUdp server(0, "127.0.0.1");
    ASSERT_EQ(server.open(0), 0);
    const uint16_t port = server.port();
    server.close();
    ServerUdp again(port, "127.0.0.1");
    ASSERT_EQ(again.setRecvTimeout(5000), 0);
    auto pending = std::async(std::launch::async, [&] {
        char buffer[16];
        return again.recv(buffer, sizeof buffer);
    });
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(again.open(0), 0);
    RawSocket peer;
    peer.sendTo("late", loopback(port));
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get(), 4);
}

TEST(Udp, ClientOfANameThatDoesNotResolveStaysClosed) {
    ClientUdp client("no-such-host.invalid", 10000);
    EXPECT_EQ(client.open(0), ClientUdp::kUnresolved);
    EXPECT_FALSE(client.isOpen());
    EXPECT_LT(client.send("x", 1), 0);
}
