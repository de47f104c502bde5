/*
 * Runs the real pump loop against a scripted capture and judges it by its exit code, the number of
 * reads and the log lines it leaves. A script sets only the first reads; the failures that follow
 * it are what bring a started loop to its end. Expected read counts are therefore the script's
 * length plus the 150 failures in a row that make the loop give up.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "FramePump.h"
#include "test_support.h"

namespace {

using vantor::test::LogLines;
using vantor::test::RecordingLogger;
using vantor::test::TempDir;

// What each read does: deliver a frame, fail, or deliver a frame of another size.
enum Step { Frame, Fail, OtherSize };

// The pump takes ownership of the capture, so the read count lives outside it, in an int that the
// test can still inspect once the pump is destroyed.
class ScriptedCapture : public Capture {
public:
    explicit ScriptedCapture(std::vector<Step> script, int* reads) : m_script(std::move(script)), m_reads(reads) {}
    bool selectSource() override { return true; }
    vantor::FrameSize chooseSize(const vantor::FrameSize& wanted) override { return wanted; }
    bool open(const vantor::FrameSize&) override { return true; }
    bool read(cv::Mat& frame) override {
        // Past the script every read fails, so the loop always ends.
        const Step step = static_cast<size_t>(*m_reads) < m_script.size() ? m_script[*m_reads] : Fail;
        ++*m_reads;
        if (step == Fail) return false;
        if (step == OtherSize) {
            // Assigning a new Mat makes frame point at fresh memory instead of the block the
            // caller passed in. The size is halved from that block: 64 x 48 gives 32 x 24.
            frame = cv::Mat(frame.rows / 2, frame.cols / 2, CV_8UC3, cv::Scalar(1, 2, 3));
            return true;
        }
        // setTo writes into the existing pixels, so the caller's block stays in use; the first
        // channel changes with the read count.
        frame.setTo(cv::Scalar(*m_reads % 256, 128, 64));
        return true;
    }
    void release() override {}

private:
    std::vector<Step> m_script;
    int* m_reads;
};

// A port nothing listens on now; the RTSP server binds it right after.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Binding with port 0 lets the kernel choose a free port, and getsockname then tells which one
    // it was.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::vector<Step> repeat(Step s, int n) { return std::vector<Step>(static_cast<size_t>(n), s); }
// The left side is taken by value, so appending leaves the caller's vector alone and scripts can
// be chained.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class FramePumpLoop : public ::testing::Test {
protected:
    void SetUp() override { vantor::Logger::install(new RecordingLogger(&log)); }
    void TearDown() override { vantor::Logger::install(nullptr); }

    // Each call takes a fresh port and builds a new pump, but reads and log carry over, so a test
    // that runs several scripts must reset both.
    int run(std::vector<Step> script) {
        FramePumpConfig config;
        config.port = freePort();
        config.wanted.width = 64;
        config.wanted.height = 48;
        config.handoverPath = tmp / "abr.bin";
        FramePump pump(config, std::make_unique<ScriptedCapture>(std::move(script), &reads));
        return pump.run();
    }
    // rfind with position 0 matches only at the start of a line, where the level digit stands;
    // each match adds one.
    int lines(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : log.lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    LogLines log;
    TempDir tmp;
    int reads = 0;
};

struct LimitCase {
    const char* name;
    std::vector<Step> script;
    int reads;   // reads until the loop gives up
    int frames;  // frames encoded and sent
};

// In the second row, 149 failures stay one short of the limit and the good read clears them, twice
// over. That makes 300 scripted reads, and 150 further failures end the loop at 450 with 2 frames
// sent.
TEST_F(FramePumpLoop, EndsNonZeroAfterTheFailureLimitInARow) {
    const LimitCase cases[] = {
        {"150 failures", {}, 150, 0},
        {"a good read resets the count",
         repeat(Fail, 149) + repeat(Frame, 1) + repeat(Fail, 149) + repeat(Frame, 1), 450, 2},
        {"frames, then failures", repeat(Frame, 3), 153, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reads = 0;
        log.clear();
        EXPECT_EQ(run(c.script), FramePump::kExitFailureLimit);
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(lines("1 len = "), c.frames);
        EXPECT_EQ(log.count("5 too much errors, exiting..."), 1);
        // Each failed read logs one skip line, so the second row expects 450 - 2 = 448.
        EXPECT_EQ(lines("1 skipped capture frame: "), c.reads - c.frames);
        EXPECT_EQ(lines("4 "), 0);
    }
}

TEST_F(FramePumpLoop, CaptureOfAnotherSizeIsRefusedAndTheBlockLaidOverAgain) {
    EXPECT_EQ(run(repeat(OtherSize, 2) + repeat(Frame, 2)), FramePump::kExitFailureLimit);
    // Two identical messages show that the block was restored between the reads: halving a
    // leftover 32 x 24 frame would have reported 16 x 12.
    EXPECT_EQ(lines("4 capture delivered 32 x 24 (type 16) instead of 64 x 48"), 2);
    EXPECT_EQ(lines("1 len = "), 2);  // later frames land in the block again
    EXPECT_EQ(reads, 154);
}

TEST_F(FramePumpLoop, SetUpFailureEndsMinusOne) {
    // An odd size: the encoder refuses the channel.
    FramePumpConfig config;
    config.port = freePort();
    config.wanted.width = 65;
    config.wanted.height = 47;
    config.handoverPath = tmp / "abr.bin";
    FramePump pump(config, std::make_unique<ScriptedCapture>(repeat(Frame, 1), &reads));
    EXPECT_EQ(pump.run(), -1);
    // Zero reads show that the loop was not entered, although a good frame stood ready in the
    // script.
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(log.count("4 encoder channel 3 not created"), 1);
}

}  // namespace
