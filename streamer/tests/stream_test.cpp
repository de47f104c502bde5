#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "DispatchQueue.h"
#include "Stream.h"
#include "StreamSource.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

struct TempDir {
    fs::path path = fs::temp_directory_path() /
                    ("skycast-test-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    void sample(int n, const std::string& bytes) {
        std::ofstream(path / ("sample-" + std::to_string(n) + ".opus"), std::ios::binary) << bytes;
    }
};

TEST(OpusFiles, PlayInOrderAndLoopWithoutAJump) {
    TempDir dir;
    dir.sample(0, "a");
    dir.sample(1, "bb");
    dir.sample(2, "ccc");
    OPUSFileParser parser(dir.path.string(), true, 50);
    parser.start();
    std::vector<std::pair<uint64_t, std::size_t>> seen;
    for (int i = 0; i < 7; ++i) {
        seen.emplace_back(parser.currentTimeUs(), parser.currentSample().size());
        parser.advance();
    }
    std::vector<std::pair<uint64_t, std::size_t>> expected{
        {0, 1}, {20000, 2}, {40000, 3}, {60000, 1}, {80000, 2}, {100000, 3}, {120000, 1}};
    EXPECT_EQ(seen, expected);
    parser.stop();
    parser.start();
    EXPECT_EQ(parser.currentTimeUs(), 0u);
    EXPECT_EQ(parser.currentSample().size(), 1u);
}

TEST(OpusFiles, NoFirstFileMeansNoAudioAndVanishedFilesKeepPace) {
    TempDir dir;
    OPUSFileParser silent(dir.path.string(), true, 50);
    silent.start();
    EXPECT_TRUE(silent.currentSample().empty());
    EXPECT_EQ(silent.currentTimeUs(), uint64_t(0) - 20000);

    dir.sample(0, "a");
    OPUSFileParser parser(dir.path.string(), true, 50);
    parser.start();
    fs::remove(dir.path / "sample-0.opus");
    parser.advance();
    EXPECT_TRUE(parser.currentSample().empty());
    EXPECT_EQ(parser.currentTimeUs(), 20000u);  // still paced: the stream does not spin
}

