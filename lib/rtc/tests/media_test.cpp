// The media handlers against outside writers and readers: RTP from ffmpeg, RTP and
// RTCP built and parsed by aiortc (tests/rtp_peer.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rtc/mediahandler.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/rtp.hpp"
#include "rtc/rtppacketizationconfig.hpp"
#include "rtc/rtppacketizer.hpp"

using nlohmann::json;

namespace {

const std::string kPeer =
    std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR + "/lib/rtc/tests/rtp_peer.py";

// Runs a shell command and returns what it printed. A non-zero exit is recorded as a test failure,
// but the output is still returned. If the pipe can't be opened the result is empty, which then
// makes json::parse in peer() throw.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

json peer(const std::string& args) { return json::parse(capture(kPeer + " " + args)); }

std::string toHex(const rtc::binary& data) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (auto b : data) {
        const auto v = std::to_integer<unsigned>(b);
        hex += digits[v >> 4];
        hex += digits[v & 15];
    }
    return hex;
}

rtc::binary fromHex(const std::string& hex) {
    rtc::binary data;
    // A single character left at the end is dropped, so a line end after the digits in captured
    // output does no harm.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        data.push_back(std::byte(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return data;
}

rtc::binary bytes(std::initializer_list<int> values) {
    rtc::binary data;
    for (int v : values) data.push_back(std::byte(v));
    return data;
}

// Lays the header type over the packet's own bytes without a length check, so the packet must hold
// a complete header. The reference is good only as long as the packet's storage is neither freed
// nor moved.
const rtc::RtpHeader& rtpOf(const rtc::binary& packet) {
    return *reinterpret_cast<const rtc::RtpHeader*>(packet.data());
}

// A handler that notes its name on every pass and may drop what it sees.
struct Recorder : rtc::MediaHandler {
    // The log is held by reference and shared by the handlers of a test, which is what shows the
    // order between them. It has to outlive them.
    Recorder(std::string n, std::vector<std::string>& l, bool consume = false)
        : name(std::move(n)), log(l), consumeIncoming(consume) {}
    void outgoing(rtc::message_vector&, const rtc::message_callback&) override {
        log.push_back("out " + name);
    }
    void incoming(rtc::message_vector& messages, const rtc::message_callback&) override {
        // The count is noted before the messages are cleared, so a consuming handler still logs
        // what it received.
        log.push_back("in " + name + " " + std::to_string(messages.size()));
        if (consumeIncoming) messages.clear();
    }
    std::string name;
    std::vector<std::string>& log;
    bool consumeIncoming;
};

}  // namespace

TEST(MediaHandlerChain, OutgoingRunsFirstToLastAndIncomingLastToFirst) {
    std::vector<std::string> log;
    auto a = std::make_shared<Recorder>("a", log);
    auto b = std::make_shared<Recorder>("b", log);
    auto c = std::make_shared<Recorder>("c", log, /*consume=*/true);
    // Both calls go to a, yet c must end up behind b: addToChain appends at the end of the chain
    // and does not replace the next handler.
    a->addToChain(b);
    a->addToChain(c);
    EXPECT_EQ(a->next(), b);
    EXPECT_EQ(a->last(), c);
    EXPECT_EQ(c->last(), c);

    // Two empty messages are enough, since the recorders look only at the count.
    rtc::message_vector messages(2);
    a->outgoingChain(messages, nullptr);
    a->incomingChain(messages, nullptr);
    // c consumes what came in, so b and a see nothing left.
    EXPECT_EQ(log, (std::vector<std::string>{"out a", "out b", "out c", "in c 2", "in b 0",
                                             "in a 0"}));
}

TEST(MediaHandlerChain, RefusesCyclesAndIgnoresNull) {
    std::vector<std::string> log;
    auto a = std::make_shared<Recorder>("a", log);
    auto b = std::make_shared<Recorder>("b", log);
    a->addToChain(b);
    // a already leads to b, so hanging a behind b would close a loop that a walk along the chain
    // could never leave. A handler that follows itself is the shortest such loop.
    EXPECT_THROW(b->addToChain(a), std::invalid_argument);
    EXPECT_THROW(a->setNext(a), std::invalid_argument);
    a->addToChain(nullptr);
    EXPECT_EQ(a->last(), b);

    // A plain handler on the stack still heads a chain.
    rtc::MediaHandler head;
    // head writes no log entry of its own, so only a and b appear below.
    head.addToChain(a);
    rtc::message_vector messages;
    head.outgoingChain(messages, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"out a", "out b"}));
}

// One thread keeps replacing the second handler while this one sends a packet through the chain
// 20,000 times. A handler that is replaced in the middle of a pass must stay alive until that pass
// has left it. The final count shows that no pass added or removed a message.
TEST(MediaHandlerChain, NextCanBeReplacedWhilePacketsRun) {
    auto head = std::make_shared<rtc::MediaHandler>();
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) head->setNext(std::make_shared<rtc::RtcpNackResponder>(4));
    });
    rtc::message_vector messages{bytes({0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9})};
    for (int i = 0; i < 20000; ++i) head->outgoingChain(messages, nullptr);
    stop = true;
    swapper.join();
    EXPECT_EQ(messages.size(), 1u);
}

