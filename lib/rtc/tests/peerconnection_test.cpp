// The peer connection against aiortc, an implementation nobody here wrote.
#include "rtc/peerconnection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// An upper bound, not a delay: the waits below return as soon as their condition holds, so only a
// failing test spends all of it.
constexpr auto kWait = 60s;

// Polls until the condition holds or the generous bound passes.
template <typename F>
bool eventually(F condition, std::chrono::seconds bound = kWait) {
    // The steady clock keeps the bound right when the wall clock is set while a test runs.
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, since the condition may have come true during the final
    // sleep. It also means the condition runs at least once, even with a zero bound, and may run
    // many times, so it should have no side effects.
    return condition();
}

// The aiortc answerer as a child process speaking JSON lines.
class Answerer {
public:
    Answerer() {
        int in[2], out[2];
        // Close-on-exec leaves Python with only the ends that dup2 copies onto 0 and 1, as the
        // copies do not inherit the flag. If the child also held the write end of its own input,
        // closeInput() could never give it an end of file.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const char* script = VANTOR_SOURCE_DIR "/lib/rtc/tests/aiortc_answerer.py";
            execl("/usr/bin/python3", "python3", script, static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stream flushing of
            // the copied test process. The parent then sees the pipe end, and waitFor() returns
            // empty instead of waiting out its bound.
            _exit(127);
        }
        // The parent must drop its copies of the child's ends. While out[1] stayed open here,
        // read() would not report end of file after the child's death and the reader thread could
        // not be joined.
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        // Started last, when m_out is set and the mutex, condition and queue it uses are all
        // constructed.
        m_reader = std::thread([this] { readLoop(); });
    }
    // The order matters: killing the child closes the last write end, which ends the blocked
    // read() and lets the join finish. Only then is m_out closed, so the descriptor never
    // disappears under the reader.
    ~Answerer() {
        closeInput();
        kill();
        if (m_reader.joinable()) m_reader.join();
        close(m_out);
    }
    void send(const std::string& line) {
        // One message is one line. The JSON dump escapes the line breaks inside an SDP text, so
        // the newline added here is the only one.
        std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) != ssize_t(text.size())) ADD_FAILURE() << "write to answerer";
    }
    void closeInput() {
        // The -1 left behind makes a second call harmless, which the destructor relies on after an
        // explicit close.
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    void kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            // Reaps the child so that no zombie stays. Forgetting the pid afterwards makes a
            // second kill() do nothing, as happens when a test kills the answerer and the
            // destructor follows; the system may have given the number to another process by then.
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    // The first event matching, waiting for it.
    std::optional<json> waitFor(const std::function<bool(const json&)>& match, std::chrono::seconds bound = kWait) {
        // Events are never removed, so one that arrived before the call is found too, and the same
        // event can satisfy several waits. The match function runs with m_mutex held and must not
        // call back into this object.
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<json> found;
        m_cond.wait_for(lock, bound, [&] {
            for (const auto& event : m_events)
                if (match(event)) {
                    found = event;
                    return true;
                }
            // Once the child's output has ended nothing more can come, so the wait stops early.
            // The queue is searched first, so an event sent just before the end still counts.
            return m_eof;
        });
        return found;
    }
    std::optional<json> waitForEvent(const std::string& name, std::chrono::seconds bound = kWait) {
        return waitFor([&](const json& e) { return e.value("event", "") == name; }, bound);
    }

private:
    // A read may end anywhere in a line. If a chunk holds one full line and half of the next, the
    // first is queued and the half stays in the buffer until its newline arrives.
    void readLoop() {
        std::string buffer;
        char chunk[4096];
        while (true) {
            ssize_t n = read(m_out, chunk, sizeof(chunk));
            // Zero is end of file and a negative value an error; both end the loop and lead to
            // m_eof.
            if (n <= 0) break;
            buffer.append(chunk, size_t(n));
            size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                std::lock_guard<std::mutex> lock(m_mutex);
                // With exceptions turned off, a line that is not JSON becomes a discarded value. A
                // throw would leave the thread function and end the whole test process.
                m_events.push_back(json::parse(line, nullptr, false));
                m_cond.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that a waiter cannot check the flag, miss the notification and
        // then sleep on.
        m_eof = true;
        m_cond.notify_all();
    }
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    // Filled by the reader thread and searched by the test thread; like m_eof, only touched with
    // m_mutex held.
    std::deque<json> m_events;
    bool m_eof = false;
};

rtc::Configuration configuration() {
    rtc::Configuration config;
    // The tests make the offer themselves, through setLocalDescription(), once their channels,
    // tracks and callbacks are in place.
    config.disableAutoNegotiation = true;
    return config;
}

// Makes the offer, waits for gathering, hands it to aiortc and returns its answer text.
std::string offerAndAnswer(rtc::PeerConnection& pc, Answerer& answerer) {
    std::atomic<bool> complete{false};
    std::string sdpFromCallback;
    std::mutex mutex;
    // Registered before setLocalDescription(), because gathering may complete on another thread
    // before that call's caller gets any further.
    pc.onGatheringStateChange([&](rtc::PeerConnection::GatheringState state) {
        if (state != rtc::PeerConnection::GatheringState::Complete) return;
        // Reading the description from inside the callback must work.
        auto description = pc.localDescription();
        std::lock_guard<std::mutex> lock(mutex);
        if (description) sdpFromCallback = std::string(*description);
        // Set after the text is stored, so whoever sees the flag also finds the offer.
        complete = true;
    });
    pc.setLocalDescription();
    EXPECT_TRUE(eventually([&] { return complete.load(); }));
    std::string offer;
    {
        std::lock_guard<std::mutex> lock(mutex);
        offer = sdpFromCallback;
    }
    // The offer goes to aiortc as one text with nothing sent later, so it must already hold the
    // candidates and the line that ends them.
    EXPECT_NE(offer.find("a=candidate:"), std::string::npos) << offer;
    EXPECT_NE(offer.find("a=end-of-candidates"), std::string::npos) << offer;
    EXPECT_EQ(pc.localDescription()->typeString(), "offer");
    answerer.send(json{{"sdp", offer}}.dump());
    auto answer = answerer.waitForEvent("answer");
    if (!answer) {
        // ASSERT macros need a function returning void, so the failure is recorded here and the
        // caller gets an empty text.
        ADD_FAILURE() << "aiortc gave no answer";
        return {};
    }
    return (*answer)["sdp"].get<std::string>();
}

// Keeps every state reported instead of the latest, so a state that lasts less than one polling
// interval is not missed. The callback holds a pointer to this object, which must therefore be
// declared before the connection and destroyed after it.
struct StateLog {
    std::mutex mutex;
    std::vector<rtc::PeerConnection::State> states;
    void attach(rtc::PeerConnection& pc) {
        pc.onStateChange([this](rtc::PeerConnection::State state) {
            std::lock_guard<std::mutex> lock(mutex);
            states.push_back(state);
        });
    }
    // True if the state was ever reported, even if the connection has since left it.
    bool reached(rtc::PeerConnection::State state) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(states.begin(), states.end(), state) != states.end();
    }
};

