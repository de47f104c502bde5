/*
 * Checks how BoardConfig::load turns a JSON file into settings when the file is complete, partial,
 * absent or damaged. A test writes board.json into a TempDir of its own, or leaves it out, then
 * loads it and compares the result with literals or with a default-constructed BoardConfig. Where
 * logging matters, standard error is captured before the load and stopped right after it, because
 * trouble is reported there and not by an exception.
 */
#include "vantor/board_config.h"

#include <gtest/gtest.h>

#include "test_support.h"

using vantor::BoardConfig;
using vantor::test::CaptureFd;
using vantor::test::TempDir;
using vantor::test::writeFile;

namespace {

// A sample of five fields stands for the whole object. fcUartPath matters most: most damaged
// inputs set it to a well-formed path beside the bad field, so a match here shows that good fields
// are dropped along with the bad one. That works only while the default path differs from the one
// in those inputs.
void expectDefaults(const BoardConfig& c) {
    const BoardConfig d;
    EXPECT_EQ(c.fcUartPath, d.fcUartPath);
    EXPECT_EQ(c.rcUartEnabled, d.rcUartEnabled);
    EXPECT_EQ(c.modemType, d.modemType);
    EXPECT_EQ(c.imei, d.imei);
    EXPECT_EQ(c.services, BoardConfig::defaultServices());
}

}  // namespace

TEST(BoardConfig, DefaultServiceTable) {
    // Each key is a single bit, 0x1 to 0x10, so a service is identified by one flag. A key with
    // two bits set is refused when it comes from a file.
    const std::map<uint32_t, std::string> expected{{0x1, "S84vantor"},
                                                   {0x2, "S82ipcamera"},
                                                   {0x4, "S83streamer"},
                                                   {0x8, "S81vantor-updater"},
                                                   {0x10, "S80vantor-connect"}};
    EXPECT_EQ(BoardConfig::defaultServices(), expected);
}

TEST(BoardConfig, MissingFileGivesDefaultsSilently) {
    TempDir dir;
    CaptureFd err(STDERR_FILENO);
    BoardConfig c = BoardConfig::load(dir / "board.json");
    EXPECT_EQ(err.stop(), "");
    expectDefaults(c);
}

TEST(BoardConfig, FileFieldsByName) {
    TempDir dir;
    // The values differ in kind (text, numbers, booleans, an object) so that a field read under
    // the wrong name or type shows up. The imei needs more than 32 bits.
    writeFile(dir / "board.json", R"({
        "ledI2cDevice": "/dev/i2c-3", "fcUartPath": "/dev/pts/7", "rcUartPath": "/dev/pts/8",
        "rcUartEnabled": false, "buttonGpioConsumer": "btn", "buttonGpioChip": "gpiochip1",
        "buttonGpioLine": 17, "buttonEnabled": false, "wanInterface": "usb0", "modemType": 254,
        "qmiDevicePath": "/dev/cdc-wdm1", "localUpdateEnabled": true, "imei": 861234567890123,
        "services": {"0x4": "S83streamer", "0x1000": "S70extra"}})");
    BoardConfig c = BoardConfig::load(dir / "board.json");
    EXPECT_EQ(c.ledI2cDevice, "/dev/i2c-3");
    EXPECT_EQ(c.fcUartPath, "/dev/pts/7");
    EXPECT_EQ(c.rcUartPath, "/dev/pts/8");
    EXPECT_FALSE(c.rcUartEnabled);
    EXPECT_EQ(c.buttonGpioConsumer, "btn");
    EXPECT_EQ(c.buttonGpioChip, "gpiochip1");
    EXPECT_EQ(c.buttonGpioLine, 17);
    EXPECT_FALSE(c.buttonEnabled);
    EXPECT_EQ(c.wanInterface, "usb0");
    EXPECT_EQ(c.modemType, 254);
    EXPECT_EQ(c.qmiDevicePath, "/dev/cdc-wdm1");
    EXPECT_TRUE(c.localUpdateEnabled);
    EXPECT_EQ(c.imei, 861234567890123ull);
    // The services object replaces the default table and is not merged into it: only the two
    // listed entries remain, and 0x1000 is accepted although the default table has no such bit.
    EXPECT_EQ(c.services, (std::map<uint32_t, std::string>{{0x4, "S83streamer"}, {0x1000, "S70extra"}}));
}

TEST(BoardConfig, PartialFileKeepsOtherDefaults) {
    TempDir dir;
    writeFile(dir / "board.json", R"({"modemType": 1, "imei": 12})");
    BoardConfig c = BoardConfig::load(dir / "board.json");
    EXPECT_EQ(c.modemType, 1);
    EXPECT_EQ(c.imei, 12u);
    EXPECT_EQ(c.fcUartPath, BoardConfig{}.fcUartPath);
    EXPECT_EQ(c.services, BoardConfig::defaultServices());
}

TEST(BoardConfig, DamagedFileGivesOneLogLineAndDefaults) {
    // The first text is cut short and the second is valid JSON but no object. The others hold one
    // bad value each: 4294967296 is 2^32, one more than 32 unsigned bits can hold; "4" lacks the
    // 0x prefix; 0x3 is two bits, 1 and 2; and a service name may not contain a path.
    const char* cases[] = {
        R"({"fcUartPath": "/dev/ttyS5",)",
        R"([])",
        R"({"fcUartPath": "/dev/ttyS5", "rcUartEnabled": "yes"})",
        R"({"fcUartPath": "/dev/ttyS5", "modemType": "qmi"})",
        R"({"fcUartPath": "/dev/ttyS5", "modemType": 4294967296})",
        R"({"fcUartPath": "/dev/ttyS5", "imei": "861234567890123"})",
        R"({"fcUartPath": "/dev/ttyS5", "imei": -5})",
        R"({"fcUartPath": "/dev/ttyS5", "services": ["S84vantor"]})",
        R"({"fcUartPath": "/dev/ttyS5", "services": {"4": "S83streamer"}})",
        R"({"fcUartPath": "/dev/ttyS5", "services": {"0x3": "S83streamer"}})",
        R"({"fcUartPath": "/dev/ttyS5", "services": {"0x4": "../../bin/sh"}})",
        R"({"fcUartPath": "/dev/ttyS5", "services": {"0x4": 7}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        TempDir dir;
        writeFile(dir / "board.json", text);
        CaptureFd err(STDERR_FILENO);
        BoardConfig c = BoardConfig::load(dir / "board.json");
        std::string log = err.stop();
        expectDefaults(c);
        // rfind with start position 0 can match only at the very beginning, so this is a "starts
        // with" check.
        EXPECT_EQ(log.rfind("[FALLBACK] ", 0), 0u) << log;
        EXPECT_NE(log.find(dir / "board.json"), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}