TEST(RtpHeader, ReadsPacketsBuiltByAiortc) {
    const json cases = peer("rtp-samples");
    // The floor keeps the loop from passing on an empty or shortened list.
    ASSERT_GE(cases.size(), 7u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump());
        const rtc::binary packet = fromHex(c["hex"]);
        ASSERT_TRUE(rtc::isRtp(packet));
        ASSERT_FALSE(rtc::isRtcp(packet));
        const auto& h = rtpOf(packet);
        EXPECT_EQ(h.version(), 2);
        EXPECT_EQ(h.marker(), c["marker"].get<bool>());
        EXPECT_EQ(h.payloadType(), c["payloadType"].get<int>());
        EXPECT_EQ(h.seqNumber(), c["seq"].get<uint16_t>());
        EXPECT_EQ(h.timestamp(), c["timestamp"].get<uint32_t>());
        EXPECT_EQ(h.ssrc(), c["ssrc"].get<uint32_t>());
        EXPECT_EQ(h.padding(), c["padding"].get<bool>());
        EXPECT_EQ(h.extension(), c["extension"].get<bool>());
        // This has to stop the case on a mismatch, because the loop after it reads one CSRC for
        // each expected entry.
        ASSERT_EQ(h.csrcCount(), c["csrc"].size());
        for (size_t i = 0; i < c["csrc"].size(); ++i) EXPECT_EQ(h.csrc(i), c["csrc"][i].get<uint32_t>());
        EXPECT_EQ(h.getSize(), c["headerSize"].get<size_t>());
        // The samples' payload starts with 0x11, so a body pointer that forgot the CSRCs or the
        // extension would land on another byte.
        EXPECT_EQ(std::to_integer<int>(h.getBody()[0]), 0x11);
    }
}

TEST(RtpHeader, SettersRewriteOnlyTheirField) {
    const json cases = peer("rtp-samples");
    rtc::binary packet = fromHex(cases[2]["hex"]);  // CSRCs and the marker set
    // The setters write through this reference straight into packet, which is then sent to the
    // peer script as it stands.
    auto& h = *reinterpret_cast<rtc::RtpHeader*>(packet.data());
    h.setSsrc(42);
    h.setTimestamp(0xFEDCBA98);
    h.setSeqNumber(65535);
    h.setPayloadType(100);
    const json first = peer("rtp " + toHex(packet));
    EXPECT_EQ(first["ssrc"], 42);
    EXPECT_EQ(first["timestamp"], 0xFEDCBA98u);
    EXPECT_EQ(first["seq"], 65535);
    EXPECT_EQ(first["payloadType"], 100);
    // The marker shares its byte with the payload type, so this shows that setPayloadType(100)
    // left the top bit alone.
    EXPECT_EQ(first["marker"], true);
    EXPECT_EQ(first["csrc"], cases[2]["csrc"]);
    EXPECT_EQ(first["payload"], "1122334455");
    h.setMarker(false);
    // The marker was cleared just before, and 0xFF has the top bit set; a setter that did not mask
    // it would turn the marker on again. What remains is 0x7F, or 127.
    h.setPayloadType(0xFF);  // only seven bits belong to the type
    const json second = peer("rtp " + toHex(packet));
    EXPECT_EQ(second["marker"], false);
    EXPECT_EQ(second["payloadType"], 127);
}

TEST(RtpHeader, TellsRtpFromRtcpAndTruncatedHeaders) {
    struct Case {
        const char* what;
        rtc::binary data;
        bool rtp, rtcp;
    };
    // The second byte tells the two apart: 192 to 223 is RTCP. An RTP packet of type 96 with its
    // marker set has 0x80 + 96 = 224 there, just past that range. The truncated ones each promise
    // more than they hold: a CSRC count of 2 needs 12 + 8 = 20 bytes and gets 16, and an extension
    // of two words needs 8 bytes after its own header and gets 4.
    const Case cases[] = {
        {"sender report", bytes({0x80, 200, 0, 6}), false, true},
        {"receiver report", bytes({0x81, 201, 0, 7}), false, true},
        {"generic NACK", bytes({0x81, 205, 0, 3}), false, true},
        {"FIR (192), lowest of the RTCP range", bytes({0x80, 192, 0, 0}), false, true},
        {"223, highest of the RTCP range", bytes({0x80, 223, 0, 0}), false, true},
        {"RTP type 96 with marker (224)", bytes({0x80, 0xE0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), true, false},
        {"RTP type 111", bytes({0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), true, false},
        {"eleven bytes", bytes({0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0}), false, false},
        {"version 1", bytes({0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), false, false},
        {"CSRC count past the end", bytes({0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}), false, false},
        {"extension header missing", bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), false, false},
        {"extension longer than the packet",
         bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0, 0, 0, 0}), false, false},
        {"one byte", bytes({0x80}), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtc::isRtp(c.data), c.rtp) << c.what;
        EXPECT_EQ(rtc::isRtcp(c.data), c.rtcp) << c.what;
    }
}