rtc::DataChannelInit unreliable() {
    rtc::DataChannelInit init;
    init.reliability.unordered = true;
    // A lost message is not repeated. The peer sees this setting: the first test expects ordered
    // false and maxRetransmits 0 in aiortc's event.
    init.reliability.maxRetransmits = 0;
    return init;
}

TEST(PeerConnection, DataChannelMessagesCrossBothWaysWithAiortc) {
    Answerer answerer;
    // What the callbacks touch outlives the connection.
    StateLog log;
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<rtc::binary> binaries;
    std::atomic<bool> opened{false};
    rtc::PeerConnection pc(configuration());
    log.attach(pc);
    auto channel = pc.createDataChannel("telemetry", unreliable());
    channel->onOpen([&] {
        opened = true;
        // Sending from inside the layer's callback works.
        channel->send(std::string("hello from us"));
    });
    channel->onMessage(
        [&](rtc::binary data) {
            std::lock_guard<std::mutex> lock(mutex);
            binaries.push_back(std::move(data));
        },
        [&](std::string data) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(std::move(data));
        });
    // Before the channel opens, a send is refused with an exception, not queued for later.
    EXPECT_THROW(channel->send(std::string("too early")), std::runtime_error);
    // The argument is evaluated first, so the local offer is in place before the answer to it is
    // applied.
    pc.setRemoteDescription(rtc::Description(offerAndAnswer(pc, answerer), "answer"));

    ASSERT_TRUE(eventually([&] { return opened.load(); }));
    // Checked without waiting: the Connected callback has to have run before the channel's open
    // callback.
    EXPECT_TRUE(log.reached(rtc::PeerConnection::State::Connected));
    auto announced = answerer.waitForEvent("datachannel");
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)["label"], "telemetry");
    EXPECT_EQ((*announced)["ordered"], false);
    EXPECT_EQ((*announced)["maxRetransmits"], 0);
    // aiortc answers as the DTLS client, so this side's channel ids are odd.
    EXPECT_EQ((*announced)["id"].get<int>() % 2, 1);
    EXPECT_EQ(channel->label(), "telemetry");

    // The leading zero byte shows that the length is carried along and the data not cut like a C
    // string. aiortc reports the three bytes in hex as 00ff7f.
    const rtc::binary bytes{std::byte{0}, std::byte{0xFF}, std::byte{0x7F}};
    channel->send(bytes);
    // An empty message needs special treatment, as SCTP cannot carry a message without data. It
    // must still arrive as an empty text, and its echo is the bare prefix.
    channel->send(std::string());
    EXPECT_TRUE(answerer.waitFor([](const json& e) { return e["event"] == "text" && e["data"] == "hello from us"; }));
    EXPECT_TRUE(answerer.waitFor([](const json& e) { return e["event"] == "binary" && e["data"] == "00ff7f"; }));
    EXPECT_TRUE(answerer.waitFor([](const json& e) { return e["event"] == "text" && e["data"] == ""; }));
    // Runs each check under the mutex, since the message callbacks append from another thread
    // while the test polls.
    auto received = [&](auto check) {
        return eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return check();
        });
    };
    // Counting instead of finding also catches a message delivered twice. No order is assumed,
    // because the channel is unordered.
    EXPECT_TRUE(received([&] { return std::count(texts.begin(), texts.end(), "hello from aiortc") == 1; }));
    EXPECT_TRUE(received([&] { return std::count(texts.begin(), texts.end(), "echo:hello from us") == 1; }));
    EXPECT_TRUE(received([&] { return std::count(texts.begin(), texts.end(), "echo:") == 1; }));
    EXPECT_TRUE(received([&] {
        return std::count(binaries.begin(), binaries.end(), rtc::binary{std::byte{1}, std::byte{2}, std::byte{3}}) == 1;
    }));
    // The expected echo is the five bytes of the prefix followed by 00 ff 7f, eight in all.
    rtc::binary echoed{std::byte{'e'}, std::byte{'c'}, std::byte{'h'}, std::byte{'o'}, std::byte{':'}};
    echoed.insert(echoed.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(received([&] { return std::count(binaries.begin(), binaries.end(), echoed) == 1; }));

    pc.close();
    EXPECT_TRUE(eventually([&] { return log.reached(rtc::PeerConnection::State::Closed); }));
    EXPECT_THROW(channel->send(std::string("after close")), std::runtime_error);
}


