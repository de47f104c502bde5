#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    // One last look after the deadline, in case the condition came true during the final sleep.
    return pred();
}

struct TempDir {
    // Process id and clock value together keep runs at the same time, and several directories in
    // one run, apart.
    fs::path path = fs::temp_directory_path() /
                    ("skycast-test-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    void sample(int n, const std::string& bytes) {
        std::ofstream(path / ("sample-" + std::to_string(n) + ".opus"), std::ios::binary) << bytes;
    }
};

// At 50 samples a second each file lasts 20000 us. After sample-2 the read of sample-3 fails, the
// number goes back to 0 and the time still grows by one step, so the first file returns at 60000
// and not at 0.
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
    // stop puts the file number back to -1, so the second start reads sample-0 again, and the time
    // begins at 0 instead of going on from 120000.
    parser.start();
    EXPECT_EQ(parser.currentTimeUs(), 0u);
    EXPECT_EQ(parser.currentSample().size(), 1u);
}

TEST(OpusFiles, NoFirstFileMeansNoAudioAndVanishedFilesKeepPace) {
    TempDir dir;
    OPUSFileParser silent(dir.path.string(), true, 50);
    silent.start();
    EXPECT_TRUE(silent.currentSample().empty());
    // start sets the time one step below zero, and only a file that was read adds the step. With
    // no file it stays at 2^64 - 20000, later than any real video time.
    EXPECT_EQ(silent.currentTimeUs(), uint64_t(0) - 20000);

    dir.sample(0, "a");
    OPUSFileParser parser(dir.path.string(), true, 50);
    parser.start();
    fs::remove(dir.path / "sample-0.opus");
    // Sample 1 does not exist, so the parser loops back to 0, which is gone too. A failure at
    // number 0 does not loop again, which ends the recursion; the sample is emptied and the time
    // moves on by 20000.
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
                                    uint8_t b1 = 96, uint16_t seq = 0x5555,
                                    uint32_t ssrc = 0x55555555) {
        std::vector<uint8_t> p(size, 0x55);
        if (size > 0) p[0] = b0;
        if (size > 1) p[1] = b1;
        if (size >= 12) {
            p[2] = static_cast<uint8_t>(seq >> 8);
            p[3] = static_cast<uint8_t>(seq);
            for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        }
        for (int i = 0; i < 4 && 4 + i < static_cast<int>(size); ++i)
            p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        return p;
    }
    static std::vector<uint8_t> packet(uint16_t seq, uint32_t timestamp, uint32_t ssrc = 1) {
        return rtp(timestamp, 100, 0x80, 96, seq, ssrc);
    }
};

// Binding to port 0 lets the kernel pick a port, which getsockname reads back. The socket is
// closed before returning, since the source has to bind the port itself.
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

struct Sent {
    uint32_t ssrc;
    uint16_t seq;
    uint32_t timestamp;
};

Sent sentOf(const std::vector<std::byte>& bytes) {
    auto at = [&](std::size_t i) { return static_cast<uint32_t>(std::to_integer<uint8_t>(bytes.at(i))); };
    return {at(8) << 24 | at(9) << 16 | at(10) << 8 | at(11), static_cast<uint16_t>(at(2) << 8 | at(3)),
            at(4) << 24 | at(5) << 16 | at(6) << 8 | at(7)};
}

