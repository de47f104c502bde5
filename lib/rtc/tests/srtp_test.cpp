#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "rtc/common.hpp"
#include "srtpsession.hpp"

namespace {

rtc::binary rtp(uint16_t seq) {
    rtc::binary packet(112, std::byte{0x33});
    packet[0] = std::byte{0x80};
    packet[1] = std::byte{96};
    packet[2] = std::byte(seq >> 8);
    packet[3] = std::byte(seq & 0xFF);
    packet[11] = std::byte{42};
    return packet;
}

// A sender whose numbering goes back (a source that restarted) has its packets
// refused; that is logged, once a second at most, never silently.
TEST(SrtpSession, ARefusedProtectIsLoggedAtMostOnceASecond) {
    std::mutex mutex;
    std::vector<std::string> lines;
    rtc::InitLogger(rtc::LogLevel::Warning, [&](rtc::LogLevel, std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(text));
    });
    uint8_t key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(i);
    rtc::impl::SrtpSession srtp(key, key);
    for (uint16_t seq = 5000; seq < 5100; ++seq) {
        rtc::binary packet = rtp(seq);
        ASSERT_TRUE(srtp.protect(packet));
    }
    int refused = 0;
    for (uint16_t seq = 10; seq < 200; ++seq) {
        rtc::binary packet = rtp(seq);
        if (!srtp.protect(packet)) ++refused;
        EXPECT_EQ(packet.size(), 112u);  // left as it was
    }
    rtc::InitLogger(rtc::LogLevel::None);
    EXPECT_EQ(refused, 190);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("SRTP protect refused 1 packet(s), last RTP sequence 10", 0), 0u) << lines[0];
}

}  // namespace