// A peer that announces max-message-size 0 sets no limit: messages larger than the
// 64 KiB assumed for a silent peer go both ways.
TEST(PeerConnection, MaxMessageSizeZeroIsNoLimit) {
    Answerer answerer;
    std::mutex mutex;
    std::vector<std::string> texts;
    std::atomic<bool> opened{false};
    rtc::PeerConnection pc(configuration());
    auto channel = pc.createDataChannel("telemetry");
    channel->onOpen([&] { opened = true; });
    channel->onMessage([](rtc::binary) {},
                       [&](std::string data) {
                           std::lock_guard<std::mutex> lock(mutex);
                           texts.push_back(std::move(data));
                       });
    std::string answer = offerAndAnswer(pc, answerer);
    auto at = answer.find("a=max-message-size:");
    ASSERT_NE(at, std::string::npos) << answer;
    // Replaces up to the line end but not the line break itself, so a line ending in 65536 becomes
    // one ending in 0 and the next line is untouched.
    answer.replace(at, answer.find_first_of("\r\n", at) - at, "a=max-message-size:0");
    pc.setRemoteDescription(rtc::Description(answer, "answer"));
    ASSERT_TRUE(eventually([&] { return opened.load(); }));

    // 64 KiB is 65536 bytes, so this is 4464 over; the echo with its prefix is 70005 bytes long.
    const std::string big(70000, 'x');
    EXPECT_GE(channel->maxMessageSize(), big.size());
    EXPECT_NO_THROW(channel->send(big));
    EXPECT_TRUE(answerer.waitFor([&](const json& e) { return e["event"] == "text" && e["data"] == big; }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(texts.begin(), texts.end(), "echo:" + big) == 1;
    }));
    pc.close();
}


