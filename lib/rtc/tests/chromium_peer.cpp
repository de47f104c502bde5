// A test peer built on the rtc layer, for a browser at the other end: it offers H.264
// video forwarded from an RTP port, Opus audio from one-frame files, and three
// unordered, unretransmitted data channels that echo what they receive.
//
// Signalling is JSON lines: the offer (once gathering is complete) and events go to
// standard output, the answer comes on standard input. The program ends when its
// input ends, when the connection fails or closes, or when no answer comes in time.
//
//   chromium_peer --video-port PORT --opus-dir DIR [--answer-timeout SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peerconnection.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/rtp.hpp"
#include "rtc/rtppacketizer.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each SSRC goes both into the SDP, through addSSRC, and into the track's packetization config.
// The two must agree, or the browser could not match packets to the track it was offered.
constexpr uint32_t kVideoSsrc = 0x1a2b3c01;
constexpr uint32_t kAudioSsrc = 0x1a2b3c02;
constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kOpusPayloadType = 111;

// Shared by emit and the logger callback, so lines written by different threads do not mix.
std::mutex g_outMutex;
// Set by finish or at the end of main's loop; the worker threads and main poll it, each with a
// bounded wait, so they notice it soon.
std::atomic<bool> g_stop{false};
std::atomic<int> g_exitCode{0};

void emit(const json& line) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::cout << line.dump() << std::endl;
}

// Only a swap from 0 changes the exit code, so the first nonzero one stays: finish(2) followed by
// finish(3) leaves 2. Callable from library callbacks, since both variables are atomic.
void finish(int code) {
    int expected = 0;
    g_exitCode.compare_exchange_strong(expected, code);
    g_stop = true;
}

std::string text(rtc::PeerConnection::State state) {
    std::ostringstream out;
    out << state;
    return out.str();
}

// Forwards RTP made elsewhere: only the SSRC and payload type become the track's, and
// the config follows the packets' clock so sender reports match what was sent.
class RtpForwarder final : public rtc::MediaHandler {
public:
    explicit RtpForwarder(std::shared_ptr<rtc::RtpPacketizationConfig> config) : m_config(std::move(config)) {}

    // Works in place and leaves sequence numbers as the source made them. With several messages in
    // one call, the config ends up holding the timestamp of the last RTP one.
    void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
        for (auto& message : messages) {
            // Must come before the cast: isRtp also rejects data too short to hold an RTP header.
            // Anything else is emptied rather than erased, so the vector keeps its length.
            if (!rtc::isRtp(message)) {
                message.clear();
                continue;
            }
            auto* header = reinterpret_cast<rtc::RtpHeader*>(message.data());
            header->setSsrc(m_config->ssrc);
            header->setPayloadType(m_config->payloadType);
            m_config->timestamp = header->timestamp();
        }
    }

private:
    std::shared_ptr<rtc::RtpPacketizationConfig> m_config;
};

// What the worker threads need of one track. The members are shared pointers, so the copy handed
// to a thread refers to the same track, config and reporter.
struct Sender {
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> config;
    std::shared_ptr<rtc::RtcpSrReporter> reporter;
};

Sender addVideo(rtc::PeerConnection& pc) {
    rtc::Description::Video media("video", rtc::Description::Direction::SendOnly);
    media.addVideoCodec(kVideoPayloadType, "H264");
    media.addSSRC(kVideoSsrc, "chromium-peer", "stream", "video-track");
    Sender sender;
    sender.track = pc.addTrack(media);
    // 90000 is the RTP clock rate of H.264, the unit of the timestamps that the forwarder copies
    // into this config.
    sender.config = std::make_shared<rtc::RtpPacketizationConfig>(kVideoSsrc, "chromium-peer",
                                                                  kVideoPayloadType, 90000);
    // The order matters: the forwarder runs first on the way out, so the reporter and the NACK
    // responder see packets that already carry the track's SSRC and payload type.
    auto chain = std::make_shared<RtpForwarder>(sender.config);
    sender.reporter = std::make_shared<rtc::RtcpSrReporter>(sender.config);
    chain->addToChain(sender.reporter);
    chain->addToChain(std::make_shared<rtc::RtcpNackResponder>());
    sender.track->setMediaHandler(chain);
    return sender;
}