namespace {

// Receives what an ffmpeg command sends to a fresh loopback port.
class FfmpegRtp {
public:
    // Opens the receiving socket first, then runs ffmpeg on a second thread while this one
    // collects packets, so nothing is sent before there is a port to take it. It returns the RTP
    // packets with the given SSRC in the order in which they arrived.
    std::vector<rtc::binary> run(const std::string& input, uint32_t ssrc, int seq, int payloadType) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(fd, 0);
        // The kernel is asked for 4 MiB of room so that a burst is less likely to be dropped while
        // this thread is not running.
        const int bufferSize = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still 0, so bind picks a free one; getsockname then reads back which
        // one it was for the command line.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The SSRC is printed as a signed number, so 0x9ABCDEF0 appears as -1698898192 and stands
        // for the same 32 bits. RTCP is switched off, and -re makes ffmpeg send at the speed of
        // playback.
        const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -re " + input +
                                    " -rtpflags skip_rtcp -payload_type " + std::to_string(payloadType) +
                                    " -ssrc " + std::to_string(int32_t(ssrc)) + " -seq " +
                                    std::to_string(seq) + " -f rtp rtp://127.0.0.1:" +
                                    std::to_string(ntohs(addr.sin_port)) + " >/dev/null";
        std::atomic<bool> done{false};
        // status is a plain int written by the other thread; it is read only after join(), which
        // makes that write visible.
        int status = -1;
        std::thread writer([&] {
            status = std::system(command.c_str());
            done = true;
        });
        std::vector<rtc::binary> packets;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        rtc::binary buffer(2048);
        while (std::chrono::steady_clock::now() < deadline) {
            const bool finished = done;  // read before polling: nothing is missed
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                // A quiet 200 ms ends the loop only if ffmpeg had already exited before the poll
                // began. Had it exited during the poll, its last packets might still be waiting,
                // so the loop goes round once more.
                if (finished) break;
                continue;
            }
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            rtc::binary packet(buffer.begin(), buffer.begin() + n);
            // Only ours: the port may also get strays from other tests' RTCP.
            if (rtc::isRtp(packet) && rtpOf(packet).ssrc() == ssrc) packets.push_back(std::move(packet));
        }
        writer.join();
        close(fd);
        EXPECT_EQ(status, 0) << command;
        return packets;
    }
};

}  // namespace

TEST(RtpHeader, ReadsH264FromFfmpeg) {
    const uint32_t ssrc = 0x9ABCDEF0;  // high bit set: read as unsigned
    // 25 frames a second for one second give 25 frames. Without B-frames the pictures are sent in
    // the order they are shown, so the timestamps only ever go up.
    const auto packets = FfmpegRtp().run(
        "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 -preset ultrafast -bf 0 -g 10",
        ssrc, 65530, 96);
    ASSERT_GE(packets.size(), 25u);

    int frames = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& h = rtpOf(packets[i]);
        SCOPED_TRACE(i);
        EXPECT_EQ(h.version(), 2);
        EXPECT_EQ(h.payloadType(), 96);
        EXPECT_FALSE(h.padding());
        EXPECT_FALSE(h.extension());
        EXPECT_EQ(h.csrcCount(), 0);
        EXPECT_EQ(h.getSize(), 12u);
        // The start at 65530 puts the wrap inside the run: packet 6 has 65530 + 6 = 65536, which
        // is 0 in 16 bits.
        EXPECT_EQ(h.seqNumber(), uint16_t(65530 + i));  // wraps past 65535
        const auto nal = std::to_integer<unsigned>(h.getBody()[0]);
        EXPECT_EQ(nal & 0x80, 0u);
        const unsigned type = nal & 0x1F;
        // Types 1 to 23 are single NAL units, 24 is a packet that bundles several, and 28 is a
        // fragment of a larger one.
        EXPECT_TRUE((type >= 1 && type <= 23) || type == 24 || type == 28) << type;
        if (h.marker()) ++frames;
        if (i + 1 < packets.size()) {
            // A frame's packets share its timestamp; the next frame is 1/25 s later.
            const uint32_t step = rtpOf(packets[i + 1]).timestamp() - h.timestamp();
            // The video clock runs at 90000 ticks a second, so 1/25 s is 3600 ticks. The marker
            // sits on a frame's last packet, so the step follows a marked packet and is 0 after
            // the others. The unsigned subtraction also holds across a wrap of the timestamp.
            EXPECT_EQ(step, h.marker() ? 3600u : 0u);
        }
    }
    EXPECT_EQ(frames, 25);
}

TEST(RtpHeader, ReadsOpusFromFfmpeg) {
    const uint32_t ssrc = 77;
    const auto packets = FfmpegRtp().run(
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a libopus -frame_duration 20",
        ssrc, 100, 111);
    // One second in 20 ms frames is about 50 packets; the lower floor leaves room for what the
    // encoder does at the start and the end.
    ASSERT_GE(packets.size(), 45u);
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& h = rtpOf(packets[i]);
        EXPECT_EQ(h.payloadType(), 111);
        EXPECT_EQ(h.seqNumber(), uint16_t(100 + i));
        EXPECT_EQ(h.getSize(), 12u);
        EXPECT_GT(packets[i].size(), 12u);
        if (i > 0) {
            // 20 ms at 48000 ticks a second is 960.
            EXPECT_EQ(uint32_t(h.timestamp() - rtpOf(packets[i - 1]).timestamp()), 960u);
        }
    }
}