rtc::binary rtpPacket(uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                      const std::vector<uint8_t>& payload) {
    // Twelve bytes are the fixed RTP header, with no extension or contributing sources, so the
    // payload starts at offset 12.
    rtc::binary packet(12 + payload.size());
    auto* p = reinterpret_cast<uint8_t*>(packet.data());
    p[0] = 0x80;
    p[1] = payloadType;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    // Header fields are big-endian. The shifts are 24, 16, 8 and 0, so a timestamp of 3000 becomes
    // 00 00 0B B8.
    for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    std::memcpy(p + 12, payload.data(), payload.size());
    return packet;
}

// Keeps what it sends and answers a generic NACK (RFC 4585) by sending the lost
// packets again; also keeps a note of every RTCP packet the peer sent.
class RecordingHandler : public rtc::MediaHandler {
public:
    void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& m : messages) {
            auto* p = reinterpret_cast<const uint8_t*>(m.data());
            // The key is the sequence number from header bytes 2 and 3. The SSRC is not part of
            // it, so one handler serves one stream; a repeated number replaces the older packet.
            sent[uint16_t(p[2] << 8 | p[3])] = m;
        }
    }
    void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& m : messages) {
            auto* p = reinterpret_cast<const uint8_t*>(m.data());
            rtcpTypes.push_back(p[1]);
            // Packet type 205 with format 1 is the generic NACK. Sixteen bytes are its 12-byte
            // header plus one pair of packet id and bitmask, which the reads below need.
            if (p[1] == 205 && (p[0] & 0x1F) == 1 && m.size() >= 16) {
                uint16_t pid = uint16_t(p[12] << 8 | p[13]);
                uint16_t blp = uint16_t(p[14] << 8 | p[15]);
                // Bit -1 stands for the packet id itself, and bit n for the packet n + 1 after it.
                // With pid 5 and blp 0x0005, bits 0 and 2 are set and packets 5, 6 and 8 are
                // looked up.
                for (int bit = -1; bit < 16; ++bit) {
                    if (bit >= 0 && !(blp & (1 << bit))) continue;
                    // The cast wraps like the sequence number does: pid 65535 with bit 0 gives 0.
                    auto it = sent.find(uint16_t(pid + bit + 1));
                    // A packet that was not kept is passed over. The mutex is held during send, so
                    // send must not lead back into this handler's outgoing().
                    if (it != sent.end()) send(it->second);
                }
            }
        }
        // The RTCP is used up here, so the caller finds nothing left in the vector.
        messages.clear();
    }
    std::mutex mutex;
    std::map<uint16_t, rtc::binary> sent;
    std::vector<uint8_t> rtcpTypes;
};

