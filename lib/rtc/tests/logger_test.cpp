/*
 * Checks the contract of the layer's logger: which levels pass, what a callback may do while it
 * runs, and what happens when it throws. Each test installs its own callback through InitLogger
 * and then logs directly. The logger is one global, so the fixture switches it off after each
 * test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/common.hpp"

namespace {

struct Captured {
    std::mutex mutex;
    std::vector<std::pair<rtc::LogLevel, std::string>> lines;
};

class LoggerTest : public ::testing::Test {
protected:
    // The callbacks capture locals of the test by reference, so they must be removed before
    // anything else logs.
    void TearDown() override { rtc::InitLogger(rtc::LogLevel::None); }
};

TEST_F(LoggerTest, LevelFiltersWhatReachesTheCallback) {
    Captured got;
    rtc::InitLogger(rtc::LogLevel::Warning, [&](rtc::LogLevel level, std::string text) {
        std::lock_guard<std::mutex> lock(got.mutex);
        got.lines.emplace_back(level, std::move(text));
    });
    const std::pair<rtc::LogLevel, bool> table[] = {
        {rtc::LogLevel::None, false},  {rtc::LogLevel::Fatal, true}, {rtc::LogLevel::Error, true},
        {rtc::LogLevel::Warning, true}, {rtc::LogLevel::Info, false}, {rtc::LogLevel::Debug, false},
        {rtc::LogLevel::Verbose, false}};
    for (auto [level, enabled] : table) {
        EXPECT_EQ(rtc::impl::logEnabled(level), enabled) << int(level);
        // The "%" and "{}" must arrive unchanged: the message is text, not a format string.
        rtc::impl::log(level, "level " + std::to_string(int(level)) + " 100% {}");
    }
    ASSERT_EQ(got.lines.size(), 3u);
    EXPECT_EQ(got.lines[0], std::make_pair(rtc::LogLevel::Fatal, std::string("level 1 100% {}")));
    EXPECT_EQ(got.lines[2].first, rtc::LogLevel::Warning);

    // Level None silences everything, even with a callback set and for a fatal message.
    rtc::InitLogger(rtc::LogLevel::None, [&](rtc::LogLevel, std::string) { ADD_FAILURE(); });
    rtc::impl::log(rtc::LogLevel::Fatal, "silent");
}

// Two threads are inside the callback at the same time, and the callback may itself
// log and replace the logger: no lock of the layer is held while it runs.
TEST_F(LoggerTest, CallbackRunsOutsideAnyLockOfTheLayer) {
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    bool bothInside = false;
    rtc::InitLogger(rtc::LogLevel::Debug, [&](rtc::LogLevel, std::string text) {
        // Ends the recursion: the "nested" message logged below comes back into this callback and
        // returns here.
        if (text != "from thread") return;
        rtc::impl::log(rtc::LogLevel::Debug, "nested");
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        cv.notify_all();
        // If the layer held a lock during the callback, the second thread could not get in and
        // this wait would run out after 30 seconds. The "|| bothInside" keeps a success already
        // noted by the other thread.
        bothInside = cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= 2; }) || bothInside;
    });
    std::thread a([] { rtc::impl::log(rtc::LogLevel::Info, "from thread"); });
    std::thread b([] { rtc::impl::log(rtc::LogLevel::Info, "from thread"); });
    a.join();
    b.join();
    EXPECT_TRUE(bothInside);

    bool replaced = false;
    rtc::InitLogger(rtc::LogLevel::Debug, [&](rtc::LogLevel, std::string) {
        // Replaces the callback that is running at this moment, so the logger must be calling a
        // copy and not its stored one.
        rtc::InitLogger(rtc::LogLevel::Debug, [&](rtc::LogLevel, std::string) { replaced = true; });
    });
    rtc::impl::log(rtc::LogLevel::Info, "replace yourself");
    rtc::impl::log(rtc::LogLevel::Info, "to the new one");
    EXPECT_TRUE(replaced);
}

TEST_F(LoggerTest, ThrowingCallbackDoesNotReachTheCaller) {
    int calls = 0;
    rtc::InitLogger(rtc::LogLevel::Debug, [&](rtc::LogLevel, std::string) {
        ++calls;
        throw std::runtime_error("logger broke");
    });
    EXPECT_NO_THROW(rtc::impl::log(rtc::LogLevel::Error, "one"));
    EXPECT_NO_THROW(rtc::impl::log(rtc::LogLevel::Error, "two"));
    // Two calls show that a throw does not remove the callback either.
    EXPECT_EQ(calls, 2);
}

}  // namespace
