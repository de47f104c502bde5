#include <gtest/gtest.h>

#include "frames.h"

namespace {

// The standard nine-digit check string, summed with no CRC extra, pins the initial value,
// polynomial and bit order by themselves.
TEST(Checksum, MatchesTheCatalogueCheckValue) {
    const char* check = "123456789";
    EXPECT_EQ(crc_calculate(reinterpret_cast<const uint8_t*>(check), 9), 0x6F91);
}

struct FramingCase {
    const char* name;
    Bytes input;
    std::vector<std::pair<uint32_t, uint8_t>> expected;  // msgid, framing result
};

// at() rather than []: GCC 12 on 32-bit targets sees a bogus -Wstringop-overflow in [] here.
Bytes with_byte(Bytes b, size_t at, uint8_t v) {
    b.at(at) = v;
    return b;
}

TEST(Framing, Table) {
    // Holds neither 0xFD nor 0xFE, so none of it can open a frame.
    const Bytes junk = hex("00 11 55 aa 7f 01");
    // Changes the high checksum byte from a6 to 00, leaving header and payload intact.
    const Bytes bad_crc = with_byte(peer::timestamp, peer::timestamp.size() - 1, 0x00);
    // Byte 2 holds the incompatibility flags, and 0x02 lies outside MAVLINK_IFLAG_MASK. What
    // follows it in the heartbeat contains no start byte value, so the next frame is found whole.
    const Bytes unknown_flag = with_byte(peer::heartbeat, 2, 0x02);
    const FramingCase cases[] = {
        {"two frames in one buffer",
         peer::heartbeat + peer::timestamp,
         {{0, MAVLINK_FRAMING_OK}, {8004, MAVLINK_FRAMING_OK}}},
        {"junk between frames",
         junk + peer::heartbeat + junk + peer::timestamp + junk,
         {{0, MAVLINK_FRAMING_OK}, {8004, MAVLINK_FRAMING_OK}}},
        {"MAVLink 1", peer::statustext_v1, {{253, MAVLINK_FRAMING_OK}}},
        {"signed", peer::signed_list, {{21, MAVLINK_FRAMING_OK}}},
        {"unknown incompatibility flag, next frame kept",
         unknown_flag + peer::timestamp,
         {{8004, MAVLINK_FRAMING_OK}}},
        {"bad checksum delivered",
         bad_crc + peer::heartbeat,
         {{8004, MAVLINK_FRAMING_BAD_CRC}, {0, MAVLINK_FRAMING_OK}}},
        {"start byte cut short by the end", hex("fd 09 00"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Framer f;
        const auto got = f.feed(c.input);
        // Must stop the test on a mismatch, because the loop below indexes expected by the size of
        // got.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].msg.msgid, c.expected[i].first);
            EXPECT_EQ(got[i].result, c.expected[i].second);
        }
    }
}

TEST(Framing, EveryFrameSurvivesAnySplitPoint) {
    for (const Bytes* frame : {&peer::heartbeat, &peer::statustext_v1, &peer::signed_list}) {
        // Both parts are non-empty at every cut, so the first part is always an incomplete frame
        // and must deliver nothing.
        for (size_t cut = 1; cut < frame->size(); ++cut) {
            SCOPED_TRACE(cut);
            Framer f;
            EXPECT_TRUE(f.feed(Bytes(frame->begin(), frame->begin() + cut)).empty());
            const auto got = f.feed(Bytes(frame->begin() + cut, frame->end()));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].result, MAVLINK_FRAMING_OK);
            EXPECT_EQ(serialise(got[0].msg), *frame);
        }
    }
}