TEST(RtpPacketizationConfig, StartsAtRandomWithTheTimestampAtItsStart) {
    rtc::RtpPacketizationConfig a(42, "video-send", 96, 90000);
    rtc::RtpPacketizationConfig b(42, "video-send", 96, 90000);
    EXPECT_EQ(a.timestamp, a.startTimestamp);
    EXPECT_EQ(b.timestamp, b.startTimestamp);
    // Two draws of 48 random bits agree once in 2^48.
    EXPECT_FALSE(a.startTimestamp == b.startTimestamp && a.sequenceNumber == b.sequenceNumber);
    EXPECT_EQ(a.ssrc, 42u);
    EXPECT_EQ(a.cname, "video-send");
    EXPECT_EQ(a.payloadType, 96);
    EXPECT_EQ(a.clockRate, 90000u);
    EXPECT_EQ(a.videoOrientationId, 0);
}

TEST(RtpPacketizationConfig, ConvertsSecondsAndTicksWithWrap) {
    struct Case {
        uint32_t rate;
        double seconds;
        uint32_t ticks;
    };
    // The ticks are rounded to the nearest whole number and then taken modulo 2^32. Rounding down
    // would turn 0.06 s into 2879 ticks and let audio drift. A negative time counts back from
    // 2^32, and values that are not finite give 0, since they have no tick count.
    const Case cases[] = {
        {48000, 0.0, 0},
        {48000, 0.02, 960},
        {48000, 0.06, 2880},  // 2879.99... in floating point
        {90000, 1.0, 90000},
        {90000, 0.1, 9000},
        {48000, 4294967296.0 / 48000, 0},  // 2^32 ticks wrap to 0
        {90000, 4294967295.0 / 90000, 4294967295u},
        {90000, 4294967297.0 / 90000, 1},
        {90000, (3 * 4294967296.0 + 5) / 90000, 5},
        {48000, -0.02, 4294967296u - 960},
        {48000, std::numeric_limits<double>::quiet_NaN(), 0},
        {48000, std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& c : cases) {
        rtc::RtpPacketizationConfig config(1, "x", 111, c.rate);
        EXPECT_EQ(config.secondsToTimestamp(c.seconds), c.ticks) << c.rate << " " << c.seconds;
    }

    rtc::RtpPacketizationConfig audio(2, "audio-stream", 111, 48000);
    EXPECT_DOUBLE_EQ(audio.timestampToSeconds(48000), 1.0);
    EXPECT_DOUBLE_EQ(audio.timestampToSeconds(960), 0.02);
    // Elapsed time across a wrap of the 32-bit timestamp.
    const uint32_t before = 0xFFFFFF00u, after = before + 48000 + 1;
    EXPECT_GT(audio.timestampToSeconds(after - before), 1.0);
    EXPECT_DOUBLE_EQ(audio.timestampToSeconds(uint32_t(before + audio.secondsToTimestamp(1.0)) - before), 1.0);
    // A clock rate of 0 must give 0 seconds and not a division by zero.
    rtc::RtpPacketizationConfig noClock(3, "x", 0, 0);
    EXPECT_EQ(noClock.timestampToSeconds(100), 0.0);
}

TEST(AudioRtpPacketizer, MakesOnePacketPerFrameReadByAiortc) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(2, "audio-stream", 111, 48000);
    // Four frames starting at 65534 take the numbers 65534, 65535, 0 and 1, which leaves 2 for the
    // next packet, as checked at the end.
    config->sequenceNumber = 65534;
    // The value is 2^32 - 960, so adding one 20 ms step gives exactly 0.
    config->timestamp = 0xFFFFFC40;  // the next 20 ms step wraps
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>>(config);
    EXPECT_EQ(rtc::AudioRtpPacketizer<48000>::DefaultClockRate, 48000u);

    // The third frame is empty and must still come out as a packet with a header and no payload.
    const std::vector<rtc::binary> frames{bytes({0xFC, 1, 2, 3}), bytes({0xFC}), rtc::binary{},
                                          bytes({0x78, 0xAA, 0xBB})};
    for (size_t i = 0; i < frames.size(); ++i) {
        rtc::message_vector messages{frames[i]};
        packetizer->outgoingChain(messages, nullptr);
        ASSERT_EQ(messages.size(), 1u);
        const json p = peer("rtp " + toHex(messages[0]));
        SCOPED_TRACE(p.dump());
        EXPECT_EQ(p["ssrc"], 2);
        EXPECT_EQ(p["payloadType"], 111);
        EXPECT_EQ(p["marker"], false);
        EXPECT_EQ(p["seq"], uint16_t(65534 + i));
        EXPECT_EQ(p["timestamp"], config->timestamp);
        EXPECT_EQ(p["csrc"].size(), 0u);
        EXPECT_EQ(p["payload"], toHex(frames[i]));
        // The packetizer counts up the sequence number itself, but the timestamp belongs to the
        // caller, who moves it on by the length of each frame.
        config->timestamp += config->secondsToTimestamp(0.02);
    }
    EXPECT_EQ(config->sequenceNumber, 2);
}