Sender addAudio(rtc::PeerConnection& pc) {
    rtc::Description::Audio media("audio", rtc::Description::Direction::SendOnly);
    media.addOpusCodec(kOpusPayloadType);
    media.addSSRC(kAudioSsrc, "chromium-peer", "stream", "audio-track");
    Sender sender;
    sender.track = pc.addTrack(media);
    sender.config = std::make_shared<rtc::RtpPacketizationConfig>(kAudioSsrc, "chromium-peer",
                                                                  kOpusPayloadType, 48000);
    // Here the head of the chain builds the RTP packets itself from bare Opus frames, whereas the
    // video chain receives finished packets.
    auto chain = std::make_shared<rtc::AudioRtpPacketizer<48000>>(sender.config);
    sender.reporter = std::make_shared<rtc::RtcpSrReporter>(sender.config);
    chain->addToChain(sender.reporter);
    chain->addToChain(std::make_shared<rtc::RtcpNackResponder>());
    sender.track->setMediaHandler(chain);
    return sender;
}

// Returns one frame per file, in name order. Names starting with a dot are skipped, which covers
// "." and ".." as well; a directory that cannot be opened gives an empty list, which main treats
// as an error.
std::vector<rtc::binary> readFrames(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        closedir(dir);
    }
    // readdir gives no order, and the frames must play in sequence. The comparison is by
    // characters, so "10" sorts before "9" and numbered names need leading zeros.
    std::sort(names.begin(), names.end());
    std::vector<rtc::binary> frames;
    for (const auto& name : names) {
        std::ifstream in(directory + "/" + name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An unreadable file reads as empty too, so it is dropped here in the same way.
        if (bytes.empty()) continue;
        rtc::binary frame(bytes.size());
        std::memcpy(frame.data(), bytes.data(), bytes.size());
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Returns a descriptor the caller must close, or -1. It is bound to loopback, so only senders on
// this machine reach it.
int bindUdp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A send that fails (the connection just went) is reported once the loop ends anyway.
void sendQuietly(rtc::Track& track, const rtc::byte* data, size_t size) {
    try {
        if (track.isOpen()) track.send(data, size);
    } catch (const std::exception& e) {
        emit({{"event", "send-error"}, {"mid", track.mid()}, {"error", e.what()}});
    }
}

// Runs on its own thread until g_stop. One datagram is taken as one RTP packet; what arrives
// before the track opens is read and dropped by sendQuietly, so it does not pile up in the socket.
void forwardVideo(int fd, const Sender& video) {
    rtc::binary packet(2048);
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        // The 200 ms timeout bounds how long a silent port can delay noticing g_stop.
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(fd, packet.data(), packet.size(), 0);
        if (n <= 0) continue;
        sendQuietly(*video.track, packet.data(), size_t(n));
    }
}

// Runs on its own thread and plays the frames in a loop, one every 20 ms. The frames are held by
// reference and must outlive the thread.
void playAudio(const std::vector<rtc::binary>& frames, const Sender& audio) {
    auto next = std::chrono::steady_clock::now();
    size_t index = 0;
    while (!g_stop) {
        // Waking at absolute times keeps the pace: time spent sending is taken out of the next
        // sleep instead of adding up.
        next += 20ms;
        std::this_thread::sleep_until(next);
        // Until the track opens the clock still runs but index does not move, so playback starts
        // at the first frame and without a burst of overdue ones.
        if (frames.empty() || !audio.track->isOpen()) continue;
        const auto& frame = frames[index++ % frames.size()];
        sendQuietly(*audio.track, frame.data(), frame.size());
        // Advanced after the send, because the packetizer stamps the frame with the timestamp it
        // finds in the config.
        audio.config->timestamp += 960;  // 20 ms at 48 kHz
    }
}

// Asks each reporter about once a second for a sender report. The report itself leaves with the
// track's next RTP packet, so an idle track sends none.
void report(const std::vector<Sender>& senders) {
    while (!g_stop) {
        // Ten short sleeps instead of one long one, so that joining this thread at the end takes
        // about 100 ms at most.
        for (int i = 0; i < 10 && !g_stop; ++i) std::this_thread::sleep_for(100ms);
        for (const auto& sender : senders) sender.reporter->setNeedsToReport();
    }
}

void attachEcho(const std::shared_ptr<rtc::DataChannel>& channel) {
    // The channel holds its own callbacks; capturing a shared_ptr in one of them would make the
    // channel keep itself alive.
    std::weak_ptr<rtc::DataChannel> weak = channel;
    const std::string label = channel->label();
    channel->onOpen([label] { emit({{"event", "open"}, {"label", label}}); });
    channel->onClosed([label] { emit({{"event", "closed"}, {"label", label}}); });
    channel->onMessage([weak, label](rtc::message_variant data) {
        const bool isBinary = std::holds_alternative<rtc::binary>(data);
        // Measured before the send below, which moves data away.
        const size_t size = isBinary ? std::get<rtc::binary>(data).size() : std::get<std::string>(data).size();
        emit({{"event", "message"}, {"label", label}, {"binary", isBinary}, {"size", size}});
        try {
            if (auto ch = weak.lock()) ch->send(std::move(data));
        } catch (const std::exception& e) {
            emit({{"event", "send-error"}, {"label", label}, {"error", e.what()}});
        }
    });
}

// Accepts 1 to 65535, for the timeout as well as the port. Text without a number and values too
// big for an int make stoi throw, and end in the same message and exit code 64.
int parsePositive(const std::string& value, const char* what) {
    try {
        int n = std::stoi(value);
        if (n > 0 && n <= 65535) return n;
    } catch (const std::exception&) {
    }
    std::cerr << "chromium_peer: bad " << what << ": " << value << "\n";
    std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
    int videoPort = 0;
    int answerTimeout = 120;
    std::string opusDir;
    // Arguments are read as key and value pairs. A last key without a value is not looked at; if
    // it was a required one, the check after the loop reports it.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--video-port") videoPort = parsePositive(argv[i + 1], "port");
        else if (key == "--opus-dir") opusDir = argv[i + 1];
        else if (key == "--answer-timeout") answerTimeout = parsePositive(argv[i + 1], "timeout");
        else {
            std::cerr << "usage: chromium_peer --video-port PORT --opus-dir DIR [--answer-timeout S]\n";
            return 64;
        }
    }
    if (!videoPort || opusDir.empty()) {
        std::cerr << "usage: chromium_peer --video-port PORT --opus-dir DIR [--answer-timeout S]\n";
        return 64;
    }
    // Logs go to standard error, leaving standard output to the JSON lines that the other side
    // parses.
    rtc::InitLogger(rtc::LogLevel::Info, [](rtc::LogLevel, std::string message) {
        std::lock_guard<std::mutex> lock(g_outMutex);
        std::cerr << "rtc: " << message << std::endl;
    });

    const int videoFd = bindUdp(uint16_t(videoPort));
    if (videoFd < 0) {
        std::cerr << "chromium_peer: cannot bind 127.0.0.1:" << videoPort << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    const auto frames = readFrames(opusDir);
    if (frames.empty()) {
        std::cerr << "chromium_peer: no Opus frames in " << opusDir << "\n";
        return 1;
    }

    std::vector<std::thread> threads;
    {
        // This scope destroys the connection, and with it the callbacks that emit, before the exit
        // event is written as the last line.
        rtc::Configuration config;
        // Without automatic negotiation the offer waits for setLocalDescription below, so it
        // covers both tracks and all three channels at once.
        config.disableAutoNegotiation = true;
        rtc::PeerConnection pc(config);
        pc.onStateChange([](rtc::PeerConnection::State state) {
            emit({{"event", "state"}, {"state", text(state)}});
            // A browser that went away does not come back here.
            if (state == rtc::PeerConnection::State::Disconnected) finish(2);
            if (state == rtc::PeerConnection::State::Failed) finish(2);
            if (state == rtc::PeerConnection::State::Closed) finish(3);
        });
        pc.onGatheringStateChange([&pc](rtc::PeerConnection::GatheringState state) {
            // The offer is sent once, with all candidates already in it; the input loop has no way
            // to take further candidates from the other side.
            if (state != rtc::PeerConnection::GatheringState::Complete) return;
            auto offer = pc.localDescription();
            if (offer) emit({{"type", offer->typeString()}, {"sdp", std::string(*offer)}});
        });
        const Sender video = addVideo(pc);
        const Sender audio = addAudio(pc);
        rtc::DataChannelInit init;
        init.reliability.unordered = true;
        init.reliability.maxRetransmits = 0;
        std::vector<std::shared_ptr<rtc::DataChannel>> channels;
        for (const char* label : {"joystick", "telemetry", "bitrate"}) {
            channels.push_back(pc.createDataChannel(label, init));
            attachEcho(channels.back());
        }
        pc.setLocalDescription();

        threads.emplace_back(forwardVideo, videoFd, video);
        // std::cref avoids copying the frames; they live in main beyond the join below.
        threads.emplace_back(playAudio, std::cref(frames), audio);
        threads.emplace_back(report, std::vector<Sender>{video, audio});

        // Standard input: the answer, then nothing until it ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(answerTimeout);
        bool answered = false;
        std::string buffer;
        // Waits at most 200 ms per turn, so that a stop requested by a state callback and the
        // answer deadline are both noticed without any input.
        while (!g_stop) {
            pollfd p{0, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char chunk[8192];
                ssize_t n = read(0, chunk, sizeof(chunk));
                if (n <= 0) {
                    emit({{"event", "input-ended"}});
                    // The end of input is the normal way to stop once an answer was taken, hence
                    // code 0; before that it counts as a failure, code 4.
                    finish(answered ? 0 : 4);
                    break;
                }
                buffer.append(chunk, size_t(n));
                // Bounds what is collected while waiting for the answer: 1 << 20 is 1 MiB.
                if (!answered && buffer.size() > (1u << 20)) {
                    emit({{"event", "error"}, {"error", "answer line too long"}});
                    finish(5);
                }
            }
            size_t nl;
            // A read may end in the middle of a line, so an unfinished piece stays in the buffer
            // until its newline arrives. Lines after the accepted answer are not parsed.
            while (!answered && (nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                try {
                    auto message = json::parse(line);
                    // A missing "sdp" or text that is not valid SDP throws and ends the program
                    // with code 5; a missing "type" counts as "answer".
                    pc.setRemoteDescription(rtc::Description(message.at("sdp").get<std::string>(),
                                                             message.value("type", "answer")));
                    answered = true;
                    emit({{"event", "answer-taken"}});
                } catch (const std::exception& e) {
                    emit({{"event", "error"}, {"error", e.what()}});
                    finish(5);
                }
            }
            if (!answered && std::chrono::steady_clock::now() > deadline) {
                emit({{"event", "error"}, {"error", "no answer in time"}});
                finish(6);
            }
        }
        // The workers are joined before the connection closes, so none of them is sending on a
        // track while it is torn down.
        g_stop = true;
        for (auto& thread : threads) thread.join();
        pc.close();
    }
    // Closed only after forwardVideo has ended; a descriptor closed earlier could be reused while
    // that thread still polled its number.
    close(videoFd);
    emit({{"event", "exit"}, {"code", g_exitCode.load()}});
    return g_exitCode;
}
