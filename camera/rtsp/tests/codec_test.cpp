// Packet ring, start codes, base64 and the RTP packetizers at their boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_queue.h"
#include "utils.h"

namespace {

// Walks a ring of four slots, which holds at most three packets, through empty, full and wrapped
// states. The expected numbers depend on every earlier push and pop, so the order of the calls
// matters.
TEST(StreamQueue, FullEmptyAndWrap)
{
    stream_queue* q = streamq_alloc(16, 4);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(streamq_pop(q), -1);
    EXPECT_GE(streamq_push(q), 0);
    EXPECT_GE(streamq_push(q), 0);
    EXPECT_GE(streamq_push(q), 0);
    // Head is 0 and tail is 3, so the next tail would be 0 and meet the head.
    EXPECT_EQ(streamq_push(q), -1);
    // Pop returns the new head, not the index it released.
    EXPECT_EQ(streamq_pop(q), 1);
    EXPECT_EQ(streamq_push(q), 0);  // tail wraps to 0
    EXPECT_EQ(streamq_pop(q), 2);
    EXPECT_EQ(streamq_pop(q), 3);
    EXPECT_EQ(streamq_push(q), 1);  // head 3, tail 1
    const int in_use[] = {1, 0, 0, 1};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(streamq_in_use(q, i), in_use[i]) << i;
    // An index outside the ring simply counts as not in use, while asking for its slot is an
    // error.
    EXPECT_EQ(streamq_in_use(q, 4), 0);
    EXPECT_EQ(streamq_slot(q, 4, nullptr, nullptr), -1);
    streamq_free(q);
    EXPECT_EQ(streamq_alloc(0, 4), nullptr);
    EXPECT_EQ(streamq_alloc(16, -1), nullptr);
}

TEST(NalUnits, StartCodes)
{
    // A four-byte start code is followed by a three-byte one. The reported length includes the
    // start code: 4 + 2 = 6 for the first unit and 3 + 2 = 5 for the second.
    const uint8_t two[] = {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41, 0xBB};
    int len = 0;
    const uint8_t* n = rtsp_find_nal_unit(two, sizeof two, &len);
    ASSERT_EQ(n, two);
    EXPECT_EQ(len, 6);
    n = rtsp_find_nal_unit(two + 6, sizeof two - 6, &len);
    ASSERT_EQ(n, two + 6);
    EXPECT_EQ(len, 5);
    // A start code with nothing behind it does not count as a unit.
    const uint8_t alone[] = {0, 0, 1};
    EXPECT_EQ(rtsp_find_nal_unit(alone, sizeof alone, &len), nullptr);
    const uint8_t none[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(rtsp_find_nal_unit(none, sizeof none, &len), nullptr);
}

TEST(ParameterSets, FilledOnceAndNeverCut)
{
    // The stored lengths leave out the start code: 67 01 02 03 gives 4 and 68 09 09 gives 3.
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 9, 9, 0, 0, 1, 0x65, 7, 7, 7};
    codec_data_h264 cd{};
    EXPECT_EQ(rtsp_codec_data_parse_from_frame_h264(f.data(), static_cast<int>(f.size()), &cd), 1);
    EXPECT_EQ(cd.sps_len, 4u);
    EXPECT_EQ(cd.pps_len, 3u);
    // Both sets are already filled, so the same frame brings nothing new and the result is 0.
    EXPECT_EQ(rtsp_codec_data_parse_from_frame_h264(f.data(), static_cast<int>(f.size()), &cd), 0);

    // An 81-byte SPS must be left out whole, since a truncated one would give the client a broken
    // parameter set.
    std::vector<uint8_t> big = {0, 0, 0, 1, 0x67};
    big.insert(big.end(), 80, 0x11);
    codec_data_h264 cd2{};
    EXPECT_EQ(rtsp_codec_data_parse_from_frame_h264(big.data(), static_cast<int>(big.size()), &cd2), 0);
    EXPECT_EQ(cd2.sps_len, 0u);  // not advertised cut

    // H.265 keeps the unit type in bits 1 to 6 of the first byte: 0x40, 0x42 and 0x44 give 32, 33
    // and 34, which are VPS, SPS and PPS.
    std::vector<uint8_t> h = {0, 0, 0, 1, 0x40, 1, 5, 0, 0, 0, 1, 0x42, 1, 6, 6, 0, 0, 0, 1, 0x44, 1, 7};
    codec_data_h265 c5{};
    EXPECT_EQ(rtsp_codec_data_parse_from_frame_h265(h.data(), static_cast<int>(h.size()), &c5), 1);
    EXPECT_EQ(c5.vps_len, 3u);
    EXPECT_EQ(c5.sps_len, 4u);
    EXPECT_EQ(c5.pps_len, 3u);
}

TEST(Base64, RoomAndPadding)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (auto& c : cases) {
        char out[32];
        int len = static_cast<int>(strlen(c.in));
        ASSERT_NE(rtsp_base64_encode(out, sizeof out, reinterpret_cast<const uint8_t*>(c.in), len), nullptr);
        EXPECT_STREQ(out, c.out);
    }
    // Six bytes encode to eight characters plus the terminator, so eight bytes of room fail and
    // nine are just enough.
    char exact[8];
    const uint8_t six[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(rtsp_base64_encode(exact, 8, six, 6), nullptr);
    char room[9];
    EXPECT_NE(rtsp_base64_encode(room, 9, six, 6), nullptr);
}

// Output buffers in the form the packetizers take: a pointer list closed by a null entry, and
// sizes that carry the room in and the packet length out. The pointers refer to this object's own
// buffers, so a copy would still point into the original.
struct Packets {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<uint8_t*> ptrs;
    std::vector<int> sizes;
    explicit Packets(int n, int room = 1456) : bufs(static_cast<size_t>(n), std::vector<uint8_t>(static_cast<size_t>(room)))
    {
        for (auto& b : bufs)
            ptrs.push_back(b.data());
        ptrs.push_back(nullptr);
        sizes.assign(static_cast<size_t>(n) + 1, room);
    }
};

// Builds a unit of len bytes behind a four-byte start code. Neighbouring filler bytes differ by 7,
// so no start code arises by accident and misplaced fragments show up in the comparison.
std::vector<uint8_t> nal(size_t len, uint8_t h0, uint8_t h1 = 0x01)
{
    std::vector<uint8_t> v = {0, 0, 0, 1, h0, h1};
    for (size_t i = 2; i < len; i++)
        v.push_back(static_cast<uint8_t>(i * 7));
    v.resize(len + 4);
    return v;
}

// One table row. The length leaves out the start code, while the packet sizes include the RTP
// header.
struct FragCase {
    int codec;  // 264 or 265
    size_t len;
    int packets;
    std::vector<int> sizes;
};

class Fragmentation : public ::testing::TestWithParam<FragCase> {};

// Sizes at the single-packet and fragment boundaries, headers, and that the payloads
// put back together give the NAL unit.
TEST_P(Fragmentation, Boundaries)
{
    const FragCase& c = GetParam();
    auto unit = nal(c.len, c.codec == 264 ? 0x65 : 0x26);
    Packets p(8);
    rtp_enc_state st{96, 100, 0x11223344, 90000};
    int n = c.codec == 264 ? rtp_enc_h264(&st, unit.data(), static_cast<int>(unit.size()), 1000000, p.ptrs.data(), p.sizes.data())
                           : rtp_enc_h265(&st, unit.data(), static_cast<int>(unit.size()), 1000000, p.ptrs.data(), p.sizes.data());
    ASSERT_EQ(n, c.packets);
    EXPECT_EQ(st.seq, 100 + n);
    std::vector<uint8_t> rebuilt;
    for (int i = 0; i < n; i++) {
        const uint8_t* pkt = p.ptrs[static_cast<size_t>(i)];
        EXPECT_EQ(p.sizes[static_cast<size_t>(i)], c.sizes[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(pkt[0], 0x80);
        EXPECT_EQ((pkt[1] & 0x80) != 0, i == n - 1) << "marker only on the last packet";
        EXPECT_EQ(pkt[1] & 0x7F, 96);
        EXPECT_EQ((pkt[2] << 8 | pkt[3]), 100 + i);
        uint32_t ts = static_cast<uint32_t>(pkt[4]) << 24 | pkt[5] << 16 | pkt[6] << 8 | pkt[7];
        // 1,000,000 us at 90000 Hz is 90000 ticks, shared by all packets of the unit.
        EXPECT_EQ(ts, 90000u);
        int size = p.sizes[static_cast<size_t>(i)];
        if (n == 1) {
            rebuilt.assign(pkt + 12, pkt + size);
        } else if (c.codec == 264) {
            EXPECT_EQ(pkt[12], (0x65 & 0xE0) | 28);
            // For type 5 the FU header is 0x85 on the first fragment, 0x05 in the middle and 0x45
            // on the last.
            uint8_t fu = static_cast<uint8_t>((0x65 & 0x1F) | (i == 0 ? 0x80 : 0) | (i == n - 1 ? 0x40 : 0));
            EXPECT_EQ(pkt[13], fu);
            // The NAL header byte is not sent in fragments; it is put together from the top three
            // bits of one byte and the type in the next: 0x60 | 0x05 = 0x65.
            if (i == 0)
                rebuilt.push_back(static_cast<uint8_t>((pkt[12] & 0xE0) | (pkt[13] & 0x1F)));
            rebuilt.insert(rebuilt.end(), pkt + 14, pkt + size);
        } else {
            // Type 49 marks an H.265 fragment, and 49 << 1 is 0x62. The real type, 19 from 0x26,
            // moves to the FU header, giving 0x93, 0x13 or 0x53.
            EXPECT_EQ(pkt[12], 0x62);
            EXPECT_EQ(pkt[13], 0x01);
            EXPECT_EQ(pkt[14], i == 0 ? 0x93 : i == n - 1 ? 0x53 : 0x13);
            if (i == 0) {
                rebuilt.push_back(0x26);
                rebuilt.push_back(0x01);
            }
            rebuilt.insert(rebuilt.end(), pkt + 15, pkt + size);
        }
    }
    EXPECT_EQ(rebuilt, std::vector<uint8_t>(unit.begin() + 4, unit.end()));
}

INSTANTIATE_TEST_SUITE_P(Table, Fragmentation,
                         ::testing::Values(FragCase{264, 1444, 1, {1456}}, FragCase{264, 1445, 2, {1456, 16}},
                                           FragCase{264, 1443 + 1442, 2, {1456, 1456}}, FragCase{264, 1443 + 1442 + 1, 3, {1456, 1456, 15}},
                                           FragCase{265, 1444, 1, {1456}}, FragCase{265, 1445, 2, {1456, 17}},
                                           FragCase{265, 2 + 1441 + 1441, 2, {1456, 1456}}, FragCase{265, 2 + 1441 + 1441 + 1, 3, {1456, 1456, 16}}));

TEST(Packetizer, RefusesAndStopsAtTheList)
{
    Packets p(1);
    rtp_enc_state st{96, 0, 0, 90000};
    EXPECT_EQ(rtp_enc_h264(nullptr, p.bufs[0].data(), 10, 0, p.ptrs.data(), p.sizes.data()), -1);
    EXPECT_EQ(rtp_enc_h264(&st, p.bufs[0].data(), 0, 0, p.ptrs.data(), p.sizes.data()), -1);
    auto unit = nal(5000, 0x65);
    // The unit would need four packets, but the list ends after one buffer, so the count returned
    // is what fitted.
    EXPECT_EQ(rtp_enc_h264(&st, unit.data(), static_cast<int>(unit.size()), 0, p.ptrs.data(), p.sizes.data()), 1);
}

TEST(Sdp, ParameterSetsOnlyWhenKnown)
{
    char out[512];
    codec_data_h264 cd{};
    rtsp_sdp_video_h264(96, 90000, &cd, out, sizeof out);
    EXPECT_STREQ(out, "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n");
    // One byte and two bytes give Zg== and b28=, so the padding of both sets is checked in the
    // attribute.
    cd.sps[0] = 'f';
    cd.sps_len = 1;
    cd.pps[0] = 'o';
    cd.pps[1] = 'o';
    cd.pps_len = 2;
    rtsp_sdp_video_h264(96, 90000, &cd, out, sizeof out);
    EXPECT_NE(std::string(out).find("a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Zg==,b28=\r\n"), std::string::npos);
    codec_data_h265 c5{};
    int n = rtsp_sdp_video_h265(96, 90000, &c5, out, sizeof out);
    // Without parameter sets H.265 gets no fmtp line at all. Building the string from n also
    // checks that the returned length matches the text.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H265/90000\r\n");
}

}  // namespace
