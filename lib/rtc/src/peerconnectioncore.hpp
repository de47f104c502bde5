// The working part of a peer connection: the transports, the tracks and channels,
// the state machine. Every user callback runs on the ICE transport's thread, outside
// the core's lock.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dtlstransport.hpp"
#include "icetransport.hpp"
#include "sctptransport.hpp"
#include "srtpsession.hpp"
#include "rtc/peerconnection.hpp"

namespace rtc::impl {

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
public:
    using State = PeerConnection::State;
    using GatheringState = PeerConnection::GatheringState;

    static std::shared_ptr<PeerConnectionCore> create(Configuration config);
    ~PeerConnectionCore();

    const Configuration config;

    State state() const;
    GatheringState gatheringState() const;
    void setLocalDescription();
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    void setRemoteDescription(Description description);
    std::shared_ptr<Track> addTrack(Description::Media description);
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init);
    void close();
    void resetCallbacks();

    synchronized_callback<State> stateCallback;
    synchronized_callback<GatheringState> gatheringCallback;
    synchronized_callback<Description> localDescriptionCallback;
    synchronized_callback<std::shared_ptr<DataChannel>> dataChannelCallback;

    // For tracks: protects the packet in place and sends it.
    bool sendMedia(binary& packet);
    // For data channels.
    bool sendChannelMessage(DataChannel& channel, const byte* data, size_t size, bool isBinary);
    void closeChannel(DataChannel& channel);
    size_t remoteMaxMessageSize() const;
    // Runs the callback on the layer's thread, unless the core is gone or silenced by then.
    void emit(const char* what, std::function<void()> callback);
    // Every piece of user code the connection calls (its own callbacks, those of its
    // tracks and channels, the media handlers) runs through here; false once silenced.
    bool deliver(const char* what, const std::function<void()>& callback);
    // No user code of this connection starts after this, and none still runs when it
    // returns, unless it is called from that code itself (it then ends with it).
    void silence();

private:
    explicit PeerConnectionCore(Configuration config);
    void init();
    void changeState(State state);
    void onIceState(IceTransport::State state);
    void onIceData(const uint8_t* data, size_t size);
    void onGatheringDone();
    void onDtlsConnected();
    void onDtlsFailed(const std::string& error);
    void onSctpConnected();
    void onSctpClosed();
    void onSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data);
    void onStreamReset(uint16_t stream);
    void handleDcep(uint16_t stream, const std::vector<uint8_t>& data);
    void routeRtcp(const binary& packet);
    void closeChannels();
    static SctpTransport::Reliability sctpReliability(const Reliability& reliability);

    mutable std::mutex m_mutex;
    std::mutex m_deliverMutex;
    std::condition_variable m_deliverIdle;
    bool m_silenced = false;
    int m_delivering = 0;
    std::unique_ptr<IceTransport> m_ice;
    std::shared_ptr<DtlsTransport> m_dtls;
    std::shared_ptr<SrtpSession> m_srtp;
    std::shared_ptr<SctpTransport> m_sctp;
    std::vector<std::shared_ptr<Track>> m_tracks;
    std::vector<std::shared_ptr<DataChannel>> m_unassigned;  // waiting for a stream id
    std::map<uint16_t, std::shared_ptr<DataChannel>> m_channels;
    std::optional<Description> m_local, m_remote;
    State m_state = State::New;
    GatheringState m_gathering = GatheringState::New;
    bool m_iceConnected = false;
    binary m_recvBuffer;  // only touched on the transport's thread
};

}  // namespace rtc::impl
