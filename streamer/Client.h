// One viewer: its peer connection, its two tracks, its three data channels and the
// media state that decides when it receives samples.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "rtc/rtc.hpp"

struct ClientTrackData {
    ClientTrackData(std::shared_ptr<rtc::Track> t, std::shared_ptr<rtc::RtcpSrReporter> s)
        : track(std::move(t)), sender(std::move(s)) {}
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtcpSrReporter> sender;
};

class Client {
public:
    enum class State : int32_t { Waiting = 0, WaitingForVideo = 1, WaitingForAudio = 2, Ready = 3 };

    explicit Client(std::shared_ptr<rtc::PeerConnection> pc);

    const std::shared_ptr<rtc::PeerConnection>& peerConnection() const { return m_peerConnection; }

    void addVideoTrack(const nlohmann::json& media, uint32_t ssrc, const std::string& mid,
                       const std::string& msid, std::function<void()> onOpen);
    void addAudioTrack(int payloadType, uint32_t ssrc, const std::string& mid,
                       const std::string& msid, std::function<void()> onOpen);
    void addDataChannel(const std::string& label, std::function<void()> onOpen,
                        std::function<void(rtc::binary)> onBinary,
                        std::function<void(std::string)> onText);

    State getState() const;
    void setState(State state);

    // Whether the viewer's answer arrived, and when its offer was made.
    void markAnswered() { m_answered = true; }
    bool answered() const { return m_answered; }
    std::chrono::steady_clock::time_point createdAt() const { return m_createdAt; }
    // Unique for the process: tells a viewer from a later one of the same id.
    uint64_t serial() const { return m_serial; }

    std::optional<std::shared_ptr<ClientTrackData>> video;
    std::optional<std::shared_ptr<ClientTrackData>> audio;
    std::unordered_map<std::string, std::shared_ptr<rtc::DataChannel>> dataChannels;

private:
    std::shared_ptr<rtc::PeerConnection> m_peerConnection;
    mutable std::shared_mutex m_mutex;
    State m_state = State::Waiting;
    std::atomic<bool> m_answered{false};
    std::chrono::steady_clock::time_point m_createdAt = std::chrono::steady_clock::now();
    const uint64_t m_serial;
};

const char* clientStateName(Client::State state);

// The Opus format parameters of the viewers' audio track.
extern const char* const kOpusFormatParameters;
