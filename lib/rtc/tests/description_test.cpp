/*
 * Tests how session descriptions are written and read, and how ICE server URLs are taken apart.
 * One helper builds an offer with video, audio and a data channel; the tests look for single lines
 * in its text, or parse a text, write it out and parse it again to see that nothing is lost.
 * Further cases feed in numbers beyond 32 bits and text that must be refused. The origin line is
 * cut out before two texts are compared, because it differs from one description object to the
 * next.
 */
#include "rtc/configuration.hpp"
#include "rtc/description.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace {

// The line has to stand whole between two CRLFs, so "a=rtcp-fb:96 nack" is not satisfied by
// "a=rtcp-fb:96 nack pli". The very first line has no CRLF before it and can't be found this way,
// which is why the offer test checks "v=0" by position.
bool hasLine(const std::string& sdp, const std::string& line) {
    return sdp.find("\r\n" + line + "\r\n") != std::string::npos;
}

// An offer as the streamer makes one: video, audio and the data channels.
rtc::Description streamerOffer() {
    rtc::Description offer("v=0\r\n", rtc::Description::Type::Offer);
    rtc::Description::Video video("video-send", rtc::Description::Direction::SendOnly);
    video.addVideoCodec(96, "H264");
    video.addSSRC(42, "video-send", "stream1", "video-send");
    // The order in which the sections are added matters: the test below expects the BUNDLE group
    // to name them as video-send, audio-stream, data.
    offer.addMedia(video);
    rtc::Description::Audio audio("audio-stream", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec(111, "minptime=10;useinbandfec=1");
    audio.addSSRC(2, "audio-stream", "stream1", "audio-stream");
    offer.addMedia(audio);
    offer.addApplication(rtc::Description::Application("data"));
    offer.setIceCredentials("ufrag", "password-password-pass");
    // Only the bare value is given here; the written line is expected to put sha-256 in front of
    // it.
    offer.setFingerprint("AB:CD");
    return offer;
}

TEST(Description, OfferSectionsCarryWhatBrowsersNeed) {
    rtc::Description offer = streamerOffer();
    std::string sdp = offer;
    EXPECT_EQ(sdp.rfind("v=0\r\n", 0), 0u);
    // Several of these lines come from no argument of streamerOffer, among them the rtcp-fb lines,
    // the H264 fmtp line, the SCTP port and the message size limit. They pin down what the library
    // adds by itself.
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
    // The port 5001 and the limit 1024 differ from the 5000 and 262144 this library writes, so a
    // reader that ignored the lines and fell back on those numbers would fail. The unknown
    // attribute must be passed over without an error.
    const std::string text =
        "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=group:BUNDLE 0 1\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\nc=IN IP4 0.0.0.0\na=mid:0\na=recvonly\na=rtpmap:96 H264/90000\n"
        "a=ice-ufrag:abcd\na=ice-pwd:secretsecretsecretsecret\na=fingerprint:SHA-256 aa:bb:cc\na=setup:active\n"
        "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\na=end-of-candidates\n"
        "a=unknown-thing:1\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\nc=IN IP4 0.0.0.0\na=mid:1\na=sctp-port:5001\n"
        "a=max-message-size:1024\n";
    // The same answer is read twice, once with bare LF and once with CRLF line ends. The lambda is
    // called on the spot to make the second text.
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
        // The algorithm name is left out, although the text writes it in capitals, and the hex
        // digits keep their lower case.
        EXPECT_EQ(answer.fingerprint(), "aa:bb:cc");
        EXPECT_EQ(answer.role(), rtc::Description::Role::Active);
        ASSERT_EQ(answer.candidates().size(), 1u);
        // The candidate comes back without its "a=" prefix, in the same form in which addCandidate
        // takes it.
        EXPECT_EQ(answer.candidates()[0], "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host");
        EXPECT_TRUE(answer.ended());
        // The data channel section counts as well, so one video and one application section make
        // 2.
        ASSERT_EQ(answer.mediaCount(), 2);
        EXPECT_EQ(std::get<rtc::Description::Media>(answer.entry(0)).mid(), "0");
        EXPECT_EQ(answer.sctpPort(), 5001);
        EXPECT_EQ(answer.maxMessageSize(), 1024u);
    }
}

// The written text without its origin line, whose session id is new per description.
std::string withoutOrigin(const std::string& sdp) {
    std::string out;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        // end is moved past the line feed so that each kept line keeps its own ending. A last line
        // without one runs to the end of the text, which also lets the loop finish.
        end = end == std::string::npos ? sdp.size() : end + 1;
        if (sdp.compare(start, 2, "o=") != 0) out += sdp.substr(start, end - start);
        start = end;
    }
    return out;
}