// Sends datagrams to the RTP source's port.
struct RtpSender {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    explicit RtpSender(uint16_t port) {
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~RtpSender() { ::close(fd); }
    void send(std::vector<uint8_t> bytes) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    static std::vector<uint8_t> rtp(uint32_t timestamp, std::size_t size = 100, uint8_t b0 = 0x80,
                                    uint8_t b1 = 96) {
        std::vector<uint8_t> p(size, 0x55);
        if (size > 0) p[0] = b0;
        if (size > 1) p[1] = b1;
        for (int i = 0; i < 4 && 4 + i < static_cast<int>(size); ++i)
            p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        return p;
    }
};

uint16_t freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(RtpSource, KeepsOnlyMediaPacketsAndTimesThemByTheSdpClock) {
    uint16_t port = freeUdpPort();
    RtpStreamSource source("127.0.0.1", port, 90000);
    auto started = std::chrono::steady_clock::now();
    source.start();
    RtpSender sender(port);
    const uint32_t base = 4294967000u;  // wraps during the test
    sender.send({1, 2, 3});                                // too short
    sender.send(RtpSender::rtp(base, 100, 0x40));          // RTP version 1
    sender.send(RtpSender::rtp(base, 100, 0x80, 200));     // RTCP sender report
    sender.send(RtpSender::rtp(base));
    sender.send(RtpSender::rtp(base + 90000));             // one second later, wrapped
    sender.send(RtpSender::rtp(base + 93000, 3000));       // cut to the buffer
    sender.send(RtpSender::rtp(base + 0x80000000u));       // the camera restarted

    // The first packet is placed at its arrival on the stream's clock, the others
    // follow by their timestamps.
    source.advance();
    const uint64_t first = source.currentTimeUs();
    const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_LE(first, static_cast<uint64_t>(bound.count()));
    std::vector<std::byte> bytes = source.currentSample();
    ASSERT_EQ(bytes.size(), 100u);
    EXPECT_EQ(std::to_integer<int>(bytes[11]), 42);
    EXPECT_EQ(std::to_integer<int>(bytes[8]), 0);
    EXPECT_EQ(std::to_integer<int>(bytes[12]), 0x55);

    source.advance();
    EXPECT_EQ(source.currentTimeUs() - first, 1000000u);
    source.advance();
    EXPECT_EQ(source.currentTimeUs() - first, 1033333u);
    EXPECT_EQ(source.currentSample().size(), RtpStreamSource::kBufferSize);

    // A new timestamp base starts a new timeline at the packet's arrival, not hours
    // ahead (a frozen picture) nor behind (no audio).
    source.advance();
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_LE(source.currentTimeUs(), static_cast<uint64_t>(now.count()));
    source.stop();

    // A new start begins a new timeline: the old packets are not current any more.
    source.start();
    EXPECT_TRUE(source.currentSample().empty());
    sender.send(RtpSender::rtp(7));
    source.advance();
    EXPECT_EQ(source.currentSample().size(), 100u);
    EXPECT_LT(source.currentTimeUs(), 60000000u);
    source.stop();
}

TEST(DispatchQueue, RunsInOrderCountsWaitingAndDiscardsOnEnd) {
    std::vector<int> ran;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // The worker appends while this thread polls: both under m.
    auto record = [&](int n) {
        std::lock_guard<std::mutex> lock(m);
        ran.push_back(n);
    };
    auto count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return ran.size();
    };
    {
        DispatchQueue queue("Test", 1);
        queue.dispatch([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
            ran.push_back(0);
        });
        ASSERT_TRUE(waitFor([&] { return queue.size() == 0; }));
        queue.dispatch([&] { record(1); });
        queue.dispatch([&] { record(2); });
        EXPECT_EQ(queue.size(), 2u);
        queue.dispatch([] { throw std::runtime_error("a failing task"); });
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        ASSERT_TRUE(waitFor([&] { return queue.size() == 0; }));
        queue.dispatch([&] { record(3); });  // the worker survived the throw
        ASSERT_TRUE(waitFor([&] { return count() == 4; }));
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

// A source with a fixed timeline, for the stream's scheduling.
struct ScriptedSource : StreamSource {
    std::vector<std::pair<uint64_t, std::string>> script;
    std::size_t index = 0;
    bool started = false;
    explicit ScriptedSource(std::vector<std::pair<uint64_t, std::string>> s) : script(std::move(s)) {}
    void start() override {
        started = true;
        index = 0;
    }
    void stop() override { started = false; }
    void advance() override {
        if (index < script.size()) ++index;
    }
    uint64_t currentTimeUs() override {
        return index < script.size() ? script[index].first : UINT64_MAX;
    }
    uint64_t currentDurationUs() override { return 20000; }
    std::vector<std::byte> currentSample() override {
        std::vector<std::byte> out;
        if (index < script.size())
            for (char c : script[index].second) out.push_back(static_cast<std::byte>(c));
        return out;
    }
};

TEST(StreamScheduling, SamplesGoOutInTimeOrderVideoFirstOnTiesAndNeverEmpty) {
    auto video = std::make_shared<ScriptedSource>(
        std::vector<std::pair<uint64_t, std::string>>{{0, ""}, {0, "v0"}, {30000, "v1"}});
    auto audio = std::make_shared<ScriptedSource>(
        std::vector<std::pair<uint64_t, std::string>>{{0, "a0"}, {20000, "a1"}, {40000, "a2"}});
    auto stream = std::make_shared<Stream>(video, audio);
    std::mutex m;
    std::vector<std::string> got;
    stream->onSample([&](Stream::StreamSourceType type, uint64_t, std::vector<std::byte> s) {
        std::lock_guard<std::mutex> lock(m);
        std::string text;
        for (auto b : s) text += static_cast<char>(b);
        got.push_back((type == Stream::StreamSourceType::Video ? "V:" : "A:") + text);
        if (got.size() == 5) stream->stop();
    });
    stream->start();
    stream->start();  // a second start does nothing
    ASSERT_TRUE(waitFor([&] { return !stream->isRunning(); }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(got, (std::vector<std::string>{"V:v0", "A:a0", "A:a1", "V:v1", "A:a2"}));
}

TEST(StreamScheduling, StopFromOutsideEndsABlockedCameraReceive) {
    uint16_t port = freeUdpPort();
    auto video = std::make_shared<RtpStreamSource>("127.0.0.1", port, 90000);
    auto audio = std::make_shared<ScriptedSource>(std::vector<std::pair<uint64_t, std::string>>{});
    auto stream = std::make_shared<Stream>(video, audio);
    stream->start();
    std::this_thread::sleep_for(100ms);  // the stream now waits in the receive
    auto began = std::chrono::steady_clock::now();
    stream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

}  // namespace
