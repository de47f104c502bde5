#include "rtc/configuration.hpp"
#include "rtc/description.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

bool hasLine(const std::string& sdp, const std::string& line) {
    return sdp.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(Description, OfferSectionsCarryWhatBrowsersNeed) {
    rtc::Description offer("v=0\r\n", rtc::Description::Type::Offer);
    rtc::Description::Video video("video-send", rtc::Description::Direction::SendOnly);
    video.addVideoCodec(96, "H264");
    video.addSSRC(42, "video-send", "stream1", "video-send");
    offer.addMedia(video);
    rtc::Description::Audio audio("audio-stream", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec(111, "minptime=10;useinbandfec=1");
    audio.addSSRC(2, "audio-stream", "stream1", "audio-stream");
    offer.addMedia(audio);
    offer.addApplication(rtc::Description::Application("data"));
    offer.setIceCredentials("ufrag", "password-password-pass");
    offer.setFingerprint("AB:CD");
    std::string sdp = offer;
    EXPECT_EQ(sdp.rfind("v=0\r\n", 0), 0u);
    for (const char* line : {"a=group:BUNDLE video-send audio-stream data", "m=video 9 UDP/TLS/RTP/SAVPF 96",
                             "a=mid:video-send", "a=sendonly", "a=rtcp-mux", "a=rtpmap:96 H264/90000",
                             "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli",
                             "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                             "a=ssrc:42 cname:video-send", "a=ssrc:42 msid:stream1 video-send",
                             "a=msid:stream1 video-send", "m=audio 9 UDP/TLS/RTP/SAVPF 111",
                             "a=rtpmap:111 opus/48000/2", "a=rtcp-fb:111 nack", "a=fmtp:111 minptime=10;useinbandfec=1",
                             "a=ssrc:2 cname:audio-stream", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                             "a=sctp-port:5000", "a=max-message-size:262144", "a=ice-ufrag:ufrag",
                             "a=ice-pwd:password-password-pass", "a=fingerprint:sha-256 AB:CD", "a=setup:actpass"})
        EXPECT_TRUE(hasLine(sdp, line)) << line << "\n" << sdp;
    EXPECT_EQ(offer.typeString(), "offer");
}

TEST(Description, ReadsAnAnswer) {
    const std::string text =
        "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=group:BUNDLE 0 1\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\nc=IN IP4 0.0.0.0\na=mid:0\na=recvonly\na=rtpmap:96 H264/90000\n"
        "a=ice-ufrag:abcd\na=ice-pwd:secretsecretsecretsecret\na=fingerprint:SHA-256 aa:bb:cc\na=setup:active\n"
        "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\na=end-of-candidates\n"
        "a=unknown-thing:1\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\nc=IN IP4 0.0.0.0\na=mid:1\na=sctp-port:5001\n"
        "a=max-message-size:1024\n";
    for (const std::string& sdp : {text, [&] {
             std::string crlf;
             for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }()}) {
        rtc::Description answer(sdp, "answer");
        EXPECT_EQ(answer.type(), rtc::Description::Type::Answer);
        EXPECT_EQ(answer.typeString(), "answer");
        EXPECT_EQ(answer.iceUfrag(), "abcd");
        EXPECT_EQ(answer.icePwd(), "secretsecretsecretsecret");
        EXPECT_EQ(answer.fingerprint(), "aa:bb:cc");
        EXPECT_EQ(answer.role(), rtc::Description::Role::Active);
        ASSERT_EQ(answer.candidates().size(), 1u);
        EXPECT_EQ(answer.candidates()[0], "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host");
        EXPECT_TRUE(answer.ended());
        ASSERT_EQ(answer.mediaCount(), 2);
        EXPECT_EQ(std::get<rtc::Description::Media>(answer.entry(0)).mid(), "0");
        EXPECT_EQ(answer.sctpPort(), 5001);
        EXPECT_EQ(answer.maxMessageSize(), 1024u);
    }
}

// Numbers past 32 bits read the same on the 32-bit board as on a 64-bit host: a size
// limit too large for size_t is clamped (no message can be larger anyway), 0 stays "no
// limit", and an SSRC that does not fit in 32 bits is not an SSRC, so its line is refused.
TEST(Description, NumbersPast32BitsReadTheSameOnEveryTarget) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const struct {
        const char* value;
        std::uint64_t expected;
    } sizes[] = {
        {"0", 0},
        {"1024", 1024},
        {"4294967295", 4294967295u},
        {"4294967296", std::min<std::uint64_t>(4294967296u, SIZE_MAX)},
        {"18446744073709551615", SIZE_MAX},
        {"18446744073709551616", SIZE_MAX},
        {"99999999999999999999999", SIZE_MAX},
    };
    for (const auto& c : sizes) {
        const std::string sdp = head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
                                       "a=sctp-port:5000\r\na=max-message-size:" + c.value + "\r\n";
        std::optional<size_t> got;
        EXPECT_NO_THROW(got = rtc::Description(sdp, "answer").maxMessageSize()) << c.value;
        EXPECT_EQ(got, std::optional<size_t>(c.expected)) << c.value;
    }

    const std::string media = head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n"
                                     "a=ssrc:4294967295 cname:last\r\n"
                                     "a=ssrc:4294967296 cname:wraps-to-0\r\n"
                                     "a=ssrc:4294967338 cname:wraps-to-42\r\n"
                                     "a=ssrc:18446744073709551616 cname:past-64-bits\r\n"
                                     "a=ssrc:7 cname:seven\r\n";
    std::vector<uint32_t> ssrcs;
    EXPECT_NO_THROW(ssrcs = std::get<rtc::Description::Media>(rtc::Description(media, "answer").entry(0)).getSSRCs());
    EXPECT_EQ(ssrcs, (std::vector<uint32_t>{4294967295u, 7}));
}

TEST(Description, TextThatIsNotSdpThrows) {
    for (const std::string text : {"", "hello", "{\"type\":\"answer\"}", "v=0\r\nnot a line\r\n",
                                   "v=0\r\nm=\r\n", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:x H264/90000\r\n"})
        EXPECT_THROW(rtc::Description(text, "answer"), std::invalid_argument) << text;
}

TEST(IceServer, ReadsTheUrlsOfTheSettings) {
    struct Case {
        std::string url;
        rtc::IceServer::Type type;
        std::string host;
        uint16_t port;
        rtc::IceServer::RelayType relay;
        std::string user, password;
    };
    using T = rtc::IceServer::Type;
    using R = rtc::IceServer::RelayType;
    for (const Case& c : std::vector<Case>{
             {"stun:stun.example.org", T::Stun, "stun.example.org", 3478, R::TurnUdp, "", ""},
             {"stun:192.0.2.7:19302", T::Stun, "192.0.2.7", 19302, R::TurnUdp, "", ""},
             {"turn:turn.example.org:3479", T::Turn, "turn.example.org", 3479, R::TurnUdp, "", ""},
             {"turn:u:p@turn.example.org?transport=tcp", T::Turn, "turn.example.org", 3478, R::TurnTcp, "u", "p"},
             {"turns:turn.example.org", T::Turn, "turn.example.org", 5349, R::TurnTls, "", ""},
             {"turn:[2001:db8::1]:3480", T::Turn, "2001:db8::1", 3480, R::TurnUdp, "", ""},
         }) {
        rtc::IceServer server(c.url);
        EXPECT_EQ(server.type, c.type) << c.url;
        EXPECT_EQ(server.hostname, c.host) << c.url;
        EXPECT_EQ(server.port, c.port) << c.url;
        if (c.type == T::Turn) {
            EXPECT_EQ(server.relayType, c.relay) << c.url;
        }
        EXPECT_EQ(server.username, c.user) << c.url;
        EXPECT_EQ(server.password, c.password) << c.url;
    }
    for (const char* bad : {"http://x", "stun:", "stun:host:0", "stun:host:99999", "turn:host?transport=sctp", "nothing"})
        EXPECT_THROW(rtc::IceServer{bad}, std::invalid_argument) << bad;
}

}  // namespace