TEST(Description, WrittenAndReadAgainStaysTheSame) {
    rtc::Description offer = streamerOffer();
    offer.addCandidate("candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host");
    offer.addCandidate("candidate:2 1 udp 1694498815 198.51.100.7 6000 typ srflx raddr 0.0.0.0 rport 0");
    offer.endCandidates();
    // A browser's answer carries the lines this side writes of its own as well.
    const std::string answer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Ab1x\r\na=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd\r\na=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 01:02\r\na=setup:active\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
        "a=rtcp-rsize\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n"
        "a=fmtp:96 packetization-mode=1\r\na=candidate:7 1 udp 1 192.0.2.9 9 typ host\r\n";

    // The first text is an offer read under the type "answer"; what matters here is that the
    // sections survive, not the role.
    for (const std::string& text : {offer.generateSdp(), answer}) {
        rtc::Description first(text, "answer");
        std::string written = first.generateSdp();
        rtc::Description second(written, "answer");
        // The second writing is compared with the first one, not with the source text: a browser
        // may order or spell its lines in another way, but once written here the text must no
        // longer change.
        EXPECT_EQ(withoutOrigin(second.generateSdp()), withoutOrigin(written)) << text;
        EXPECT_EQ(second.candidates(), first.candidates());
        ASSERT_EQ(second.mediaCount(), first.mediaCount());
        for (int i = 0; i < first.mediaCount(); ++i) {
            // An entry is a variant of section types, so a generic visitor fetches the attributes
            // whichever type it holds.
            auto attributes = [](const rtc::Description::EntryVariant& e) {
                return std::visit([](const auto& x) { return x.attributes(); }, e);
            };
            EXPECT_EQ(attributes(second.entry(i)), attributes(first.entry(i))) << i;
        }
    }
    // This compares with the object that was filled by addCandidate, so a candidate lost in the
    // very first writing would show up here.
    rtc::Description again(offer.generateSdp(), "offer");
    EXPECT_EQ(again.candidates(), offer.candidates());
}

// Without a media section the transport lines still go out (and come back).
TEST(Description, TransportWithoutMediaSurvivesTheRoundTrip) {
    // These attributes stand at session level, with no m= line above them for the writer to attach
    // them to.
    rtc::Description bare("v=0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=setup:passive\r\n"
                          "a=fingerprint:sha-256 AA\r\na=candidate:1 1 udp 1 192.0.2.1 1 typ host\r\n",
                          "answer");
    rtc::Description again(bare.generateSdp(), "answer");
    EXPECT_EQ(again.iceUfrag(), "u");
    EXPECT_EQ(again.icePwd(), "p");
    EXPECT_EQ(again.fingerprint(), "AA");
    EXPECT_EQ(again.role(), rtc::Description::Role::Passive);
    EXPECT_EQ(again.candidates(), bare.candidates());
}

// Numbers past 32 bits read the same on the 32-bit board as on a 64-bit host: a size
// limit too large for size_t is clamped (no message can be larger anyway), 0 stays "no
// limit", and an SSRC that does not fit in 32 bits is not an SSRC, so its line is refused.
TEST(Description, NumbersPast32BitsReadTheSameOnEveryTarget) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    // 4294967296 is 2^32: with a 32-bit size_t the expected value becomes 4294967295, with a
    // 64-bit one it stays. 18446744073709551616 is 2^64, one more than a 64-bit integer can hold.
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
        // If the constructor throws, got stays empty and the comparison after it fails as well,
        // with the value in the message.
        std::optional<size_t> got;
        EXPECT_NO_THROW(got = rtc::Description(sdp, "answer").maxMessageSize()) << c.value;
        EXPECT_EQ(got, std::optional<size_t>(c.expected)) << c.value;
    }

    // Cutting to 32 bits would turn 4294967338, which is 2^32 + 42, into the plausible SSRC 42.
    // The valid line at the end shows that reading goes on after the refused ones.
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
    // The cases go from no SDP at all to a text with a good start: a line without a type, an empty
    // m= line, and an rtpmap whose payload type is not a number.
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
    // Without a port, stun and turn are expected to use 3478 and turns 5349. Credentials are split
    // off before the host, and an IPv6 host loses its brackets.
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
        // The relay type has a meaning for TURN alone, so the value in the two STUN rows is a
        // filler that is not compared.
        if (c.type == T::Turn) {
            EXPECT_EQ(server.relayType, c.relay) << c.url;
        }
        EXPECT_EQ(server.username, c.user) << c.url;
        EXPECT_EQ(server.password, c.password) << c.url;
    }
    // The refused URLs have a foreign scheme, no host, port 0, a port above 65535, an unsupported
    // transport and no scheme at all.
    for (const char* bad : {"http://x", "stun:", "stun:host:0", "stun:host:99999", "turn:host?transport=sctp", "nothing"})
        EXPECT_THROW(rtc::IceServer{bad}, std::invalid_argument) << bad;
}

}  // namespace
