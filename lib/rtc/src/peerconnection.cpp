/*
 * Public face of a peer connection: calls are forwarded to a shared core, which holds the state
 * and does the work. User callbacks are stored in the core and run from there. The destructor
 * matters most, as it must cut the core off from the user's code before letting go of it.
 */
#include "rtc/peerconnection.hpp"

#include <ostream>

#include "peerconnectioncore.hpp"
#include "reaper.hpp"

namespace rtc {

PeerConnection::PeerConnection() : PeerConnection(Configuration()) {}

PeerConnection::PeerConnection(Configuration config) : m_core(impl::PeerConnectionCore::create(std::move(config))) {}

PeerConnection::~PeerConnection() {
    // The callbacks go first, so that the state change made by close() no longer reaches the
    // user's functions.
    m_core->resetCallbacks();
    m_core->close();
    // The user may free what the callbacks use as soon as this returns.
    m_core->silence();
    // Inside one of the layer's callbacks the core may be the caller's own thread:
    // its transports then finish on the reaper (the ICE transport sees to that).
    m_core.reset();
}

// The reference points into the core, so it must not be used after this object is destroyed.
const Configuration& PeerConnection::config() const { return m_core->config; }
PeerConnection::State PeerConnection::state() const { return m_core->state(); }
PeerConnection::GatheringState PeerConnection::gatheringState() const { return m_core->gatheringState(); }

// Unspec counts as an offer, while an explicit answer, for instance, throws. Calling again after
// the offer exists changes nothing.
void PeerConnection::setLocalDescription(Description::Type type) {
    if (type != Description::Type::Unspec && type != Description::Type::Offer)
        throw std::invalid_argument("This peer connection only makes offers");
    m_core->setLocalDescription();
}

// Both descriptions are copies taken under the core's lock, empty until set; later candidates do
// not show up in a copy already handed out.
std::optional<Description> PeerConnection::localDescription() const { return m_core->localDescription(); }
std::optional<Description> PeerConnection::remoteDescription() const { return m_core->remoteDescription(); }
void PeerConnection::setRemoteDescription(Description description) { m_core->setRemoteDescription(std::move(description)); }

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
    return m_core->addTrack(std::move(description));
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
    return m_core->createDataChannel(std::move(label), std::move(init));
}

void PeerConnection::close() { m_core->close(); }

// Each setter replaces the earlier callback. Set them before setLocalDescription(), which
// announces the offer and the gathering state straight away; a callback set later can miss those.
void PeerConnection::onStateChange(std::function<void(State)> callback) { m_core->stateCallback = std::move(callback); }
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    m_core->gatheringCallback = std::move(callback);
}
void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    m_core->localDescriptionCallback = std::move(callback);
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    m_core->dataChannelCallback = std::move(callback);
}

std::ostream& operator<<(std::ostream& out, PeerConnection::State state) {
    switch (state) {
    case PeerConnection::State::New: return out << "new";
    case PeerConnection::State::Connecting: return out << "connecting";
    case PeerConnection::State::Connected: return out << "connected";
    case PeerConnection::State::Disconnected: return out << "disconnected";
    case PeerConnection::State::Failed: return out << "failed";
    case PeerConnection::State::Closed: return out << "closed";
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return out << "unknown";
}

std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state) {
    switch (state) {
    case PeerConnection::GatheringState::New: return out << "new";
    case PeerConnection::GatheringState::InProgress: return out << "in-progress";
    case PeerConnection::GatheringState::Complete: return out << "complete";
    }
    return out << "unknown";
}

}  // namespace rtc
