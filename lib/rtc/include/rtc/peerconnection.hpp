// A WebRTC peer connection that makes the offer: ICE, DTLS, SRTP media and SCTP
// data channels to one remote peer.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "rtc/common.hpp"
#include "rtc/configuration.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/description.hpp"
#include "rtc/track.hpp"

namespace rtc {

namespace impl {
class PeerConnectionCore;
}

class PeerConnection {
public:
    enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
    enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };
    enum class SignalingState : int { Stable = 0, HaveLocalOffer = 1, HaveRemoteOffer = 2 };

    PeerConnection();
    explicit PeerConnection(Configuration config);
    // Closes the connection; safe from inside the connection's own callbacks.
    // Elsewhere it waits for a callback of the connection (or of its tracks and
    // channels) that is running, and none starts afterwards: do not hold a lock such a
    // callback takes while destroying the connection.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    const Configuration& config() const;
    State state() const;
    GatheringState gatheringState() const;

    // Without a type: makes the offer of every track and channel added so far and
    // starts gathering candidates. This side always offers.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // The offer; with the candidates and end-of-candidates once gathering is complete.
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    // Takes the peer's answer; throws std::invalid_argument when it does not fit the offer.
    void setRemoteDescription(Description description);

    std::shared_ptr<Track> addTrack(Description::Media description);
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});
    void close();

    void onStateChange(std::function<void(State state)> callback);
    void onGatheringStateChange(std::function<void(GatheringState state)> callback);
    void onLocalDescription(std::function<void(Description description)> callback);
    // A channel the peer opened.
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel> channel)> callback);

private:
    std::shared_ptr<impl::PeerConnectionCore> m_core;
};

std::ostream& operator<<(std::ostream& out, PeerConnection::State state);
std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state);

}  // namespace rtc
