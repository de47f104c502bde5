// Message parser and builder against the bytes real clients send.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtsp_msg.h"

namespace {

// Binary mode keeps the CRLF pairs intact. A file that cannot be opened yields an empty string,
// which the caller has to check for.
std::string read_fixture(const std::string& name)
{
    std::ifstream f(std::string(RTSP_FIXTURE_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Parses on construction and frees on destruction. The destructor also runs after a refused or
// incomplete message, so the parser must leave msg fit for freeing on every return. In ret, a
// positive value is the number of bytes consumed, 0 means more bytes are needed and -1 is a
// refusal.
struct Parsed {
    rtsp_msg_s msg;
    int ret;
    Parsed(const std::string& text)
    {
        // The text is copied to a writable buffer that is gone when the constructor ends, so
        // whatever the tests read later must be held by the message itself. The terminator is not
        // counted in the length passed.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        ret = rtsp_msg_parse_from_array(&msg, buf.data(), static_cast<int>(text.size()));
    }
    ~Parsed() { rtsp_msg_free(&msg); }
};

// What one captured session should yield. The channel is compared exactly, but a client_port of 0
// or more only asks for some positive port, because the client picks the number.
struct ClientCase {
    const char* fixture;
    int transport;
    uint32_t flags;
    int client_port;  // -1: none
    int channel;      // -1: none
};

class ClientRequests : public ::testing::TestWithParam<ClientCase> {};

// Every request of a captured session parses, one after another from one buffer, as
// the connection's buffer would hold them.
TEST_P(ClientRequests, WholeSessionParsesInOrder)
{
    const ClientCase& c = GetParam();
    std::string all = read_fixture(c.fixture);
    ASSERT_FALSE(all.empty());
    const rtsp_msg_method_e expected[] = {RTSP_MSG_METHOD_OPTIONS, RTSP_MSG_METHOD_DESCRIBE, RTSP_MSG_METHOD_SETUP, RTSP_MSG_METHOD_PLAY};
    size_t pos = 0;
    for (uint32_t i = 0; i < 4; i++) {
        // The rest of the capture is passed each time, so the parser sees the following requests
        // too and must stop at the end of the first. Its return value moves pos to the next one.
        Parsed p(all.substr(pos));
        ASSERT_GT(p.ret, 0) << "request " << i;
        pos += static_cast<size_t>(p.ret);
        EXPECT_EQ(p.msg.type, RTSP_MSG_TYPE_REQUEST);
        EXPECT_EQ(p.msg.hdrs.request.method, expected[i]);
        EXPECT_EQ(p.msg.hdrs.request.uri.scheme, RTSP_MSG_URI_SCHEME_RTSP);
        EXPECT_STREQ(p.msg.hdrs.request.uri.ipaddr, "127.0.0.1");
        EXPECT_NE(p.msg.hdrs.request.uri.port, 0);
        // A result of 0 from rfind at position 0 is a prefix test, needed because SETUP adds the
        // track to the path.
        EXPECT_EQ(std::string(p.msg.hdrs.request.uri.abspath).rfind("/usb/0", 0), 0u);
        uint32_t cseq = 0;
        ASSERT_EQ(rtsp_msg_get_cseq(&p.msg, &cseq), 0);
        EXPECT_EQ(cseq, i + 1);
        ASSERT_NE(p.msg.user_agent, nullptr);
        if (expected[i] == RTSP_MSG_METHOD_DESCRIBE) {
            uint32_t accept = 0;
            ASSERT_EQ(rtsp_msg_get_accept(&p.msg, &accept), 0);
            // Accept is a mask with one bit per content type, not a type number.
            EXPECT_EQ(accept, 1u << RTSP_MSG_CONTENT_TYPE_SDP);
        }
        if (expected[i] == RTSP_MSG_METHOD_SETUP) {
            EXPECT_STREQ(p.msg.hdrs.request.uri.abspath, "/usb/0/track1");
            ASSERT_NE(p.msg.transport, nullptr);
            EXPECT_EQ(p.msg.transport->type, c.transport);
            EXPECT_EQ(p.msg.transport->flags, c.flags);
            if (c.client_port >= 0) {
                EXPECT_GT(p.msg.transport->client_port, 0);
            }
            if (c.channel >= 0) {
                EXPECT_EQ(p.msg.transport->interleaved, c.channel);
            }
        }
        if (expected[i] == RTSP_MSG_METHOD_PLAY) {
            uint32_t session = 0;
            ASSERT_EQ(rtsp_msg_get_session(&p.msg, &session), 0);
            // Session ids are read as hexadecimal, matching the form the builder writes.
            EXPECT_EQ(session, 0x12345678u);
        }
    }
}

// UDP rows ask for a client port and no channel; TCP rows ask for channel 0 and no port.
INSTANTIATE_TEST_SUITE_P(Fixtures, ClientRequests,
                         ::testing::Values(ClientCase{"ffmpeg_udp.txt", RTSP_MSG_TRANSPORT_RTP_AVP, 0x0A, 1, -1},
                                           ClientCase{"ffmpeg_tcp.txt", RTSP_MSG_TRANSPORT_RTP_AVP_TCP, 0x22, -1, 0},
                                           ClientCase{"gst_udp.txt", RTSP_MSG_TRANSPORT_RTP_AVP, 0x0A, 1, -1},
                                           ClientCase{"gst_tcp.txt", RTSP_MSG_TRANSPORT_RTP_AVP_TCP, 0x22, -1, 0}));

struct FrameCase {
    const char* text;
    int expected;  // -2: the size of the whole text
};

class FrameSize : public ::testing::TestWithParam<FrameCase> {};

// The frame size is the full length of a complete message, 0 while more bytes could complete it,
// and -1 when waiting is pointless.
TEST_P(FrameSize, CountsOrRefuses)
{
    std::string t = GetParam().text;
    int want = GetParam().expected == -2 ? static_cast<int>(t.size()) : GetParam().expected;
    EXPECT_EQ(rtsp_msg_frame_size(t.c_str(), static_cast<int>(t.size())), want) << t;
}

// Ten declared body bytes with five present means wait, and so does a missing blank line. The
// large values sit at integer limits: 4294967296 would wrap to 0 in 32 bits, and 2147483647 would
// overflow an int once the header length is added. A length of 1000 is a valid number but is
// refused at once instead of being waited for. Trailing letters and an empty value do not count as
// numbers.
INSTANTIATE_TEST_SUITE_P(
    HostileLengths, FrameSize,
    ::testing::Values(FrameCase{"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", -2},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\nabc", -2},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\nabcde", 0},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n", -1},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -2147483648\r\n\r\n", -1},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 4294967295\r\n\r\n", -1},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 4294967296\r\n\r\n", -1},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 2147483647\r\n\r\n", -1},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 1000\r\n\r\n", -1},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 12abc\r\n\r\n", -1},
                      FrameCase{"ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: \r\n\r\n", -1},
                      FrameCase{"OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n", 0}));

