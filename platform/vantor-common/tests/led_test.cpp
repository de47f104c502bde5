#include "vantor/led.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include "test_support.h"

using namespace vantor;
using namespace vantor::test;

TEST(Led, EveryIndicationIsWrittenToTheStateFile) {
    TempDir tmp;
    const std::string state = tmp / "run/led";  // the folder does not exist yet
    // The RGBLedI2C is a temporary that is gone after this statement, so the control made from it
    // has to work without it.
    auto led = RGBLedI2C("/dev/no-such-i2c", state).make_ctl();
    ASSERT_TRUE(led);
    struct Case {
        std::function<void()> show;
        const char* line;
    };
    // The order counts: "ok" follows a longer line and "error" comes back at the end, so leftovers
    // or appended text would show.
    const Case cases[] = {
        {[&] { led->showError(); }, "error\n"},
        {[&] { led->showOk(); }, "ok\n"},
        {[&] { led->showActive(); }, "active\n"},
        {[&] { led->showBusy(); }, "busy\n"},
        {[&] { led->setColor(63, 0, 63); }, "color 63 0 63\n"},
        {[&] { led->setColor(0, 0, 0); }, "color 0 0 0\n"},
        {[&] { led->setColor(99, -4, 7); }, "color 63 0 7\n"},  // held to 0..63
        {[&] { led->showError(); }, "error\n"},
    };
    for (const auto& c : cases) {
        c.show();
        EXPECT_EQ(readFile(state), c.line);
    }
}

TEST(Led, ADeviceThatIsNoI2cBusIsNoReasonToFail) {
    TempDir tmp;
    writeFile(tmp / "not-i2c", "");
    auto led = RGBLedI2C(tmp / "not-i2c", tmp / "led").make_ctl();
    led->showOk();
    EXPECT_EQ(readFile(tmp / "led"), "ok\n");
    // A state file that cannot be written is logged, not thrown.
    auto blind = RGBLedI2C("", tmp / "not-i2c/led").make_ctl();
    EXPECT_NO_THROW(blind->showBusy());
}

TEST(Led, ConcurrentIndicationsLeaveOneWholeLine) {
    TempDir tmp;
    auto led = RGBLedI2C("", tmp / "led").make_ctl();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) (t % 2) ? led->showOk() : led->setColor(i % 64, 1, 2);
        });
    for (auto& t : threads) t.join();
    const std::string line = readFile(tmp / "led");
    // Which thread writes last is open, so either form is accepted, but two lines or a torn one
    // are not.
    EXPECT_TRUE(line == "ok\n" || line.rfind("color ", 0) == 0) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

namespace {
// The vtable slot of a virtual member function, from its member pointer as the
// Itanium C++ ABI (offset + 1) and the ARM C++ ABI (offset, odd adjustment) encode it.
template <class F>
std::ptrdiff_t slotOf(F member) {
    struct Raw {
        std::ptrdiff_t ptr, adj;
    } raw;
    static_assert(sizeof raw == sizeof member, "member pointer of two words");
    std::memcpy(&raw, &member, sizeof raw);
#if defined(__arm__) || defined(__aarch64__)
    return raw.ptr / static_cast<std::ptrdiff_t>(sizeof(void*));
#else
    return (raw.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
#endif
}
}  // namespace

TEST(Led, ControllerSlotsAreTheBoardLibrarys) {
    EXPECT_EQ(slotOf(&LedCtlI::setColor), 0);
    EXPECT_EQ(slotOf(&LedCtlI::showError), 4);
    EXPECT_EQ(slotOf(&LedCtlI::showOk), 5);
    EXPECT_EQ(slotOf(&LedCtlI::showActive), 6);
    EXPECT_EQ(slotOf(&LedCtlI::showBusy), 7);
}
