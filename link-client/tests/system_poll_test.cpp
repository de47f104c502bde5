/*
 * Drives SystemPoll one poll at a time and checks the LED state and the bind and reset flags in
 * each result. The third argument is the button reading: 0 counts as pressed, 1 as released and -1
 * as a read error. Counts carry over between calls, so every sequence starts on a fresh object.
 */
#include <gtest/gtest.h>

#include "SystemPoll.h"

namespace {

using Led = SystemPoll::Led;

TEST(SystemPollTraffic, TrafficAtEveryPollShowsActive) {
    SystemPoll p;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(p.poll(true, false, 1).led, Led::Active);
}

TEST(SystemPollTraffic, SilentServerShowsErrorAtTheTwentiethMissAndAfter) {
    SystemPoll p;
    p.poll(true, false, 1);
    for (int i = 1; i < 20; ++i) EXPECT_EQ(p.poll(false, false, 1).led, Led::Active) << i;
    EXPECT_EQ(p.poll(false, false, 1).led, Led::Error);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(p.poll(false, false, 1).led, Led::Error);
    EXPECT_EQ(p.poll(true, false, 1).led, Led::Active);
}

// Traffic does not clear earlier misses: they fall on odd i, so i = 39 is the twentieth, and
// counting restarts after that error.
TEST(SystemPollTraffic, TrafficEverySecondPollBlinksErrorOnceEvery40Polls) {
    SystemPoll p;
    int errors = 0;
    for (int i = 0; i < 400; ++i) {
        Led led = p.poll(i % 2 == 0, false, 1).led;
        if (led == Led::Error) {
            ++errors;
            EXPECT_EQ(i % 40, 39) << i;
        }
    }
    EXPECT_EQ(errors, 10);
}

// Bind starts at the sixth pressed poll, so 120 polls give 115; poll 121 adds the last bind and
// the reset, and a longer hold adds nothing.
TEST(SystemPollButton, PressCountsGiveBindAndOneReset) {
    struct Case {
        int pressedPolls;
        int binds;
        int resets;
    } cases[] = {{5, 0, 0}, {6, 1, 0}, {8, 3, 0}, {120, 115, 0}, {121, 116, 1}, {300, 116, 1}};
    for (const auto& c : cases) {
        SystemPoll p;
        int binds = 0, resets = 0;
        for (int i = 0; i < c.pressedPolls; ++i) {
            SystemPoll::Result r = p.poll(true, true, 0);
            binds += r.bind;
            resets += r.reset;
        }
        EXPECT_EQ(binds, c.binds) << c.pressedPolls;
        EXPECT_EQ(resets, c.resets) << c.pressedPolls;
    }
}

TEST(SystemPollButton, ReleaseAndReadErrorsStartCountingAgain) {
    SystemPoll p;
    for (int i = 0; i < 5; ++i) p.poll(true, true, 0);
    p.poll(true, true, -1);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(p.poll(true, true, 0).bind);
    p.poll(true, true, 1);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(p.poll(true, true, 0).bind);
    EXPECT_TRUE(p.poll(true, true, 0).bind);
}

TEST(SystemPollButton, NoButtonNeverCountsAsPressed) {
    SystemPoll p;
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(p.poll(true, false, 0).bind);
}

}  // namespace