namespace {

// Makes a packet with a 12-byte header and payloadSize equal bytes. The timestamp comes from the
// sequence number, so equal arguments give equal packets and a test can build the expected one
// again. A different fill makes packets with the same number distinguishable.
rtc::binary rtpPacket(uint32_t ssrc, uint16_t seq, size_t payloadSize, int fill = 0x5A) {
    rtc::binary packet(12 + payloadSize, std::byte(fill));
    auto& h = *reinterpret_cast<rtc::RtpHeader*>(packet.data());
    h.reset();
    h.setMarker(false);
    h.setPayloadType(96);
    h.setSeqNumber(seq);
    h.setTimestamp(seq * 3000u);
    h.setSsrc(ssrc);
    return packet;
}

}  // namespace

TEST(RtcpSrReporter, FollowsTheNextPacketWithOneSenderReport) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(42, "video-send", 96, 90000);
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    EXPECT_EQ(reporter->rtpConfig, config);
    EXPECT_EQ(reporter->lastReportedTimestamp(), 0u);

    rtc::message_vector messages;
    // Adds up the payload bytes alone, without the 12 header bytes, because the report counts
    // octets that way: 100 to 109 make 1045, and the 50 sent later bring it to 1095.
    size_t payload = 0;
    for (uint16_t i = 0; i < 10; ++i) {
        messages.assign(1, rtpPacket(42, i, 100 + i));
        payload += 100 + i;
        reporter->outgoingChain(messages, nullptr);
        // These packets produce no report but are counted, as the total of 11 packets further down
        // shows.
        ASSERT_EQ(messages.size(), 1u) << "no report unless asked";
    }
    // The report must carry the config's timestamp. The packet sent below has 10 * 3000 = 30000
    // instead, so the two can't be mixed up.
    config->timestamp = 0xC0FFEE00;
    reporter->setNeedsToReport();
    messages.assign(1, bytes({0x81, 201, 0, 1, 0, 0, 0, 1}));  // RTCP alone does not carry it
    // The request has to survive this pass, since the next one, which holds an RTP packet, is
    // expected to answer it.
    reporter->outgoingChain(messages, nullptr);
    ASSERT_EQ(messages.size(), 1u);

    messages.assign(1, rtpPacket(42, 10, 50));
    payload += 50;
    // The clock is read on both sides of the call, so the report's time must lie between the two
    // readings.
    const auto before = std::chrono::system_clock::now();
    reporter->outgoingChain(messages, nullptr);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_TRUE(rtc::isRtcp(messages[1]));
    EXPECT_EQ(reporter->lastReportedTimestamp(), 0xC0FFEE00u);

    const json report = peer("rtcp " + toHex(messages[1]));
    ASSERT_EQ(report.size(), 2u) << report.dump();
    EXPECT_EQ(report[0]["type"], "sr");
    EXPECT_EQ(report[0]["ssrc"], 42);
    EXPECT_EQ(report[0]["rtp"], 0xC0FFEE00u);
    EXPECT_EQ(report[0]["packets"], 11);
    EXPECT_EQ(report[0]["octets"], payload);
    EXPECT_EQ(report[0]["reports"], 0);
    // NTP counts seconds from 1900 and the system clock from 1970, which is 2208988800 seconds
    // later.
    auto ntpSeconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count() + 2208988800.0;
    };
    // The upper 32 bits of the NTP value are whole seconds and the lower 32 a fraction, so
    // dividing by 2^32 gives seconds. The millisecond allowed on each side covers rounding.
    const double ntp = double(report[0]["ntp"].get<uint64_t>()) / 4294967296.0;
    EXPECT_GE(ntp, ntpSeconds(before) - 0.001);
    EXPECT_LE(ntp, ntpSeconds(after) + 0.001);
    EXPECT_EQ(report[1], json::parse(R"({"type":"sdes","chunks":[{"ssrc":42,"items":[[1,"video-send"]]}]})"));

    // Asked once, reported once.
    messages.assign(1, rtpPacket(42, 11, 10));
    reporter->outgoingChain(messages, nullptr);
    EXPECT_EQ(messages.size(), 1u);
}

TEST(RtcpSrReporter, PadsTheCnameChunkForEveryLength) {
    // The chunk holds 4 bytes of SSRC, 2 of item header, the name and at least one zero byte,
    // filled up to a multiple of 4. "a" makes 7 bytes and needs one zero; "ab" makes 8, which is
    // already even, and still needs four. The names of 0 to 3 characters cover the four
    // remainders, and 255 is the longest that a one-byte length can state.
    for (const std::string& cname : std::vector<std::string>{"", "a", "ab", "abc", "abcd", "audio-stream",
                                                              std::string(255, 'x')}) {
        auto config = std::make_shared<rtc::RtpPacketizationConfig>(7, cname, 111, 48000);
        rtc::RtcpSrReporter reporter(config);
        reporter.setNeedsToReport();
        rtc::message_vector messages{rtpPacket(7, 1, 3)};
        reporter.outgoing(messages, nullptr);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1].size() % 4, 0u);
        const json report = peer("rtcp " + toHex(messages[1]));
        ASSERT_EQ(report.size(), 2u) << cname;
        EXPECT_EQ(report[1]["chunks"][0]["items"][0][1], cname);
    }
}