TEST(PeerConnection, MediaReachesAiortcAndANackIsAnswered) {
    Answerer answerer;
    // What the callbacks touch outlives the connection.
    StateLog log;
    std::atomic<int> opened{0};
    rtc::PeerConnection pc(configuration());
    log.attach(pc);
    rtc::Description::Video video("video-send", rtc::Description::Direction::SendOnly);
    video.addVideoCodec(96, "H264");
    video.addSSRC(42, "video-send", "stream1", "video-send");
    auto videoTrack = pc.addTrack(video);
    rtc::Description::Audio audio("audio-stream", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec(111);
    audio.addSSRC(2, "audio-stream", "stream1", "audio-stream");
    auto audioTrack = pc.addTrack(audio);
    auto handler = std::make_shared<RecordingHandler>();
    videoTrack->setMediaHandler(handler);
    videoTrack->onOpen([&] { ++opened; });
    audioTrack->onOpen([&] { ++opened; });
    EXPECT_EQ(videoTrack->mid(), "video-send");
    EXPECT_THROW(videoTrack->send(rtpPacket(96, 1, 0, 42, {0x41, 0})), std::runtime_error);

    pc.setRemoteDescription(rtc::Description(offerAndAnswer(pc, answerer), "answer"));
    // Each track's open callback adds one, so 2 means that both the video and the audio track are
    // open.
    ASSERT_TRUE(eventually([&] { return opened == 2; }));
    EXPECT_TRUE(videoTrack->isOpen());

    // Opus: a frame of nothing but its TOC byte is a valid packet.
    for (uint16_t seq = 100; seq < 110; ++seq) audioTrack->send(rtpPacket(111, seq, seq * 960u, 2, {0xF8}));
    EXPECT_TRUE(answerer.waitFor([](const json& e) { return e["event"] == "rtp" && e["ssrc"] == 2 && e["pt"] == 111; }));

    // Video with a gap: aiortc asks for sequence 5 again.
    for (uint16_t seq = 1; seq <= 12; ++seq) {
        auto packet = rtpPacket(96, seq, seq * 3000u, 42, {0x41, 0x9A, 0x00, 0x01});
        if (seq == 5) {
            // Puts packet 5 in the handler's store by hand. The receiver sees 4 followed by 6,
            // while the handler can still answer for 5.
            rtc::message_vector held{packet};
            handler->outgoing(held, nullptr);  // kept for the retransmission, never sent
            continue;
        }
        videoTrack->send(packet);
    }
    EXPECT_TRUE(answerer.waitFor([](const json& e) { return e["event"] == "rtp" && e["ssrc"] == 42 && e["seq"] == 12; }));
    auto nack = answerer.waitForEvent("nack");
    ASSERT_TRUE(nack);
    EXPECT_EQ((*nack)["ssrc"], 42);
    // The loop skipped sequence 5, so its arrival can only come from the handler's reply to the
    // NACK.
    EXPECT_TRUE(answerer.waitFor([](const json& e) { return e["event"] == "rtp" && e["ssrc"] == 42 && e["seq"] == 5; }));
    {
        std::lock_guard<std::mutex> lock(handler->mutex);
        EXPECT_NE(std::count(handler->rtcpTypes.begin(), handler->rtcpTypes.end(), 205), 0);
    }
    pc.close();
    EXPECT_TRUE(eventually([&] { return !videoTrack->isOpen() && videoTrack->isClosed(); }));
    EXPECT_THROW(videoTrack->send(rtpPacket(96, 13, 0, 42, {0x41, 0})), std::runtime_error);
}

TEST(PeerConnection, WrongFingerprintFailsTheConnection) {
    Answerer answerer;
    auto pc = std::make_shared<rtc::PeerConnection>(configuration());
    auto channel = pc->createDataChannel("bitrate", unreliable());
    std::string answer = offerAndAnswer(*pc, answerer);
    auto at = answer.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    // Steps past the prefix to the first digit of the fingerprint.
    at += std::strlen("a=fingerprint:sha-256 ");
    // Flip one hex digit of the peer's fingerprint.
    answer[at] = answer[at] == 'A' ? 'B' : 'A';
    std::atomic<bool> failed{false}, opened{false};
    channel->onOpen([&] { opened = true; });
    std::mutex mutex;
    auto holder = pc;  // dropped inside the callback: the last reference goes on the layer's thread
    pc->onStateChange([&, weak = std::weak_ptr<rtc::PeerConnection>(pc)](rtc::PeerConnection::State state) {
        if (state != rtc::PeerConnection::State::Failed) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            holder.reset();
        }
        failed = true;  // last: the test may end as soon as it sees this
    });
    pc->setRemoteDescription(rtc::Description(answer, "answer"));
    // Leaves holder as the remaining owner, so the reset inside the callback can destroy the
    // connection from within its own callback.
    pc.reset();
    EXPECT_TRUE(eventually([&] { return failed.load(); }));
    // With a certificate that does not match the answer, the channel must never have opened.
    EXPECT_FALSE(opened.load());
}

// A user frees what its callbacks use once the connection is gone: the destructor
// must not return while one of them still runs on the layer's thread.
TEST(PeerConnection, DestructorWaitsForACallbackRunningOnTheLayersThread) {
    struct Shared {
        // The callback sets inside on entry and finished on exit, and the test sets destroyed once
        // the destructor has returned. If the callback sees destroyed while still running, the
        // destructor did not wait.
        std::atomic<bool> inside{false}, destroyed{false}, finished{false}, sawDestroyed{false};
    };
    auto shared = std::make_shared<Shared>();  // outlives the test if the layer gets it wrong
    auto pc = std::make_unique<rtc::PeerConnection>(configuration());
    pc->onGatheringStateChange([shared](rtc::PeerConnection::GatheringState state) {
        if (state != rtc::PeerConnection::GatheringState::InProgress) return;
        shared->inside = true;
        // Correct, this waits out the bound; wrong, the destructor has returned meanwhile.
        shared->sawDestroyed = eventually([&] { return shared->destroyed.load(); }, 3s);
        shared->finished = true;
    });
    pc->setLocalDescription();
    // The destructor must start while the callback is running; otherwise there would be nothing
    // for it to wait for.
    ASSERT_TRUE(eventually([&] { return shared->inside.load(); }));
    pc.reset();
    shared->destroyed = true;
    // sawDestroyed is written before finished, so it holds its final value once this passes.
    ASSERT_TRUE(eventually([&] { return shared->finished.load(); }));
    EXPECT_FALSE(shared->sawDestroyed.load());
}

