/*
 * Checks what sdptransform::parse turns SDP text into, comparing the resulting JSON with literal
 * expectations. Two tests take their text from a real ffmpeg run: they bind UDP sockets first, put
 * the ports into the command line, let ffmpeg write an SDP file into a temporary directory and
 * parse that. They need ffmpeg with libx264 and, for the second, libopus, plus the timeout
 * command. The other tests use fixed strings, covering line endings, attribute shapes, session
 * against media level, and malformed input.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sdptransform/sdptransform.hpp"

using nlohmann::json;

namespace {

// A UDP socket on a free loopback port, so ffmpeg's packets land somewhere.
class UdpSink {
public:
    // Port 0 from the zeroed address asks the kernel for a free port, and getsockname then tells
    // which one it chose. When bind fails the constructor returns early and port() stays 0, which
    // the tests assert against before running ffmpeg.
    explicit UdpSink(const char* ip) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &addr.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~UdpSink() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/sdptransform-test-XXXXXX";
        m_path = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs ffmpeg with the given output arguments and returns the SDP text it wrote.
std::string ffmpegSdp(const TempDir& dir, const std::string& outputs) {
    const std::string sdp = dir.path() + "/camera.sdp";
    // The time limit keeps a stuck ffmpeg from hanging the test run, and -nostdin keeps it from
    // reading the terminal. Both output streams go to ffmpeg.log, which the check below prints on
    // failure.
    const std::string cmd = "timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y " + outputs +
                            " -sdp_file '" + sdp + "' >'" + dir.path() + "/ffmpeg.log' 2>&1";
    // EXPECT rather than ASSERT, because the fatal gtest macros return without a value and so do
    // not compile in a function that returns a string.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(dir.path() + "/ffmpeg.log");
    return readFile(sdp);
}

}  // namespace

TEST(SdpTransformFfmpeg, OneOutputHasWhatTheStreamerReads) {
    TempDir dir;
    UdpSink sink("127.0.0.1");
    ASSERT_NE(sink.port(), 0);
    const std::string text = ffmpegSdp(
        dir, "-re -f lavfi -i testsrc=size=320x240:rate=30 -t 1 -c:v libx264 -f rtp rtp://127.0.0.1:" +
                 std::to_string(sink.port()));
    ASSERT_FALSE(text.empty());
    const json sdp = sdptransform::parse(text);

    EXPECT_EQ(sdp["version"], 0);
    EXPECT_EQ(sdp["origin"], json({{"username", "-"}, {"sessionId", 0}, {"sessionVersion", 0},
                                   {"netType", "IN"}, {"ipVer", 4}, {"address", "127.0.0.1"}}));
    EXPECT_EQ(sdp["name"], "No Name");
    EXPECT_EQ(sdp["connection"], json({{"version", 4}, {"ip", "127.0.0.1"}}));
    EXPECT_EQ(sdp["timing"], json({{"start", 0}, {"stop", 0}}));
    ASSERT_EQ(sdp["invalid"].size(), 1u);  // ffmpeg's "a=tool:" line
    EXPECT_EQ(sdp["invalid"][0]["value"].get<std::string>().rfind("tool:", 0), 0u);

    ASSERT_TRUE(sdp["media"].is_array());
    ASSERT_EQ(sdp["media"].size(), 1u);
    const json& video = sdp["media"][0];
    EXPECT_EQ(video["type"], "video");
    ASSERT_TRUE(video["port"].is_number_unsigned());
    EXPECT_EQ(video["port"].get<uint16_t>(), sink.port());
    EXPECT_EQ(video["protocol"], "RTP/AVP");
    EXPECT_EQ(video["payloads"], "96");
    ASSERT_EQ(video["rtp"].size(), 1u);
    EXPECT_EQ(video["rtp"][0], json({{"payload", 96}, {"codec", "H264"}, {"rate", 90000}}));
    ASSERT_EQ(video["fmtp"].size(), 1u);
    EXPECT_EQ(video["fmtp"][0]["payload"], 96);
    EXPECT_NE(video["fmtp"][0]["config"].get<std::string>().find("packetization-mode=1"),
              std::string::npos);
    EXPECT_FALSE(video.contains("connection"));
}

TEST(SdpTransformFfmpeg, TwoOutputsCarryMediaLevelConnections) {
    TempDir dir;
    UdpSink videoSink("127.0.0.1");
    // A second loopback address makes the two destinations differ, so a swapped or shared
    // connection would show up; Linux accepts any 127.x.x.x address without setup.
    UdpSink audioSink("127.0.0.2");
    ASSERT_NE(videoSink.port(), 0);
    ASSERT_NE(audioSink.port(), 0);
    const std::string text = ffmpegSdp(
        dir, "-f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine"
             " -map 0:v -c:v libx264 -t 1 -f rtp rtp://127.0.0.1:" + std::to_string(videoSink.port()) +
             " -map 1:a -c:a libopus -t 1 -f rtp rtp://127.0.0.2:" + std::to_string(audioSink.port()));
    const json sdp = sdptransform::parse(text);

    EXPECT_FALSE(sdp.contains("connection")) << text;
    ASSERT_EQ(sdp["media"].size(), 2u);
    const json& video = sdp["media"][0];
    const json& audio = sdp["media"][1];
    EXPECT_EQ(video["type"], "video");
    EXPECT_EQ(video["port"], videoSink.port());
    EXPECT_EQ(video["connection"], json({{"version", 4}, {"ip", "127.0.0.1"}}));
    EXPECT_EQ(video["rtp"][0], json({{"payload", 96}, {"codec", "H264"}, {"rate", 90000}}));
    EXPECT_EQ(audio["type"], "audio");
    EXPECT_EQ(audio["port"], audioSink.port());
    EXPECT_EQ(audio["connection"], json({{"version", 4}, {"ip", "127.0.0.2"}}));
    // "encoding" holds the channel count from the third part of the rtpmap, opus/48000/2; Opus
    // over RTP is always announced with 2 channels, even for the mono sine source.
    EXPECT_EQ(audio["rtp"][0],
              json({{"payload", 97}, {"codec", "opus"}, {"rate", 48000}, {"encoding", 2}}));
    EXPECT_EQ(audio["bandwidth"], json::parse(R"([{"type":"AS","limit":64}])"));
}

TEST(SdpTransform, LineEndsDoNotChangeTheResult) {
    const std::string lines[] = {"v=0", "o=- 123 2 IN IP4 10.0.0.1", "s=-", "t=0 0",
                                 "m=video 5004 RTP/AVP 96", "a=rtpmap:96 H264/90000", "a=sendonly"};
    // Puts sep between lines and, when trailing is true, after the last one too: ("\n", false)
    // ends in "a=sendonly" with no line end.
    auto join = [&](const std::string& sep, bool trailing) {
        std::string out;
        for (std::size_t i = 0; i < std::size(lines); ++i)
            out += lines[i] + ((i + 1 < std::size(lines) || trailing) ? sep : "");
        return out;
    };
    const json expected = sdptransform::parse(join("\r\n", true));
    // These two checks pin the baseline to real content, since otherwise variants that all parsed
    // to nothing would still compare equal.
    EXPECT_EQ(expected["media"][0]["direction"], "sendonly");
    EXPECT_EQ(expected["origin"]["sessionId"], 123);
    // Besides LF and CRLF, the variants put a space before each CRLF or an empty line after each
    // line; neither may alter the result.
    for (const std::string& variant : {join("\n", true), join("\n", false), join("\r\n", false),
                                       join(" \r\n", true), join("\n\n", true)})
        EXPECT_EQ(sdptransform::parse(variant), expected) << variant;
}

TEST(SdpTransform, AttributeLinesTakeTheirShape) {
    // One input line and the value expected under key in its media section, written as JSON text
    // so that arrays, objects, strings and numbers stay distinct.
    struct Case {
        const char* line;
        const char* key;
        const char* json;  // the value in the media section
    };
    // Attributes that may repeat give arrays even for one line, as in rtp or candidates. Types
    // matter: payload 96 is a number but the wildcard "*" a string, and mid 0 and foundation 1
    // stay strings. Lines that match no known form land in "invalid" without their prefix, so
    // "c=IN IP4" becomes {"value":"IN IP4"}.
    const Case cases[] = {
        {"a=rtpmap:111 opus/48000/2", "rtp", R"([{"payload":111,"codec":"opus","rate":48000,"encoding":2}])"},
        {"a=rtpmap:96 VP8/90000", "rtp", R"([{"payload":96,"codec":"VP8","rate":90000}])"},
        {"a=fmtp:111 minptime=10;useinbandfec=1", "fmtp", R"([{"payload":111,"config":"minptime=10;useinbandfec=1"}])"},
        {"a=rtcp-fb:96 nack pli", "rtcpFb", R"([{"payload":96,"type":"nack","subtype":"pli"}])"},
        {"a=rtcp-fb:* nack", "rtcpFb", R"([{"payload":"*","type":"nack"}])"},
        {"a=rtcp:9 IN IP4 0.0.0.0", "rtcp", R"({"port":9,"netType":"IN","ipVer":4,"address":"0.0.0.0"})"},
        {"a=rtcp:5005", "rtcp", R"({"port":5005})"},
        {"a=mid:video", "mid", R"("video")"},
        {"a=mid:0", "mid", R"("0")"},
        {"a=recvonly", "direction", R"("recvonly")"},
        {"a=setup:actpass", "setup", R"("actpass")"},
        {"a=rtcp-mux", "rtcpMux", R"("rtcp-mux")"},
        {"a=ice-ufrag:F7gI", "iceUfrag", R"("F7gI")"},
        {"a=fingerprint:sha-256 AB:CD:EF", "fingerprint", R"({"type":"sha-256","hash":"AB:CD:EF"})"},
        {"a=ssrc:42 cname:video", "ssrcs", R"([{"id":42,"attribute":"cname","value":"video"}])"},
        {"a=ssrc:42 msid:stream track", "ssrcs", R"([{"id":42,"attribute":"msid","value":"stream track"}])"},
        {"a=msid:stream track", "msid", R"({"id":"stream","appdata":"track"})"},
        {"a=sctp-port:5000", "sctpPort", "5000"},
        {"a=max-message-size:262144", "maxMessageSize", "262144"},
        {"a=extmap:3/sendonly urn:x:y", "ext", R"([{"value":3,"direction":"sendonly","uri":"urn:x:y"}])"},
        {"a=framerate:29.97", "framerate", "29.97"},
        {"a=candidate:1 1 UDP 2122252543 192.168.1.2 54321 typ host generation 0", "candidates",
         R"([{"foundation":"1","component":1,"transport":"UDP","priority":2122252543,"ip":"192.168.1.2","port":54321,"type":"host","generation":0}])"},
        {"a=candidate:2 1 udp 1686052607 1.2.3.4 40000 typ srflx raddr 10.0.0.1 rport 50000", "candidates",
         R"([{"foundation":"2","component":1,"transport":"udp","priority":1686052607,"ip":"1.2.3.4","port":40000,"type":"srflx","raddr":"10.0.0.1","rport":50000}])"},
        {"a=end-of-candidates", "endOfCandidates", R"("end-of-candidates")"},
        {"c=IN IP6 ::1", "connection", R"({"version":6,"ip":"::1"})"},
        {"b=AS:500", "bandwidth", R"([{"type":"AS","limit":500}])"},
        {"a=x-unknown:1", "invalid", R"([{"value":"x-unknown:1"}])"},
        {"a=rtpmap:abc H264/90000", "invalid", R"([{"value":"rtpmap:abc H264/90000"}])"},
        {"c=IN IP4", "invalid", R"([{"value":"IN IP4"}])"},
    };
    for (const Case& c : cases) {
        // The tested line follows an m= line because an attribute belongs to the section opened
        // last; placed before it, the value would end up at session level.
        const json sdp = sdptransform::parse(std::string("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n") +
                                             c.line + "\r\n");
        ASSERT_EQ(sdp["media"].size(), 1u) << c.line;
        EXPECT_EQ(sdp["media"][0][c.key], json::parse(c.json)) << c.line;
    }
}

TEST(SdpTransform, SessionAttributesAndSeveralMediaStayInOrder) {
    const json sdp = sdptransform::parse(
        "v=0\n"
        "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
        "s=-\n"
        "t=0 0\n"
        "a=group:BUNDLE video audio data\n"
        "a=msid-semantic: WMS *\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96 97\n"
        "c=IN IP4 0.0.0.0\n"
        "a=mid:video\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
        "a=mid:audio\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
        "a=mid:data\n"
        "a=sctp-port:5000\n");
    // The value lies between 2^62 and 2^63, too large for a double to hold exactly, hence the
    // unsigned 64-bit literal.
    EXPECT_EQ(sdp["origin"]["sessionId"], 4611731400430051336ull);
    EXPECT_EQ(sdp["groups"], json::parse(R"([{"type":"BUNDLE","mids":"video audio data"}])"));
    EXPECT_EQ(sdp["msidSemantic"], json::parse(R"({"semantic":"WMS","token":"*"})"));
    ASSERT_EQ(sdp["media"].size(), 3u);
    // Each row holds type, mid and payloads; payloads stay one string, so "96 97" is not split and
    // the non-numeric "webrtc-datachannel" fits as well.
    const char* expected[][3] = {{"video", "video", "96 97"}, {"audio", "audio", "111"},
                                 {"application", "data", "webrtc-datachannel"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sdp["media"][i]["type"], expected[i][0]);
        EXPECT_EQ(sdp["media"][i]["mid"], expected[i][1]);
        EXPECT_EQ(sdp["media"][i]["payloads"], expected[i][2]);
        EXPECT_EQ(sdp["media"][i]["port"], 9);
        // No section here has an rtpmap line, yet "rtp" must exist as an array, so readers can
        // loop over it without a check.
        EXPECT_TRUE(sdp["media"][i]["rtp"].is_array());
    }
    EXPECT_EQ(sdp["media"][2]["sctpPort"], 5000);
    EXPECT_FALSE(sdp.contains("connection"));
}

TEST(SdpTransform, NeverThrowsOnAnyText) {
    // Covers empty text, other formats, truncated lines, a port too large for 64 bits, invalid
    // UTF-8, NUL bytes and lines of over a million characters. The string with embedded NULs needs
    // an explicit length, as construction from a bare literal stops at the first NUL.
    const std::string cases[] = {
        "",
        "\r\n\r\n",
        "not sdp at all",
        "{\"type\":\"answer\"}",
        "m=",
        "m=video notaport RTP/AVP 96",
        "v=0\nm=video 99999999999999999999999 RTP/AVP 96",
        "a=rtpmap:",
        "a=candidate:1 1 UDP",
        std::string("s=caf\xe9 \xff\xfe\n", 11),
        std::string("v=0\0\na=\0\n", 9),
        "a=" + std::string(1 << 20, 'x'),
        "a=rtpmap:96 " + std::string(1 << 20, '/'),
    };
    for (const std::string& text : cases) {
        json sdp;
        ASSERT_NO_THROW(sdp = sdptransform::parse(text)) << text.substr(0, 40);
        EXPECT_TRUE(sdp["media"].is_array());
        // dump throws by default on a string that is not valid UTF-8, so this shows that the
        // parser leaves none in its result.
        EXPECT_NO_THROW((void)sdp.dump(4));
    }
    // A media line that does not read still opens its section, which then has no "type".
    const json bad = sdptransform::parse("m=video notaport RTP/AVP 96\na=mid:x\n");
    ASSERT_EQ(bad["media"].size(), 1u);
    EXPECT_FALSE(bad["media"][0].contains("type"));
    EXPECT_EQ(bad["media"][0]["mid"], "x");
    // Bytes that are not UTF-8 are replaced, the rest of the text kept.
    EXPECT_EQ(sdptransform::parse(std::string("s=caf\xe9!\n"))["name"], "caf\xef\xbf\xbd!");
}