namespace {

struct Sent {
    std::vector<rtc::binary> packets;
    // The callback keeps a pointer to this object, so the object must stay where it is for as long
    // as the callback may run. Packets are copied because the reference is only lent for the call.
    rtc::message_callback callback() {
        return [this](const rtc::binary& p) { packets.push_back(p); };
    }
};

// Has the peer script build the NACK from a sender with SSRC 1234 and a comma-separated list of
// sequence numbers, and wraps it as the single message of a pass.
rtc::message_vector nackFrom(uint32_t media, const std::string& seqs) {
    return {fromHex(capture(kPeer + " nack 1234 " + std::to_string(media) + " " + seqs))};
}

}  // namespace

TEST(RtcpNackResponder, ResendsExactlyTheStoredPacketsANackNames) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>();
    std::vector<rtc::binary> sentOriginals;
    for (uint32_t i = 0; i < 40; ++i) {
        const uint16_t seq = uint16_t(65520 + i);  // crosses the wrap
        // Both the size and the fill depend on i, so a wrong packet can't pass for the right one.
        rtc::message_vector messages{rtpPacket(42, seq, 20 + i, int(i))};
        responder->outgoingChain(messages, nullptr);
        sentOriginals.push_back(messages[0]);
    }
    struct Case {
        const char* seqs;
        std::vector<size_t> expected;  // indexes into the packets sent
    };
    // Index 16 is 65520 + 16 = 65536, sent as number 0, so number 3 is index 19 and number 5 is
    // index 21. The last number sent is 23, at index 39.
    const Case cases[] = {
        {"65520", {0}},
        {"65535,65536,65537", {15, 16, 17}},  // 65536 on: after the wrap
        {"65522,65525,65530,65537", {2, 5, 10, 17}},  // 65537 is seq 1 after the wrap
        {"3,5,40,41,200", {19, 21}},                  // 40 on were never sent
        {"65000,65519", {}},                          // before the first
    };
    for (const auto& c : cases) {
        Sent sent;
        auto messages = nackFrom(42, c.seqs);
        // incomingChain may change the vector it is given, so a copy is kept to show that the NACK
        // came through unchanged.
        const auto nack = messages;
        responder->incomingChain(messages, sent.callback());
        EXPECT_EQ(messages, nack) << "the NACK goes on up the chain";
        std::vector<rtc::binary> expected;
        for (size_t i : c.expected) expected.push_back(sentOriginals[i]);
        EXPECT_EQ(sent.packets, expected) << c.seqs;
    }

    Sent other;
    auto messages = nackFrom(43, "65520,65521");
    responder->incomingChain(messages, other.callback());
    EXPECT_TRUE(other.packets.empty()) << "another SSRC's NACK";
}

TEST(RtcpNackResponder, Keeps512PacketsByDefault) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>();
    // 513 packets, numbered 1000 to 1512, are one more than the store holds, so number 1000 alone
    // is pushed out.
    for (uint32_t i = 0; i < 513; ++i) {
        rtc::message_vector messages{rtpPacket(42, uint16_t(1000 + i), 8, int(i & 0xFF))};
        responder->outgoingChain(messages, nullptr);
    }
    Sent sent;
    auto messages = nackFrom(42, "1000,1001,1512");
    responder->incomingChain(messages, sent.callback());
    ASSERT_EQ(sent.packets.size(), 2u) << "the oldest of 513 is gone";
    EXPECT_EQ(rtpOf(sent.packets[0]).seqNumber(), 1001);
    EXPECT_EQ(rtpOf(sent.packets[1]).seqNumber(), 1512);

    auto small = std::make_shared<rtc::RtcpNackResponder>(3);
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        rtc::message_vector m{rtpPacket(42, seq, 4)};
        small->outgoingChain(m, nullptr);
    }
    Sent fromSmall;
    // Five numbers are asked for in a store of three: 1 and 2 are gone, and 3, 4 and 5 come back
    // in that order.
    auto nack = nackFrom(42, "1,2,3,4,5");
    small->incomingChain(nack, fromSmall.callback());
    ASSERT_EQ(fromSmall.packets.size(), 3u);
    EXPECT_EQ(rtpOf(fromSmall.packets[0]).seqNumber(), 3);
    EXPECT_EQ(rtpOf(fromSmall.packets[2]).seqNumber(), 5);
}

TEST(RtcpNackResponder, RespondersSharingAStoreKeepEachPacketOnce) {
    auto store = std::make_shared<rtc::RtcpNackResponder::Store>(4);
    auto first = std::make_shared<rtc::RtcpNackResponder>(store);
    auto second = std::make_shared<rtc::RtcpNackResponder>(store);
    // Both send the same four packets: the store of four holds all of them.
    for (uint16_t seq = 1; seq <= 4; ++seq) {
        // Each packet reaches the store twice. If both copies took a place, the eight entries
        // would push out numbers 1 and 2 and the check for four answers below would fail.
        for (auto& responder : {first, second}) {
            rtc::message_vector m{rtpPacket(42, seq, 4, seq)};
            responder->outgoingChain(m, nullptr);
        }
    }
    for (auto& responder : {first, second}) {
        Sent sent;
        auto nack = nackFrom(42, "1,2,3,4");
        responder->incomingChain(nack, sent.callback());
        ASSERT_EQ(sent.packets.size(), 4u);
        // The answers come in the order in which the NACK names the packets, so number seq is at
        // index seq - 1.
        for (uint16_t seq = 1; seq <= 4; ++seq) EXPECT_EQ(sent.packets[seq - 1], rtpPacket(42, seq, 4, seq));
    }
    // A packet that differs under the same number is kept as well; the newest answers.
    rtc::message_vector other{rtpPacket(42, 4, 4, 99)};
    // It goes in through the second responder and is asked for through the first, so the answer
    // can only come from the shared store.
    second->outgoingChain(other, nullptr);
    Sent sent;
    auto nack = nackFrom(42, "4");
    first->incomingChain(nack, sent.callback());
    ASSERT_EQ(sent.packets.size(), 1u);
    EXPECT_EQ(sent.packets[0], rtpPacket(42, 4, 4, 99));
}