TEST(PeerConnection, AnswerThatDoesNotFitThrows) {
    Answerer answerer;
    rtc::PeerConnection pc(configuration());
    pc.createDataChannel("joystick", unreliable());
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description("v=0\r\n", "answer")), std::invalid_argument)
        << "an answer before any offer";
    std::string answer = offerAndAnswer(pc, answerer);
    // Removes every line that starts with the prefix, from the line break before it up to the one
    // after it, so one break remains between the neighbours. The search for the end starts at at +
    // 2 to skip the leading break. Removing an m= line leaves its attribute lines behind.
    auto without = [&](const std::string& prefix) {
        std::string text = answer;
        size_t at;
        while ((at = text.find("\r\n" + prefix)) != std::string::npos) text.erase(at, text.find("\r\n", at + 2) - at);
        return text;
    };
    // The same text that is accepted at the end of the test, but labelled as an offer while this
    // side's own offer is open.
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(answer, "offer")), std::invalid_argument);
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(without("a=fingerprint"), "answer")), std::invalid_argument);
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(without("a=ice-ufrag"), "answer")), std::invalid_argument);
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(without("m=application"), "answer")), std::invalid_argument);
    EXPECT_THROW(rtc::Description("not sdp at all", "answer"), std::invalid_argument);
    // None of the refused descriptions may leave anything behind.
    EXPECT_FALSE(pc.remoteDescription());
    // The good answer is still taken afterwards.
    EXPECT_NO_THROW(pc.setRemoteDescription(rtc::Description(answer, "answer")));
}

TEST(PeerConnection, PeerThatGoesAwayEndsTheConnection) {
    Answerer answerer;
    StateLog log;
    rtc::PeerConnection pc(configuration());
    log.attach(pc);
    auto channel = pc.createDataChannel("joystick", unreliable());
    pc.setRemoteDescription(rtc::Description(offerAndAnswer(pc, answerer), "answer"));
    ASSERT_TRUE(eventually([&] { return log.reached(rtc::PeerConnection::State::Connected); }));
    // Waiting for the open channel too makes sure that an established connection is lost, not one
    // still being set up.
    ASSERT_TRUE(eventually([&] { return channel->isOpen(); }));
    answerer.kill();  // no goodbye of any kind
    // A killed peer is noticed only by its silence, hence the longer bound. Either state counts as
    // noticing it.
    EXPECT_TRUE(eventually(
        [&] {
            return log.reached(rtc::PeerConnection::State::Disconnected) ||
                   log.reached(rtc::PeerConnection::State::Failed);
        },
        120s));
}

TEST(PeerConnection, PeerThatNeverConnectsFailsInBoundedTime) {
    Answerer answerer;
    StateLog log;
    rtc::PeerConnection pc(configuration());
    log.attach(pc);
    pc.createDataChannel("joystick", unreliable());
    std::string answer = offerAndAnswer(pc, answerer);
    // The answer text is already in hand, so the connection can still be started, but nobody is
    // left to respond.
    answerer.kill();
    // As a browser answers: candidates trickled elsewhere, none in the text.
    std::string stripped;
    size_t start = 0;
    while (start < answer.size()) {
        // Without a final line break the rest of the text is the last line, and start then moves
        // past the size and ends the loop. For "a\r\nb\r\n" start goes 0, 3, 6 and stops at the
        // size, adding no empty line.
        size_t end = answer.find("\r\n", start);
        if (end == std::string::npos) end = answer.size();
        std::string line = answer.substr(start, end - start);
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a starts-with test.
        if (line.rfind("a=candidate:", 0) != 0 && line != "a=end-of-candidates") stripped += line + "\r\n";
        start = end + 2;
    }
    pc.setRemoteDescription(rtc::Description(stripped, "answer"));
    EXPECT_TRUE(eventually([&] { return log.reached(rtc::PeerConnection::State::Failed); }, 120s));
    EXPECT_FALSE(log.reached(rtc::PeerConnection::State::Connected));
}

}  // namespace