TEST(FrameSizeLimits, StartLineAndHeaderBlock)
{
    // Without a line end, 200 bytes may still become a start line, but 300 are refused, so a peer
    // cannot make the server buffer forever.
    std::string no_crlf(300, 'A');
    EXPECT_EQ(rtsp_msg_frame_size(no_crlf.c_str(), 300), -1);
    EXPECT_EQ(rtsp_msg_frame_size(no_crlf.c_str(), 200), 0);
    // The start line is complete here, so it is the unfinished header block, 1129 bytes in all
    // with the start line, that gets refused.
    std::string open_headers = "OPTIONS rtsp://h/x RTSP/1.0\r\n" + std::string(1100, 'x');
    EXPECT_EQ(rtsp_msg_frame_size(open_headers.c_str(), static_cast<int>(open_headers.size())), -1);
}

TEST(Parse, PipelinedRequestsComeOneByOne)
{
    std::string two = "OPTIONS rtsp://h/usb/0 RTSP/1.0\r\nCSeq: 7\r\n\r\nDESCRIBE rtsp://h/usb/0 RTSP/1.0\r\nCSeq: 8\r\nAccept: application/sdp\r\n\r\n";
    Parsed first(two);
    ASSERT_GT(first.ret, 0);
    uint32_t cseq = 0;
    rtsp_msg_get_cseq(&first.msg, &cseq);
    EXPECT_EQ(cseq, 7u);
    Parsed second(two.substr(static_cast<size_t>(first.ret)));
    // The second message must use up exactly what the first one left.
    ASSERT_EQ(second.ret, static_cast<int>(two.size()) - first.ret);
    rtsp_msg_get_cseq(&second.msg, &cseq);
    EXPECT_EQ(cseq, 8u);
    EXPECT_EQ(second.msg.hdrs.request.method, RTSP_MSG_METHOD_DESCRIBE);
}

// One start line and the fields expected from it. When ok is false only the text is used, and the
// other values are fillers.
struct LineCase {
    const char* text;
    bool ok;
    int method;
    int scheme;
    const char* host;
    int port;
    const char* path;
};

class StartLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(StartLine, Parses)
{
    const LineCase& c = GetParam();
    // A valid CSeq and the blank line are added, so the start line alone decides the result.
    Parsed p(std::string(c.text) + "\r\nCSeq: 1\r\n\r\n");
    if (!c.ok) {
        EXPECT_EQ(p.ret, -1) << c.text;
        return;
    }
    ASSERT_GT(p.ret, 0) << c.text;
    EXPECT_EQ(p.msg.hdrs.request.method, c.method);
    EXPECT_EQ(p.msg.hdrs.request.uri.scheme, c.scheme);
    EXPECT_STREQ(p.msg.hdrs.request.uri.ipaddr, c.host);
    EXPECT_EQ(p.msg.hdrs.request.uri.port, c.port);
    EXPECT_STREQ(p.msg.hdrs.request.uri.abspath, c.path);
}

// Port 0 means that the URI named none, and a missing path stays empty. The 40-character host is
// cut to 31 characters instead of being refused. Methods match by prefix, so GET_PARAMETERS and
// PLAYER are accepted as methods 9 and 3. A double space, a colon without a port, an unknown
// scheme or method and an HTTP version each refuse the message. The lone asterisk has no scheme
// and is kept as the path.
INSTANTIATE_TEST_SUITE_P(
    Table, StartLine,
    ::testing::Values(LineCase{"OPTIONS rtsp://10.0.0.1:8554/usb/0 RTSP/1.0", true, 0, 0, "10.0.0.1", 8554, "/usb/0"},
                      LineCase{"OPTIONS  rtsp://10.0.0.1:8554/usb/0 RTSP/1.0", false, 0, 0, "", 0, ""},
                      LineCase{"DESCRIBE rtspu://host/x RTSP/1.0", true, 1, 1, "host", 0, "/x"},
                      LineCase{"DESCRIBE rtmp://host/x RTSP/1.0", false, 0, 0, "", 0, ""},
                      LineCase{"DESCRIBE rtsp://host RTSP/1.0", true, 1, 0, "host", 0, ""},
                      LineCase{"DESCRIBE rtsp://aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd/x RTSP/1.0", true, 1, 0,
                               "aaaaaaaaaabbbbbbbbbbccccccccccd", 0, "/x"},
                      LineCase{"GET_PARAMETERS rtsp://h/x RTSP/1.0", true, 9, 0, "h", 0, "/x"},
                      LineCase{"PLAYER rtsp://h/x RTSP/1.0", true, 3, 0, "h", 0, "/x"},
                      LineCase{"FETCH rtsp://h/x RTSP/1.0", false, 0, 0, "", 0, ""},
                      LineCase{"OPTIONS rtsp://h:/x RTSP/1.0", false, 0, 0, "", 0, ""},
                      LineCase{"OPTIONS rtsp://h/x HTTP/1.1", false, 0, 0, "", 0, ""},
                      LineCase{"OPTIONS * RTSP/1.0", true, 0, RTSP_MSG_URI_SCHEME_BUTT, "", 0, "*"}));

TEST(Parse, ResponsesTransportsAndLists)
{
    // The status code counts; the reason phrase may be any text.
    Parsed r("RTSP/1.0 200 Whatever\r\nCSeq: 3\r\n\r\n");
    ASSERT_GT(r.ret, 0);
    EXPECT_EQ(r.msg.type, RTSP_MSG_TYPE_RESPONSE);
    EXPECT_EQ(r.msg.hdrs.response.status_code, 200);

    // Unlike an unknown content type, an unknown transport makes the whole message fail.
    Parsed bad("SETUP rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\nTransport: RAW/UDP;unicast\r\n\r\n");
    EXPECT_EQ(bad.ret, -1);

    Parsed acc("DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\nAccept: application/rtsl, application/sdp\r\n\r\n");
    // The start value 9 is no expected result, so a getter that left it untouched would be
    // noticed.
    uint32_t a = 9;
    ASSERT_EQ(rtsp_msg_get_accept(&acc.msg, &a), 0);
    // Both listed types are known and set bits 0 and 1, giving 3.
    EXPECT_EQ(a, 3u);
    Parsed html("DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\nAccept: text/html\r\n\r\n");
    ASSERT_EQ(rtsp_msg_get_accept(&html.msg, &a), 0);
    // The header is present, so the getter succeeds, but no known type sets a bit.
    EXPECT_EQ(a, 0u);

    // an unknown type is kept for the server to answer, the message still parses
    Parsed ct("ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_EQ(ct.ret, static_cast<int>(strlen("ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi")));
    int type = 0;
    ASSERT_EQ(rtsp_msg_get_content_type(&ct.msg, &type), 0);
    EXPECT_EQ(type, RTSP_MSG_CONTENT_TYPE_BUTT);
    ASSERT_NE(ct.msg.body, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(ct.msg.body), 2), "hi");
}