TEST(RtcpNackResponder, IgnoresMalformedRtcp) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>(8);
    rtc::message_vector stored{rtpPacket(42, 7, 4)};
    responder->outgoingChain(stored, nullptr);
    // The second to fourth entries do name the stored packet, SSRC 42 and number 7, and differ
    // from the good one at the end in one header byte each. A responder that skipped a check would
    // resend it. A length of 9 stands for 40 bytes where 16 are present.
    const rtc::message_vector cases[] = {
        {bytes({0x81, 205, 0, 1, 0, 0, 0, 1})},                          // too short for a NACK
        {bytes({0x81, 205, 0, 9, 0, 0, 0, 1, 0, 0, 0, 42, 0, 7, 0, 0})},  // length past the end
        {bytes({0x82, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 42, 0, 7, 0, 0})},  // not the NACK format
        {bytes({0x81, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 42, 0, 7, 0, 0})},  // payload-specific
        {rtc::binary{}},
    };
    for (const auto& c : cases) {
        Sent sent;
        auto messages = c;
        responder->incomingChain(messages, sent.callback());
        EXPECT_TRUE(sent.packets.empty()) << toHex(c[0]);
    }
    Sent sent;
    // The correct form must be answered, which shows that the silence above was not caused by an
    // empty store.
    rtc::message_vector good{bytes({0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 42, 0, 7, 0, 0})};
    responder->incomingChain(good, sent.callback());
    EXPECT_EQ(sent.packets.size(), 1u);
}

namespace {

// A generic NACK by hand: aiortc's builder folds repeats away, a hostile peer does not.
rtc::binary genericNack(uint32_t media, const std::vector<std::pair<uint16_t, uint16_t>>& entries) {
    // The RTCP length counts 32-bit words less one. The header and the two SSRCs are three words
    // and each entry is one more, hence 2 + entries. 290 entries give 292, which is 293 words or
    // 1172 bytes.
    const size_t words = 2 + entries.size();
    rtc::binary packet = bytes({0x81, 205, int(words >> 8), int(words & 0xFF), 0, 0, 0x04, 0xD2,
                                int(media >> 24), int((media >> 16) & 0xFF), int((media >> 8) & 0xFF),
                                int(media & 0xFF)});
    // An entry is a first number (PID) and a mask (BLP) of the 16 that follow: bit k of the mask
    // names PID + k + 1.
    for (const auto& [pid, blp] : entries)
        for (int v : {pid >> 8, pid & 0xFF, blp >> 8, blp & 0xFF}) packet.push_back(std::byte(v));
    return packet;
}

}  // namespace

TEST(RtcpNackResponder, ResendsEachPacketOncePerNackHoweverOftenItIsNamed) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>();
    std::vector<rtc::binary> originals;
    for (uint16_t seq = 100; seq < 120; ++seq) {
        rtc::message_vector m{rtpPacket(42, seq, 1160, seq)};
        responder->outgoingChain(m, nullptr);
        originals.push_back(m[0]);
    }
    // 107 named 290 times, 1,172 bytes; then repeats through the masks too.
    const std::vector<std::pair<uint16_t, uint16_t>> entries(290, {107, 0});
    ASSERT_EQ(genericNack(42, entries).size(), 1172u);
    std::vector<std::pair<uint16_t, uint16_t>> masks(50, {106, 0x0001});  // 106, 107
    masks.insert(masks.end(), 50, {100, 0x0041});                         // 100, 101, 107
    struct Case {
        const char* name;
        rtc::message_vector nack;
        std::vector<size_t> expected;  // indexes into the packets sent
    };
    // Packets are expected in the order in which they are first named. In the third case {110,
    // 0x0003} names 110, 111 and 112, {111, 0} adds nothing, and {109, 0x0007} adds 109 alone, so
    // the order is 10, 11, 12, 9. In the last case two NACKs share one message, and number 103
    // still goes out only once.
    const Case cases[] = {
        {"one packet named 290 times", {genericNack(42, entries)}, {7}},
        {"repeated masks", {genericNack(42, masks)}, {6, 7, 0, 1}},
        {"masks overlapping PIDs", {genericNack(42, {{110, 0x0003}, {111, 0}, {109, 0x0007}})}, {10, 11, 12, 9}},
        {"the same NACK twice in one compound",
         {[] {
             auto twice = genericNack(42, {{103, 0}});
             auto again = genericNack(42, {{103, 0x0001}});
             twice.insert(twice.end(), again.begin(), again.end());
             return twice;
         }()},
         {3, 4}},
    };
    for (const auto& c : cases) {
        Sent sent;
        auto messages = c.nack;
        responder->incomingChain(messages, sent.callback());
        std::vector<rtc::binary> expected;
        for (size_t i : c.expected) expected.push_back(originals[i]);
        EXPECT_EQ(sent.packets, expected) << c.name << ": " << sent.packets.size() << " resent";
    }
    // Each NACK is answered afresh.
    Sent again;
    auto messages = rtc::message_vector{genericNack(42, entries)};
    responder->incomingChain(messages, again.callback());
    EXPECT_EQ(again.packets.size(), 1u);
}

