/*
 * Checks what the MAVLink pack functions produce: trimmed payload length, header flags, checksum
 * and per-channel sequence number. In the main table test a packed message is serialised, fed to a
 * Framer and serialised again, and the two frames must match. Other tests read fields back through
 * getters and decode, pack from several threads at once, and parse a frame built through a C
 * function.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "frames.h"

extern "C" uint16_t c_interface_pack_heartbeat(uint8_t* buf);

namespace {

// len is the payload length expected after trimming, not the full size of the message's fields.
struct TrimCase {
    const char* name;
    mavlink_message_t msg;
    uint8_t len;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture; returning by value lets
// the table own its messages.
mavlink_message_t packed(uint16_t (*pack)(mavlink_message_t*)) {
    mavlink_message_t m;
    pack(&m);
    return m;
}

TEST(Packing, TrailingZerosAreTrimmedKeepingOneByte) {
    const TrimCase cases[] = {
        {"AUTH, top bytes of firmware zero", packed([](mavlink_message_t* m) {
             // The 64-bit value fills eight bytes and 0x00010604 goes out little-endian as 04 06
             // 01 00; only the last zero is trimmed, so 8 + 3 = 11.
             return mavlink_msg_auth_pack(1, 191, m, 860000000000001ull, 0x00010604);
         }),
         11},
        {"BIND all zero",
         packed([](mavlink_message_t* m) { return mavlink_msg_bind_pack(1, 191, m, 0); }), 1},
        {"HEARTBEAT ends in mavlink_version", packed([](mavlink_message_t* m) {
             return mavlink_msg_heartbeat_pack(1, 191, m, 18, 8, 0, 0, 4);
         }),
         9},
        {"STATUSTEXT short text", packed([](mavlink_message_t* m) {
             // One severity byte and three letters make 4; the unused text and the two zero fields
             // behind it are trimmed.
             return mavlink_msg_statustext_pack(1, 191, m, 6, "abc", 0, 0);
         }),
         4},
        {"RC override, ten channels: the high byte of chan10 (10) goes too",
         packed([](mavlink_message_t* m) {
             // Channels 1 to 8 take 16 bytes, the target ids 2 and chan9 2; chan10 is 0A 00 and
             // keeps one byte, giving 21.
             return mavlink_msg_rc_channels_override_pack(255, 190, m, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8,
                                                          9, 10, 0, 0, 0, 0, 0, 0, 0, 0);
         }),
         21},
        {"PARAM_VALUE ends in param_type", packed([](mavlink_message_t* m) {
             return mavlink_msg_param_value_pack(1, 191, m, "ZEL_DOMAIN", 0.0f, 1, 0, 1);
         }),
         25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.msg.len, c.len);
        EXPECT_EQ(c.msg.magic, MAVLINK_STX);
        EXPECT_EQ(c.msg.incompat_flags, 0);
        EXPECT_EQ(c.msg.compat_flags, 0);
        EXPECT_EQ(mavlink_msg_check_checksum(&c.msg), MAVLINK_CHECKSUM_VERIFIED);
        const Bytes frame = serialise(c.msg);
        EXPECT_EQ(frame.size(), MAVLINK_NUM_NON_PAYLOAD_BYTES + c.len);
        // what we send frames back to the same message
        Framer f;
        const auto got = f.feed(frame);
        // Stops the test here on a wrong count, since got[0] is read next.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].result, MAVLINK_FRAMING_OK);
        EXPECT_EQ(serialise(got[0].msg), frame);
    }
}

TEST(Packing, FullTextFieldHasNoTerminatingZero) {
    const std::string text(50, 'x');
    mavlink_message_t m;
    mavlink_msg_statustext_pack(1, 191, &m, 6, text.c_str(), 0, 0);
    EXPECT_EQ(m.len, 51);
    char field[50];
    mavlink_msg_statustext_get_text(&m, field);
    EXPECT_EQ(std::string(field, 50), text);
}

// Each channel counts 0..255 and wraps; concurrent packers never share a number.
TEST(Packing, ChannelSequenceIsAtomicAndWraps) {
    constexpr int kThreads = 4, kEach = 1024;
    // Sized before the threads start, so each thread appends to its own inner vector without a
    // lock.
    std::vector<std::vector<uint8_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            mavlink_message_t m;
            for (int i = 0; i < kEach; ++i) {
                mavlink_msg_bind_pack_chan(1, 191, MAVLINK_COMM_2, &m, 0);
                seen[t].push_back(m.seq);
            }
        });
    for (auto& th : threads) th.join();
    std::map<uint8_t, int> count;
    for (const auto& s : seen)
        for (uint8_t v : s) ++count[v];
    ASSERT_EQ(count.size(), 256u);
    // 4 * 1024 numbers over 256 values is 16 each; a lost or doubled increment would upset the
    // even count.
    for (const auto& [seq, n] : count) EXPECT_EQ(n, kThreads * kEach / 256) << int(seq);

    mavlink_message_t m;
    mavlink_msg_bind_pack_chan(1, 191, MAVLINK_COMM_3, &m, 0);
    const uint8_t first = m.seq;
    for (int i = 1; i <= 256; ++i) {
        mavlink_msg_bind_pack_chan(1, 191, MAVLINK_COMM_3, &m, 0);
        // The cast wraps the expectation like the counter: with first = 250, i = 6 expects 0.
        EXPECT_EQ(m.seq, static_cast<uint8_t>(first + i));
    }
}

TEST(Packing, DecodeZeroFillsAShortenedRecord) {
    mavlink_message_t m;
    mavlink_msg_rc_channels_override_pack(255, 190, &m, 1, 1, 1500, 1500, 1500, 1500, 1500, 1500,
                                          1500, 1500, 1500, 1500, 0, 0, 0, 0, 0, 0, 0, 0);
    mavlink_rc_channels_override_t rc;
    // Filling with 0xff first proves that the zeros checked below are written by decode.
    memset(&rc, 0xff, sizeof rc);
    mavlink_msg_rc_channels_override_decode(&m, &rc);
    EXPECT_EQ(rc.target_system, 1);
    EXPECT_EQ(rc.target_component, 1);
    EXPECT_EQ(rc.chan1_raw, 1500);
    EXPECT_EQ(rc.chan10_raw, 1500);
    EXPECT_EQ(rc.chan11_raw, 0);
    EXPECT_EQ(rc.chan18_raw, 0);
}

TEST(Packing, UsableFromC) {
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    // The pack call finishes before the constructor copies the range, so buf is filled by then.
    const Bytes frame(buf, buf + c_interface_pack_heartbeat(buf));
    Framer f;
    const auto got = f.feed(frame);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(got[0].msg.seq, 7);
    EXPECT_EQ(mavlink_msg_heartbeat_get_type(&got[0].msg), MAV_TYPE_ONBOARD_CONTROLLER);
    EXPECT_EQ(mavlink_msg_heartbeat_get_mavlink_version(&got[0].msg), MAVLINK_VERSION);
}

}  // namespace
