#include "Client.h"

using nlohmann::json;

const char* const kOpusFormatParameters =
    "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";

namespace {
std::atomic<uint64_t> nextSerial{1};

// Every viewer's track of a kind sends the very same packets (the camera's, numbered
// by its source; the audio numbered and timed for all by the fan-out), so the
// retransmission store of a kind is one for all: each packet kept once, not once per
// viewer.
std::shared_ptr<rtc::RtcpNackResponder> nackResponder(bool video) {
    static const auto videoStore = std::make_shared<rtc::RtcpNackResponder::Store>(512);
    static const auto audioStore = std::make_shared<rtc::RtcpNackResponder::Store>(512);
    return std::make_shared<rtc::RtcpNackResponder>(video ? videoStore : audioStore);
}
}  // namespace

Client::Client(std::shared_ptr<rtc::PeerConnection> pc)
    : m_peerConnection(std::move(pc)), m_serial(nextSerial++) {}

void Client::addVideoTrack(const json& media, uint32_t ssrc, const std::string& mid,
                           const std::string& msid, std::function<void()> onOpen) {
    rtc::Description::Video description(mid, rtc::Description::Direction::SendOnly);
    // Read through a copy: a missing entry then reads as null and fails with the JSON
    // library's type error, where a const read of it is undefined.
    json entries = media;
    json rtp = entries["rtp"][0];
    int payloadType = rtp["payload"].get<int>();
    description.addVideoCodec(payloadType, rtp["codec"].get<std::string>());
    description.addSSRC(ssrc, mid, msid, mid);
    auto track = m_peerConnection->addTrack(description);

    auto config = std::make_shared<rtc::RtpPacketizationConfig>(
        ssrc, mid, static_cast<uint8_t>(payloadType), rtp["rate"].get<uint32_t>(), 0);
    // The camera's packets are complete RTP already: the first handler passes them on.
    auto passThrough = std::make_shared<rtc::MediaHandler>();
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    passThrough->addToChain(reporter);
    passThrough->addToChain(nackResponder(true));
    track->setMediaHandler(passThrough);
    track->onOpen(std::move(onOpen));
    video = std::make_shared<ClientTrackData>(track, reporter);
}

void Client::addAudioTrack(int payloadType, uint32_t ssrc, const std::string& mid,
                           const std::string& msid, std::function<void()> onOpen) {
    rtc::Description::Audio description(mid, rtc::Description::Direction::SendOnly);
    description.addOpusCodec(payloadType, std::string(kOpusFormatParameters));
    description.addSSRC(ssrc, mid, msid, mid);
    auto track = m_peerConnection->addTrack(description);

    auto config = std::make_shared<rtc::RtpPacketizationConfig>(
        ssrc, mid, static_cast<uint8_t>(payloadType), 48000, 0);
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>>(config);
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    packetizer->addToChain(reporter);
    packetizer->addToChain(nackResponder(false));
    track->setMediaHandler(packetizer);
    track->onOpen(std::move(onOpen));
    audio = std::make_shared<ClientTrackData>(track, reporter);
}

void Client::addDataChannel(const std::string& label, std::function<void()> onOpen,
                            std::function<void(rtc::binary)> onBinary,
                            std::function<void(std::string)> onText) {
    rtc::DataChannelInit init;
    // Unordered with no retransmits makes the channel behave like UDP: a lost message is gone, but
    // it never holds back a newer one.
    init.reliability.unordered = true;
    init.reliability.maxRetransmits = 0;
    auto channel = m_peerConnection->createDataChannel(label, init);
    channel->onOpen(std::move(onOpen));
    channel->onMessage(std::move(onBinary), std::move(onText));
    // A repeated label keeps the first channel in the map.
    dataChannels.emplace(label, channel);
}

Client::State Client::getState() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_state;
}

void Client::setState(State state) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_state = state;
}

const char* clientStateName(Client::State state) {
    switch (state) {
        case Client::State::WaitingForVideo: return "WaitingForVideo";
        case Client::State::WaitingForAudio: return "WaitingForAudio";
        case Client::State::Ready: return "Ready";
        default: return "Waiting";
    }
}