TEST(RtcpNackResponder, BoundsTheResendsOfOneNack) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>();
    for (uint32_t i = 0; i < 512; ++i) {
        rtc::message_vector m{rtpPacket(42, uint16_t(i), 1160)};
        responder->outgoingChain(m, nullptr);
    }
    // Every stored packet asked for: 32 entries of 17 each.
    std::vector<std::pair<uint16_t, uint16_t>> entries;
    // An entry with a full mask names its own number and the 16 after it, so steps of 17 name each
    // number once, with no gap and no overlap.
    for (uint16_t pid = 0; pid < 512; pid += 17) entries.emplace_back(pid, 0xFFFF);
    Sent sent;
    auto messages = rtc::message_vector{genericNack(42, entries)};
    responder->incomingChain(messages, sent.callback());
    // The limit lies below the number of stored packets named, so this shows that the responder
    // stops by itself.
    ASSERT_EQ(sent.packets.size(), rtc::RtcpNackResponder::kMaxResendsPerNack);
    for (size_t i = 0; i < sent.packets.size(); ++i)
        EXPECT_EQ(rtpOf(sent.packets[i]).seqNumber(), i) << "the first ones the NACK names";

    // Numbers never sent still cost a search each: only so many are looked up.
    for (const auto& [lastMask, resent] : {std::pair<uint16_t, size_t>{0x0003, 1}, {0x0007, 0}}) {
        std::vector<std::pair<uint16_t, uint16_t>> unknown;
        // 60 entries of 17 make 1,020 numbers, from 1000 to 2019, none of which is stored.
        for (uint16_t k = 0; k < 60; ++k) unknown.emplace_back(uint16_t(1000 + 17 * k), 0xFFFF);
        unknown.emplace_back(2100, lastMask);  // 1,023 or 1,024 numbers named so far
        // Number 5 is stored, so it shows whether the search got this far. With mask 0x0003 the
        // entry before it names 3 numbers, 1,023 in all, and number 5 is the 1,024th and is
        // resent. With 0x0007 it names 4, and number 5 falls outside the limit.
        unknown.emplace_back(5, 0);
        Sent late;
        auto nack = rtc::message_vector{genericNack(42, unknown)};
        responder->incomingChain(nack, late.callback());
        EXPECT_EQ(late.packets.size(), resent) << std::hex << lastMask;
    }
}

TEST(MediaHandlerChain, ViewerVideoChainReportsAndAnswersNacks) {
    // The streamer's video chain: pass-through, reporter, NACK responder.
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(42, "video-send", 96, 90000);
    auto head = std::make_shared<rtc::MediaHandler>();
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    head->addToChain(reporter);
    // The responder stands behind the reporter, so the report passes it on the way out. It must
    // not take a place in the store.
    head->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));

    reporter->setNeedsToReport();
    rtc::message_vector messages{rtpPacket(42, 500, 30)};
    head->outgoingChain(messages, nullptr);
    ASSERT_EQ(messages.size(), 2u);

    Sent sent;
    auto nack = nackFrom(42, "500");
    head->incomingChain(nack, sent.callback());
    ASSERT_EQ(sent.packets.size(), 1u) << "the report is not stored, the packet is";
    // messages[0] is the packet itself; the report was added behind it.
    EXPECT_EQ(sent.packets[0], messages[0]);
}

TEST(RtcpNackResponder, AnswersWhilePacketsAreStoredOnAnotherThread) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>(64);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        rtc::message_vector messages(1);
        for (uint32_t i = 0; !stop; ++i) {
            const uint16_t seq = uint16_t(i % 64);
            // Size and fill both follow from the number, which lets the reader check an answer by
            // its number alone.
            messages.assign(1, rtpPacket(42, seq, 16 + seq, seq));
            responder->outgoingChain(messages, nullptr);
        }
    });
    // The NACK is built once, since each call starts a Python process, and is copied for each
    // pass.
    const auto nack = nackFrom(42, "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16");
    size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first passes may run before anything is stored and get no answers, so the loop goes by
    // the number of answers and not by passes. The deadline ends it if answers stop coming.
    while (answered < 2000 && std::chrono::steady_clock::now() < deadline) {
        auto messages = nack;
        responder->incomingChain(messages, [&](const rtc::binary& p) {
            // Each answer is one whole packet, never one half overwritten.
            const uint16_t seq = rtpOf(p).seqNumber();
            // An ASSERT in here leaves only the lambda, not the test. A bad packet is reported and
            // not counted, and the loop goes on.
            ASSERT_EQ(p.size(), 12u + 16 + seq);
            for (size_t i = 12; i < p.size(); ++i) ASSERT_EQ(std::to_integer<int>(p[i]), seq);
            ++answered;
        });
    }
    stop = true;
    sender.join();
    EXPECT_GE(answered, 2000u);
}
