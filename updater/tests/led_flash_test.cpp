// The LED task's indications, the task's life, and flashing through a fake flash tool.
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "MTDWrapper.h"
#include "updater_test_support.h"

namespace {

using namespace updater_test;

// Writes down which indication was called, in order. The Updater's LED task calls it while the
// test reads, so the list is guarded by the mutex and calls() hands out a copy; fail is atomic for
// the same reason.
class RecordingLed : public vantor::LedCtlI {
public:
    void setColor(int r, int g, int b) override {
        add(r == 0 && g == 0 && b == 0 ? "dark" : "color");
    }
    void showError() override { add("error"); }
    void showOk() override { add("ok"); }
    void showActive() override { add("active"); }
    void showBusy() override { add("busy"); }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    std::atomic<bool> fail{false};

private:
    void add(const char* what) {
        // Throws before anything is recorded, so a failing LED leaves the list empty.
        if (fail) throw std::runtime_error("LED bus gone");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(what);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// bit0 and bit1 name the call expected when the alternation bit is false or true; flips tells
// whether showProgress must invert the bit.
struct IndicationCase {
    int64_t state;
    const char* bit0;
    const char* bit1;
    bool flips;
};
void PrintTo(const IndicationCase& c, std::ostream* os) { *os << "state " << c.state; }

// States that alternate flip the bit, steady ones leave it alone. Values without an indication of
// their own, such as 5, -1 and 255, turn the LED dark.
const IndicationCase kIndications[] = {
    {0, "ok", "ok", false},         {1, "active", "error", true}, {2, "error", "busy", true},
    {3, "busy", "busy", false},     {4, "active", "busy", true},  {254, "error", "error", false},
    {5, "dark", "dark", false},     {-1, "dark", "dark", false},  {255, "dark", "dark", false},
};

class Indication : public ::testing::TestWithParam<IndicationCase> {};

TEST_P(Indication, DependsOnStateAndAlternationBit) {
    const IndicationCase& c = GetParam();
    // Both bit values are tried with a fresh LED, so exactly one call is expected each time. State
    // 1 with the bit true shows "error" and leaves the bit false.
    for (bool bit : {false, true}) {
        RecordingLed led;
        bool alternate = bit;
        showProgress(led, c.state, alternate);
        EXPECT_EQ(led.calls(), std::vector<std::string>{bit ? c.bit1 : c.bit0}) << "bit " << bit;
        EXPECT_EQ(alternate, c.flips ? !bit : bit);
    }
}

INSTANTIATE_TEST_SUITE_P(States, Indication, ::testing::ValuesIn(kIndications),
                         [](const auto& info) {
                             // The index is used because a test name may not contain a minus sign:
                             // state -1 becomes State7.
                             return "State" + std::to_string(info.index);
                         });

TEST(IndicationSequence, BitIsNotResetWhenTheStateChanges) {
    RecordingLed led;
    bool alternate = false;
    // State 1 shows "active" and sets the bit, so 2 starts with "busy" and clears it. State 0
    // shows "ok" and keeps it cleared, the next 2 shows "error" and sets it, and 4 therefore shows
    // "busy".
    for (int64_t s : {1, 2, 0, 2, 4}) showProgress(led, s, alternate);
    EXPECT_EQ(led.calls(), (std::vector<std::string>{"active", "busy", "ok", "error", "busy"}));
}

TEST_F(UpdaterTest, LedTaskShowsTheStateAndEndsBeforeTheLastWait) {
    auto led = std::make_shared<RecordingLed>();
    std::vector<std::string> atLastWait;
    {
        // The injected function does not sleep; on the 3 second wait made while the Updater is
        // destroyed it copies the calls recorded so far. If that copy equals the final list, the
        // task had ended before this wait.
        Updater updater(led, [&](std::chrono::seconds s) {
            if (s.count() == 3) atLastWait = led->calls();
        });
        vantor::Globals::m_flash_state = 3;
        // Two "busy" calls mean that the task has gone through at least two cycles with state 3
        // before the Updater is destroyed.
        ASSERT_TRUE(vantor::test::waitUntil([&] {
            auto calls = led->calls();
            return std::count(calls.begin(), calls.end(), "busy") >= 2;
        }));
    }
    // Each cycle is dark first; nothing is shown once the task has been waited for.
    const auto calls = led->calls();
    EXPECT_EQ(calls.front(), "dark");
    EXPECT_EQ(atLastWait, calls);
}

TEST_F(UpdaterTest, FailingLedNeitherEndsNorBlocksTheUpdater) {
    auto led = std::make_shared<RecordingLed>();
    led->fail = true;
    bool waited = false;
    {
        Updater updater(led, [&](std::chrono::seconds) { waited = true; });
        // Gives the task time to run into the exception. If it escaped from the thread, the whole
        // process would be terminated; the wait in the destructor shows that the shutdown got
        // through.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    EXPECT_TRUE(waited);
}

// A fake flash tool: records its arguments, exits with the status its name gives.
class Flash : public UpdaterTest {
protected:
    std::string tool(int eraseStatus, int writeStatus) {
        const std::string path = tmp / "mtd";
        // Each argument is written with a bar after it and each call ends its line, so
        // "erase|/dev/mtd 0|" proves that the blank did not split the device name. A verb other
        // than erase or write exits with 9.
        writeFile(path, "#!/bin/sh\nprintf '%s|' \"$@\" >> " + vantor::shell_quote(tmp / "calls") +
                            "\necho >> " + vantor::shell_quote(tmp / "calls") +
                            "\ncase \"$1\" in erase) exit " + std::to_string(eraseStatus) +
                            ";; write) exit " + std::to_string(writeStatus) + ";; esac\nexit 9\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string calls() { return readFile(tmp / "calls"); }
};

// erase and write are the exit statuses of the fake tool, result is what update() must return; an
// empty error skips the log check.
struct FlashCase {
    int erase, write, result;
    const char* calls;
    const char* error;
};
void PrintTo(const FlashCase& c, std::ostream* os) { *os << "erase " << c.erase << " write " << c.write; }

class FlashResult : public Flash, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(FlashResult, EraseThenWrite) {
    const FlashCase& c = GetParam();
    // The blank, the quote and the $(x) have to reach the tool unchanged, which the recorded calls
    // confirm.
    MTDWrapper flasher("/dev/mtd 0", "/firmware/it's $(x).img", tool(c.erase, c.write));
    EXPECT_EQ(flasher.update(), c.result);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(state(), c.result == 0 ? 0 : 254);
    if (*c.error) {
        EXPECT_EQ(log.count(c.error), 1);
    }
}

// The tool's own status is not passed on: a failed erase gives 3 and write is never called, a
// failed write gives 4 after both calls.
INSTANTIATE_TEST_SUITE_P(
    ExitStatus, FlashResult,
    ::testing::Values(
        FlashCase{0, 0, 0, "erase|/dev/mtd 0|\nwrite|/firmware/it's $(x).img|/dev/mtd 0|\n", ""},
        FlashCase{1, 0, 3, "erase|/dev/mtd 0|\n", "4 Update error on erase_all()"},
        FlashCase{0, 2, 4, "erase|/dev/mtd 0|\nwrite|/firmware/it's $(x).img|/dev/mtd 0|\n",
                  "4 Update error on write_firmware()\n"}));

TEST_F(UpdaterTest, FilesUpdateWithAnUnmountableSourceIs254) {
    Waits waits;
    Updater updater(nullptr, waits.fn());
    updater.setPaths({tmp / "unpack", tmp / "root", tmp / "from", tmp / "to"});
    const FilesList files{{"/etc/a", "/etc/a"}};
    // The source is mounted first, so its failure ends the update before the target is touched;
    // the message accordingly names the source device and the third path set above.
    EXPECT_EQ(updater.update_files(tmp / "no-such-device", tmp / "no-mtd", files), 254);
    EXPECT_EQ(state(), 254);
    // The leading 5 goes with level::critical, the level at which update_files logs the exception.
    EXPECT_EQ(log.count("5 Files update error: Failed mount device '" + (tmp / "no-such-device") +
                        "' to dir '" + (tmp / "from") + "'"),
              1);
}

}  // namespace