TEST(Framing, FieldsOfReceivedFrames) {
    Framer f;
    const auto got = f.feed(peer::statustext_v1 + peer::signed_list);
    ASSERT_EQ(got.size(), 2u);

    const mavlink_message_t& v1 = got[0].msg;
    EXPECT_EQ(v1.magic, MAVLINK_STX_MAVLINK1);
    EXPECT_EQ(v1.seq, 8);
    // The sender kept the full 54-byte payload, zeros included, and len reports it as sent.
    EXPECT_EQ(v1.len, 54);
    mavlink_statustext_t text;
    mavlink_msg_statustext_decode(&v1, &text);
    EXPECT_EQ(text.severity, 6);
    EXPECT_EQ(std::string(text.text, 7), "v1 text");

    const mavlink_message_t& s = got[1].msg;
    EXPECT_EQ(s.incompat_flags, MAVLINK_IFLAG_SIGNED);
    // The payload is 01 bf, and the second byte, 0xbf, is 191.
    EXPECT_EQ(mavlink_msg_param_request_list_get_target_component(&s), 191);
    EXPECT_EQ(
        Bytes(s.signature, s.signature + MAVLINK_SIGNATURE_BLOCK_LEN),
        Bytes(peer::signed_list.end() - MAVLINK_SIGNATURE_BLOCK_LEN, peer::signed_list.end()));
}

TEST(Framing, BadChecksumKeepsTheBytesAsReceived) {
    // Replaces the low checksum byte, e6, so the stored value becomes 0xA65A. The round trip below
    // holds only because the serialiser writes that value back as it is.
    const Bytes bad = with_byte(peer::timestamp, peer::timestamp.size() - 2, 0x5a);
    Framer f;
    const auto got = f.feed(bad);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, MAVLINK_FRAMING_BAD_CRC);
    EXPECT_EQ(mavlink_msg_check_checksum(&got[0].msg), MAVLINK_CHECKSUM_BAD);
    EXPECT_EQ(serialise(got[0].msg), bad);
}

// A shortened payload must not show bytes of the longer frame before it.
TEST(Framing, ShortPayloadReadsZeroPastItsEnd) {
    mavlink_message_t full, shortened;
    // All nine payload bytes are 0xff, so nothing is trimmed and the framer's buffer is left full
    // of non-zero bytes.
    mavlink_msg_timestamp_pack(1, 1, &full, UINT64_MAX, 0xff);
    // The time fills five bytes and the other four are zero, so len drops from 9 to 5. Without the
    // framer's zero fill, the top of the time and the kind would read as ff from the frame before.
    mavlink_msg_timestamp_pack(1, 1, &shortened, 0xAABBCCDDEEull, 0);
    ASSERT_EQ(shortened.len, 5);
    Framer f;
    const auto got = f.feed(serialise(full) + serialise(shortened));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(mavlink_msg_timestamp_get_time_ms(&got[1].msg), 0xAABBCCDDEEull);
    EXPECT_EQ(mavlink_msg_timestamp_get_kind(&got[1].msg), 0);
}

TEST(Relay, UntrimmedFrameEndingInZerosComesBackUnchanged) {
    // PARAM_VALUE with its full 25 bytes, the last ones zero, as a sender that does not trim writes
    // it.
    Bytes frame = hex("fd 19 00 00 2a 01 01 16 00 00");
    // Value 1.0, count 3, index 1, a 16-byte name and a zero type make 25 bytes. The packers here
    // would trim the last five and send 20, so the round trip shows that relaying does not trim.
    const Bytes payload = hex("0000803f 0300 0100 5a454c5f43414d5f5459504500000000 00");
    frame = frame + payload;
    // The sum starts after the start byte; the CRC extra follows, and the result is appended low
    // byte first.
    uint16_t crc = crc_calculate(frame.data() + 1, static_cast<uint16_t>(frame.size() - 1));
    crc_accumulate(MAVLINK_MSG_ID_PARAM_VALUE_CRC, &crc);
    frame = frame + Bytes{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};

    Framer f;
    const auto got = f.feed(frame);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(got[0].msg.len, 25);
    EXPECT_EQ(serialise(got[0].msg), frame);
    EXPECT_FLOAT_EQ(mavlink_msg_param_value_get_param_value(&got[0].msg), 1.0f);
}