TEST(RtpSource, KeepsOnlyMediaPacketsAndNumbersThemOnAcrossACameraRestart) {
    uint16_t port = freeUdpPort();
    RtpStreamSource source("127.0.0.1", port, 90000);
    auto started = std::chrono::steady_clock::now();
    auto sinceStart = [&] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
    };
    source.start();
    RtpSender sender(port);
    const uint32_t base = 4294967000u;  // wraps during the test
    sender.send({1, 2, 3});                                // too short
    sender.send(RtpSender::rtp(base, 100, 0x40));          // RTP version 1
    sender.send(RtpSender::rtp(base, 100, 0x80, 200));     // RTCP sender report
    sender.send(RtpSender::packet(65534, base));
    sender.send(RtpSender::packet(65535, base + 3000));
    sender.send(RtpSender::packet(1, base + 9000));          // one lost: the gap stays
    sender.send(RtpSender::packet(0, base + 6000));          // the lost one, late
    sender.send(RtpSender::rtp(base + 12000, 3000, 0x80, 96, 2, 1));  // cut to the buffer
    sender.send(RtpSender::packet(2000, base + 15000));      // a jump in the numbering
    sender.send(RtpSender::packet(40000, 123, 7));           // the camera restarted
    sender.send(RtpSender::packet(40001, 3123, 7));

    // (outgoing sequence, outgoing timestamp, or 0 where it follows the time that passed)
    const std::vector<std::pair<uint16_t, uint32_t>> expected{
        {65534, base}, {65535, base + 3000}, {1, base + 9000}, {0, base + 6000},
        {2, base + 12000}, {3, 0}, {4, 0}, {5, 0}};
    uint64_t last = 0;
    uint32_t restartTimestamp = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(source.receive(5s)) << i;
        std::vector<std::byte> bytes = source.currentSample();
        ASSERT_EQ(bytes.size(), i == 4 ? RtpStreamSource::kBufferSize : 100u) << i;
        EXPECT_EQ(std::to_integer<int>(bytes[12]), 0x55);
        Sent sent = sentOf(bytes);
        EXPECT_EQ(sent.ssrc, RtpStreamSource::kSsrc) << i;
        EXPECT_EQ(sent.seq, expected[i].first) << i;
        if (expected[i].second) {
            EXPECT_EQ(sent.timestamp, expected[i].second) << i;
        }
        // Live: each packet is current from its arrival on the stream's clock.
        EXPECT_GE(source.currentTimeUs(), last) << i;
        EXPECT_LE(source.currentTimeUs(), sinceStart()) << i;
        last = source.currentTimeUs();
        if (i == 6) {
            // Going on from the last timestamp by the little time that passed.
            EXPECT_LT(sent.timestamp - (base + 12000), 90000u);
            restartTimestamp = sent.timestamp;
        }
        if (i == 7) {
            EXPECT_EQ(sent.timestamp, restartTimestamp + 3000);
        }
    }
    EXPECT_FALSE(source.receive(50ms));
    source.stop();

    // A new start never sends a packet of the last run; the numbering still goes on.
    source.start();
    EXPECT_TRUE(source.currentSample().empty());
    sender.send(RtpSender::packet(40002, 6123, 7));
    source.advance();
    ASSERT_EQ(source.currentSample().size(), 100u);
    EXPECT_EQ(sentOf(source.currentSample()).seq, 6);
    EXPECT_EQ(sentOf(source.currentSample()).timestamp, restartTimestamp + 6000);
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
        // An exhausted script reports the latest possible time, so the other source's samples come
        // before it.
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

// The empty video sample at 0 is skipped. At 0 the tie goes to v0 before a0, then follow a1 at
// 20000, v1 at 30000 and a2 at 40000.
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
        // The callback runs on the stream's own thread, where stop is the right call. Stopping at
        // the fifth sample ends the run once both scripts have delivered everything.
        if (got.size() == 5) stream->stop();
    });
    stream->start();
    stream->start();  // a second start does nothing
    ASSERT_TRUE(waitFor([&] { return !stream->isRunning(); }));
    // stop is called while the callback still holds this mutex, so isRunning can turn false before
    // the callback has returned. Taking the lock waits for it to leave.
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(got, (std::vector<std::string>{"V:v0", "A:a0", "A:a1", "V:v1", "A:a2"}));
}

TEST(StreamScheduling, StopFromOutsideEndsABlockedCameraReceive) {
    uint16_t port = freeUdpPort();
    auto video = std::make_shared<RtpStreamSource>("127.0.0.1", port, 90000);
    // With an empty script the audio has nothing to send, so only the camera source, which gets no
    // packet, can hold the stream up.
    auto audio = std::make_shared<ScriptedSource>(std::vector<std::pair<uint64_t, std::string>>{});
    auto stream = std::make_shared<Stream>(video, audio);
    stream->start();
    std::this_thread::sleep_for(100ms);  // the stream now waits in the receive
    auto began = std::chrono::steady_clock::now();
    // The test gives up its reference instead of calling stop, so the end of the stream object
    // itself has to break off the receive.
    stream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

}  // namespace

namespace {

TEST(StreamScheduling, AudioKeepsItsPaceWhileTheCameraIsSilentAndVideoGoesOutOnArrival) {
    uint16_t port = freeUdpPort();
    auto video = std::make_shared<RtpStreamSource>("127.0.0.1", port, 90000);
    std::vector<std::pair<uint64_t, std::string>> script;
    for (int i = 0; i < 50; ++i) script.emplace_back(20000u * i, "a");
    auto audio = std::make_shared<ScriptedSource>(script);
    auto stream = std::make_shared<Stream>(video, audio);
    std::mutex m;
    std::vector<std::pair<char, std::chrono::steady_clock::time_point>> got;
    stream->onSample([&](Stream::StreamSourceType type, uint64_t, std::vector<std::byte>) {
        std::lock_guard<std::mutex> lock(m);
        got.emplace_back(type == Stream::StreamSourceType::Video ? 'V' : 'A',
                         std::chrono::steady_clock::now());
    });
    stream->start();
    // No camera packet for half a second: the audio goes on all the same.
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_GE(got.size(), 15u);
    }
    // A camera packet far behind its timestamps' pace is sent at once, not held back.
    RtpSender sender(port);
    const auto sentAt = std::chrono::steady_clock::now();
    for (uint16_t i = 0; i < 30; ++i) sender.send(RtpSender::packet(i, 90000u * i));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return std::count_if(got.begin(), got.end(), [](auto& g) { return g.first == 'V'; }) == 30;
    }, 5s));
    std::lock_guard<std::mutex> lock(m);
    for (auto& [kind, at] : got) {
        if (kind == 'V') {
            EXPECT_LT(at - sentAt, 500ms);
        }
    }
}

}  // namespace