TEST(Parse, InterleavedFrame)
{
    // A dollar sign, channel 1 and the big-endian length 0x0010 = 16 make a four-byte header, so
    // the frame takes 20 bytes. The explicit count of 4 is needed because the literal contains a
    // zero byte.
    std::string f = std::string("$\x01\x00\x10", 4) + std::string(16, 'z');
    Parsed whole(f);
    EXPECT_EQ(whole.ret, 20);
    EXPECT_EQ(whole.msg.type, RTSP_MSG_TYPE_INTERLEAVED);
    EXPECT_EQ(whole.msg.hdrs.interleaved.channel, 1);
    EXPECT_EQ(whole.msg.hdrs.interleaved.length, 16);
    // One byte short of the frame means wait, not failure.
    Parsed part(f.substr(0, 19));
    EXPECT_EQ(part.ret, 0);
}

// Turns a build failure into a marker text, so that it shows up in the string comparison.
std::string build(const rtsp_msg_s& m)
{
    char buf[1024] = {0};
    int n = rtsp_msg_build_to_array(&m, buf, sizeof buf);
    return n < 0 ? std::string("<fail>") : std::string(buf, static_cast<size_t>(n));
}

TEST(Build, ResponsesAndRequests)
{
    rtsp_msg_s m;
    rtsp_msg_init(&m);
    // 299 has no phrase of its own and gets the fallback text seen below.
    rtsp_msg_set_response(&m, 299);
    rtsp_msg_set_cseq(&m, 5);
    // Each method is the bit at its own number, and the list comes out in that order.
    rtsp_msg_set_public(&m, 1u << RTSP_MSG_METHOD_OPTIONS | 1u << RTSP_MSG_METHOD_DESCRIBE | 1u << RTSP_MSG_METHOD_SETUP);
    rtsp_msg_set_transport_udp(&m, 0x22345678, 5000, 49152);
    rtsp_msg_set_session(&m, 0x12345678);
    // The builder fixes the header order: Session and Transport come before Public although they
    // were set after it. Each port is written as a pair with the next number, 5000 giving
    // 5000-5001.
    EXPECT_EQ(build(m),
              "RTSP/1.0 299 Option not support\r\nCSeq: 5\r\nSession: 12345678\r\n"
              "Transport: RTP/AVP;ssrc=22345678;unicast;client_port=5000-5001;server_port=49152-49153\r\n"
              "Public: OPTIONS, DESCRIBE, SETUP\r\n\r\n");
    rtsp_msg_free(&m);

    // The message is reused without a new rtsp_msg_init, so rtsp_msg_free has to leave it ready
    // for another set of headers.
    rtsp_msg_set_request(&m, RTSP_MSG_METHOD_SETUP, "10.0.0.1", "/usb/0/track1");
    rtsp_msg_set_cseq(&m, 1);
    rtsp_msg_set_transport_tcp(&m, 0xABCDEF01, 2);
    EXPECT_EQ(build(m), "SETUP rtsp://10.0.0.1/usb/0/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;ssrc=ABCDEF01;interleaved=2-3\r\n\r\n");
    rtsp_msg_free(&m);

    rtsp_msg_set_response(&m, 200);
    // A null time is accepted and still has to give a full date.
    rtsp_msg_set_date(&m, nullptr);
    char date[32];
    ASSERT_EQ(rtsp_msg_get_date(&m, date, sizeof date), 0);
    EXPECT_EQ(strlen(date), 24u);  // ctime's form without its line feed
    rtsp_msg_free(&m);
}

TEST(Build, BodyIsCutToTheRoom)
{
    rtsp_msg_s m;
    rtsp_msg_init(&m);
    rtsp_msg_set_response(&m, 200);
    std::string body(2000, 'b');
    rtsp_msg_set_content_length(&m, static_cast<int>(body.size()));
    // The body is a separate allocation handed to the message, which is why the test releases only
    // the message.
    m.body = rtsp_mem_dup(body.data(), static_cast<int>(body.size()));
    char buf[256];
    // The 2000-byte body cannot fit in 256 bytes. The builder must shorten it and report a length
    // below the buffer size, not fail.
    int n = rtsp_msg_build_to_array(&m, buf, sizeof buf);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 256);
    rtsp_msg_free(&m);
}

}  // namespace