TEST(Relay, UnknownIdIsDeliveredAndUnverifiable) {
    Bytes frame =
        hex("fd 03 00 00 01 07 08 39 30 00 01 02 03 44 55");  // id 12345, arbitrary checksum
    Framer f;
    // The framing result is not checked here, since for an unknown id it only says whether the sum
    // matches with an extra of 0.
    const auto got = f.feed(frame);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg.msgid, 12345u);
    EXPECT_EQ(mavlink_msg_check_checksum(&got[0].msg), MAVLINK_CHECKSUM_UNKNOWN);
    EXPECT_EQ(serialise(got[0].msg), frame);
}

// Covers one dialect id and three common ones, in MAVLink 1, MAVLink 2 and signed form.
TEST(ChecksumCheck, VerifiesKnownIdsWithTheirExtras) {
    Framer f;
    for (const auto& d :
         f.feed(peer::heartbeat + peer::timestamp + peer::statustext_v1 + peer::signed_list)) {
        SCOPED_TRACE(d.msg.msgid);
        EXPECT_EQ(mavlink_msg_check_checksum(&d.msg), MAVLINK_CHECKSUM_VERIFIED);
    }
}

TEST(Dialect, TableIsExactlyTheLinkDialect) {
    struct Row {
        uint32_t id;
        uint8_t crc_extra, length;
    };
    // Written out a second time and not read from the table, so an accidental edit to either copy
    // fails the test.
    const Row rows[] = {{8000, 144, 2},  {8001, 78, 129}, {8002, 202, 16}, {8003, 44, 1},
                        {8004, 136, 9},  {8005, 28, 8},   {8006, 102, 1},  {52004, 39, 1},
                        {52020, 18, 16}, {52021, 121, 1}, {52022, 183, 1}, {52023, 132, 26},
                        {52024, 37, 1},  {52025, 223, 8}, {52026, 68, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        const mavlink_msg_entry_t* e = mavlink_get_msg_entry(r.id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->crc_extra, r.crc_extra);
        EXPECT_EQ(e->min_msg_len, r.length);
        EXPECT_EQ(e->max_msg_len, r.length);
        EXPECT_EQ(e->flags, 0);
        EXPECT_EQ(e->target_system_ofs, 0);
        EXPECT_EQ(e->target_component_ofs, 0);
    }
    // 0, 22 and 253 belong to the common table and must not be found in this one. The others sit
    // next to dialect ids, where a search without the equality test would return a neighbour.
    for (uint32_t id : {0u, 22u, 253u, 7999u, 8007u, 52005u, 52027u})
        EXPECT_EQ(mavlink_get_msg_entry(id), nullptr) << id;

    // the packers of the dialect use the table's values
    struct Packed {
        uint32_t id;
        uint8_t crc, len;
    };
    for (const Packed& p :
         {Packed{MAVLINK_MSG_ID_TIMESTAMP, MAVLINK_MSG_ID_TIMESTAMP_CRC,
                 MAVLINK_MSG_ID_TIMESTAMP_LEN},
          Packed{MAVLINK_MSG_ID_BIND, MAVLINK_MSG_ID_BIND_CRC, MAVLINK_MSG_ID_BIND_LEN},
          Packed{MAVLINK_MSG_ID_GS_PING, MAVLINK_MSG_ID_GS_PING_CRC, MAVLINK_MSG_ID_GS_PING_LEN},
          Packed{MAVLINK_MSG_ID_AUTH, MAVLINK_MSG_ID_AUTH_CRC, MAVLINK_MSG_ID_AUTH_LEN},
          Packed{MAVLINK_MSG_ID_AUTH_RESULT, MAVLINK_MSG_ID_AUTH_RESULT_CRC,
                 MAVLINK_MSG_ID_AUTH_RESULT_LEN}}) {
        const mavlink_msg_entry_t* e = mavlink_get_msg_entry(p.id);
        ASSERT_NE(e, nullptr) << p.id;
        EXPECT_EQ(e->crc_extra, p.crc) << p.id;
        EXPECT_EQ(e->max_msg_len, p.len) << p.id;
    }
}

}  // namespace
