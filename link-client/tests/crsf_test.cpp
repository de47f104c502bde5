#include <gtest/gtest.h>

#include <map>

#include "Crsf.h"
#include "RCUart.h"

namespace {

TEST(CrsfChannel, ConvertsPulseWidthsAndClampsTheEnds) {
    struct Case {
        uint16_t raw;
        uint16_t crsf;
    } cases[] = {
        {0, 992},    {65535, 992}, {65534, 992}, {988, 172},  {1000, 191}, {1500, 992},
        {1501, 993}, {2000, 1792}, {2012, 1811}, {880, 0},    {2159, 2046},
        {879, 0},    {2160, 2047}, {2500, 2047}, {1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(crsf::channelFromRaw(c.raw), c.crsf) << c.raw;
}

TEST(CrsfFrame, AllCentreFrameHasTheKnownBytes) {
    vantor::GENERIC_CRC8 crc(crsf::kCrcPolynomial);
    uint16_t raw[16];
    for (auto& v : raw) v = 1500;
    crsf::Frame frame = crsf::buildChannelsFrame(0xC8, raw, crc);
    const uint8_t expected[] = {0xC8, 0x18, 0x16, 0xE0, 0x03, 0x1F, 0xF8, 0xC0, 0x07, 0x3E, 0xF0,
                                0x81, 0x0F, 0x7C, 0xE0, 0x03, 0x1F, 0xF8, 0xC0, 0x07, 0x3E, 0xF0,
                                0x81, 0x0F, 0x7C, 0xAD};
    ASSERT_EQ(sizeof expected, frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i) EXPECT_EQ(frame[i], expected[i]) << i;

    // 0 and 65535 mean "centre" as well.
    for (int k = 0; k < 16; ++k) raw[k] = (k % 2) ? 0 : 65535;
    EXPECT_EQ(crsf::buildChannelsFrame(0xC8, raw, crc), frame);
}

TEST(CrsfFrame, PacksElevenBitsLittleEndian) {
    vantor::GENERIC_CRC8 crc(crsf::kCrcPolynomial);
    uint16_t raw[16] = {};
    for (auto& v : raw) v = 1500;
    raw[0] = 2012;  // 1811 = 0x713
    raw[15] = 988;  // 172 = 0x0AC
    crsf::Frame frame = crsf::buildChannelsFrame(0xEE, raw, crc);
    EXPECT_EQ(frame[3], 0x13);
    EXPECT_EQ(frame[4] & 0x07, 0x07);
    EXPECT_EQ(frame[24], static_cast<uint8_t>(172 >> 3));
    EXPECT_EQ(frame[25], crc.calc(&frame[2], 23));
}

// The sender, driven tick by tick with made-up times; the port does not exist, so
// "due" tells what would have been written.
struct SenderTimes {
    RCUart uart{"/nonexistent/tty", 420000, [this] { return now; }};
    double now = 1000.0;
    crsf::Frame frame(uint8_t tag) {
        crsf::Frame f{};
        f[3] = tag;
        return f;
    }
    // Runs 1 ms ticks until `until`: when a frame was due, and which (its tag).
    std::vector<std::pair<double, int>> run(double until) {
        std::vector<std::pair<double, int>> due;
        for (; now < until; now += 1.0)
            if (auto f = uart.tick(now)) due.emplace_back(now, (*f)[3]);
        return due;
    }
};

TEST(RCUartTiming, OneFrameIsRepeatedEvery10msForHalfASecond) {
    SenderTimes t;
    t.uart.tick(t.now);  // the first tick sets the write clock
    t.uart.push(t.frame(1));
    auto due = t.run(t.now + 2000.0);
    ASSERT_GE(due.size(), 49u);
    EXPECT_LE(due.size(), 50u);
    for (std::size_t i = 1; i < due.size(); ++i) EXPECT_GE(due[i].first - due[i - 1].first, 10.0);
    EXPECT_LT(due.back().first, 1000.0 + 500.0);
}

TEST(RCUartTiming, FramesEvery20msAreEachWrittenTwiceWithoutPause) {
    SenderTimes t;
    t.uart.tick(t.now);
    // The pushes fall between two writes, as on a real clock (a push just before a
    // write goes out with that write).
    t.now += 5.0;
    std::vector<std::pair<double, int>> due;
    for (int i = 0; i < 10; ++i) {
        t.uart.push(t.frame(static_cast<uint8_t>(i)));
        auto part = t.run(t.now + 20.0);
        due.insert(due.end(), part.begin(), part.end());
    }
    // Every 10 ms, never a pause; each frame twice, in order (the last one is still
    // being repeated when the pushes stop).
    for (std::size_t i = 1; i < due.size(); ++i) EXPECT_EQ(due[i].first - due[i - 1].first, 10.0);
    std::map<int, int> writes;
    for (const auto& d : due) ++writes[d.second];
    for (int i = 0; i < 9; ++i) EXPECT_EQ(writes[i], 2) << i;
    for (std::size_t i = 1; i < due.size(); ++i) EXPECT_GE(due[i].second, due[i - 1].second);
}

TEST(RCUartTiming, EachWriteCarriesTheNewestFrameAlsoAfterASilence) {
    SenderTimes t;
    t.uart.tick(t.now);
    t.uart.push(t.frame(1));
    auto first = t.run(t.now + 1000.0);  // written, then silent
    ASSERT_FALSE(first.empty());
    t.uart.push(t.frame(2));
    auto second = t.run(t.now + 100.0);
    ASSERT_FALSE(second.empty());
    for (const auto& d : second) EXPECT_EQ(d.second, 2);
    // Two pushes between writes: the newer one goes out first.
    t.uart.push(t.frame(3));
    t.uart.push(t.frame(4));
    auto third = t.run(t.now + 30.0);
    ASSERT_FALSE(third.empty());
    for (const auto& d : third) EXPECT_EQ(d.second, 4);
}

TEST(RCUartTiming, NothingIsDueBeforeTheFirstPush) {
    SenderTimes t;
    EXPECT_TRUE(t.run(t.now + 100.0).empty());
}

}  // namespace
