/*
 * Runs one offering WebRTC peer connection by wiring ICE, DTLS, SRTP and SCTP together and
 * reporting to the user through callbacks. The order is fixed: tracks are added, the offer is made
 * and gathers candidates, then one answer sets up DTLS and starts ICE. ICE coming up starts the
 * handshake, whose keys feed SRTP and whose application data carries SCTP and the data channels.
 * Shared members are copied out under m_mutex and used after it is released, because transports
 * and user code may call back in. User callbacks are posted to the ICE thread through emit.
 */
#include "peerconnectioncore.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>

#include "dcep.hpp"
#include "reaper.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/track.hpp"

namespace rtc::impl {

namespace {

// Announced in the offer and used as the local port; the remote port comes from the answer.
constexpr uint16_t kSctpPort = 5000;
// Announced in the offer when the configuration sets no limit of its own.
constexpr size_t kLocalMaxMessageSize = 262144;
// Assumed when the answer names no limit, and reported by remoteMaxMessageSize while there is no
// SCTP transport.
constexpr size_t kDefaultRemoteMaxMessageSize = 65536;
constexpr unsigned kConnectTimeoutMs = 30000;

// Network byte order: the bytes 0x01 0x02 read as 258. These helpers check no bounds, so callers
// must have done it.
uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int.
uint32_t read32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void write16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void write32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// Used for the DCEP open request and its ACK, whatever reliability the channel itself asks for.
const SctpTransport::Reliability kReliableOrdered{};

}  // namespace

// Two steps, because shared_from_this and weak_from_this work only once a shared_ptr owns the
// object, which is not yet so inside the constructor.
std::shared_ptr<PeerConnectionCore> PeerConnectionCore::create(Configuration config) {
    std::shared_ptr<PeerConnectionCore> core(new PeerConnectionCore(std::move(config)));
    core->init();
    return core;
}

PeerConnectionCore::PeerConnectionCore(Configuration configuration) : config(std::move(configuration)) {
    // Equal bounds pass, so a range of a single port is allowed.
    if (config.portRangeBegin > config.portRangeEnd) throw std::invalid_argument("Invalid ICE port range");
}

void PeerConnectionCore::init() {
    std::weak_ptr<PeerConnectionCore> weak = shared_from_this();
    IceTransport::Callbacks callbacks;
    // The transport lives inside the core and detaches before it goes, so the raw
    // pointer outlives every call.
    callbacks.state = [this](IceTransport::State state) { onIceState(state); };
    callbacks.gatheringDone = [this] { onGatheringDone(); };
    callbacks.data = [this](const uint8_t* data, size_t size) { onIceData(data, size); };
    m_ice = std::make_unique<IceTransport>(config, std::move(callbacks));
    (void)weak;
}

PeerConnectionCore::~PeerConnectionCore() {
    // The transports' threads may be inside a callback into this core right now; they
    // take their references under the lock, and are ended before the core's parts go.
    std::shared_ptr<SctpTransport> sctp;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SrtpSession> srtp;
    {
        // Moving the members out leaves them null, so a callback that gets the lock after this
        // finds no transport and returns. The objects themselves live in the locals until the
        // destructor ends, after ICE has stopped.
        std::lock_guard<std::mutex> lock(m_mutex);
        sctp = std::move(m_sctp);
        dtls = std::move(m_dtls);
        srtp = std::move(m_srtp);
    }
    if (sctp) sctp->stop();
    // m_ice is null when the IceTransport constructor threw in init.
    if (m_ice) m_ice->stop();
}

// The queued task holds a weak reference, so it neither keeps the core alive nor runs once the
// core is gone. While it runs, self is a strong reference, which keeps a bare this captured by the
// callback valid. The text in what is stored as a pointer and must outlive the queue, as a string
// literal does.
void PeerConnectionCore::emit(const char* what, std::function<void()> callback) {
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    m_ice->post([weak, what, callback = std::move(callback)] {
        if (auto self = weak.lock()) self->deliver(what, callback);
    });
}

// Runs user code without holding m_deliverMutex, so the callback may call back into the core.
// Returns false if the core was silenced and the callback was skipped.
bool PeerConnectionCore::deliver(const char* what, const std::function<void()>& callback) {
    {
        std::lock_guard<std::mutex> lock(m_deliverMutex);
        // The flag is tested and the count raised under one lock. So either silence() sees this
        // delivery and waits for it, or this delivery sees the flag and does not start.
        if (m_silenced) return false;
        ++m_delivering;
    }
    runUserCallback(what, callback);
    {
        std::lock_guard<std::mutex> lock(m_deliverMutex);
        --m_delivering;
    }
    m_deliverIdle.notify_all();
    return true;
}

// Once this returns on a thread other than the transport's, no callback that goes through deliver
// is running and none will start.
void PeerConnectionCore::silence() {
    std::unique_lock<std::mutex> lock(m_deliverMutex);
    m_silenced = true;
    // User code only runs on the transport's thread: called there, it is the caller's
    // own callback, which cannot be waited for.
    if (m_ice->onOwnThread()) return;
    // The wait releases the mutex, which deliver needs in order to lower the count.
    m_deliverIdle.wait(lock, [this] { return m_delivering == 0; });
}

PeerConnectionCore::State PeerConnectionCore::state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

PeerConnectionCore::GatheringState PeerConnectionCore::gatheringState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gathering;
}

// Closed is final, and Failed can only turn into Closed. Setting the current state again is
// ignored, so the user gets one callback per real change.
void PeerConnectionCore::changeState(State state) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == state || m_state == State::Closed) return;
        // A connection that failed does not come back.
        if (m_state == State::Failed && state != State::Closed) return;
        m_state = state;
    }
    // The state is captured by value: each callback reports its own change even if m_state has
    // moved on before it runs.
    emit("State change", [this, state] { stateCallback(state); });
}

// Fixes the set of media sections. Afterwards addTrack throws, and createDataChannel throws too
// unless the offer got an application section. A second call returns without effect.
void PeerConnectionCore::setLocalDescription() {
    Description offer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_local) return;  // the offer is made once
        if (m_state == State::Closed) throw std::logic_error("Peer connection is closed");
        offer.setType(Description::Type::Offer);
        // Leaves the DTLS role to the answerer; setRemoteDescription derives ours from the answer.
        offer.setRole(Description::Role::ActPass);
        offer.setIceCredentials(m_ice->localUfrag(), m_ice->localPwd());
        offer.setFingerprint(Certificate::instance().fingerprint);
        // Tracks come first, in the order they were added, then the application section. The
        // answer is compared with the offer index by index, so this order matters.
        for (const auto& track : m_tracks) offer.addMedia(track->description());
        if (!m_unassigned.empty() || !m_channels.empty()) {
            Description::Application application("data");
            application.setSctpPort(kSctpPort);
            application.setMaxMessageSize(config.maxMessageSize.value_or(kLocalMaxMessageSize));
            offer.addApplication(std::move(application));
        }
        // Stored before gathering starts, since onGatheringDone does nothing without a local
        // description.
        m_local = offer;
        m_gathering = GatheringState::InProgress;
    }
    // This copy is taken before gathering and holds no gathered candidates. A user who wants them
    // in the offer reads localDescription() once the gathering state is Complete.
    emit("Local description", [this, offer] { localDescriptionCallback(offer); });
    emit("Gathering state change", [this] { gatheringCallback(GatheringState::InProgress); });
    // Started after both emits, so the InProgress callback is queued ahead of the Complete one.
    m_ice->gather();
}

void PeerConnectionCore::onGatheringDone() {
    auto candidates = m_ice->localCandidates();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_local || m_gathering == GatheringState::Complete) return;
        // The gathered list replaces what was there instead of adding to it.
        m_local->clearCandidates();
        for (auto& candidate : candidates) m_local->addCandidate(std::move(candidate));
        m_local->endCandidates();
        m_gathering = GatheringState::Complete;
    }
    emit("Gathering state change", [this] { gatheringCallback(GatheringState::Complete); });
}

std::optional<Description> PeerConnectionCore::localDescription() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_local;
}

std::optional<Description> PeerConnectionCore::remoteDescription() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_remote;
}

// Accepts one answer per connection. The checks all come before m_dtls and m_remote are set, so a
// rejected answer leaves the core unchanged and another can be tried.
void PeerConnectionCore::setRemoteDescription(Description description) {
    if (description.type() != Description::Type::Answer && description.type() != Description::Type::Unspec)
        throw std::invalid_argument("Remote description must be an answer, not " + description.typeString());
    // Checked here because IceTransport::setRemote throws on missing credentials, and by then the
    // state would already be Connecting.
    if (!description.iceUfrag() || !description.icePwd())
        throw std::invalid_argument("Remote description has no ICE credentials");
    if (!description.fingerprint())
        throw std::invalid_argument("Remote description has no SHA-256 fingerprint");
    std::shared_ptr<DtlsTransport> dtls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_local) throw std::invalid_argument("Remote answer without a local offer");
        if (m_remote) throw std::invalid_argument("Remote description is already set");
        if (m_state == State::Closed) throw std::invalid_argument("Peer connection is closed");
        // Equal counts let the loop below index both descriptions with the same i.
        if (description.mediaCount() != m_local->mediaCount())
            throw std::invalid_argument("Remote answer does not answer every section of the offer");
        auto midOf = [](const Description::EntryVariant& e) {
            return std::visit([](const auto& entry) { return entry.mid(); }, e);
        };
        // The order must match as well as the set: an offer with mids a, b answered with b, a is
        // rejected.
        for (int i = 0; i < description.mediaCount(); ++i)
            if (midOf(description.entry(i)) != midOf(m_local->entry(i)))
                throw std::invalid_argument("Remote answer sections do not match the offer");
        // The answerer is the DTLS client unless it says it is passive.
        bool client = description.role() == Description::Role::Passive;
        DtlsTransport::Callbacks callbacks;
        callbacks.send = [this](const uint8_t* data, size_t size) { return m_ice->send(data, size); };
        callbacks.connected = [this] { onDtlsConnected(); };
        callbacks.failed = [this](const std::string& error) { onDtlsFailed(error); };
        // SCTP packets arrive as DTLS application data. They are dropped while there is no SCTP
        // transport; the local reference keeps the transport alive during input, which runs
        // without the lock.
        callbacks.data = [this](const uint8_t* data, size_t size) {
            std::shared_ptr<SctpTransport> sctp;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                sctp = m_sctp;
            }
            if (sctp) sctp->input(data, size);
        };
        // The peer's close leads to Disconnected; Closed is set by our own close().
        callbacks.closed = [this] {
            log(LogLevel::Info, "DTLS association closed by the peer");
            changeState(State::Disconnected);
        };
        dtls = std::make_shared<DtlsTransport>(client, *description.fingerprint(), std::move(callbacks));
        m_dtls = dtls;
        m_remote = description;
    }
    changeState(State::Connecting);
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    // Datagrams can be lost, so DTLS needs a clock to resend its handshake messages. The timer
    // ends itself when the handshake is done or the core is gone.
    m_ice->every(100, [weak, dtls] {
        if (!weak.lock()) return false;
        if (dtls->handshakeDone()) return false;
        dtls->handleTimeout();
        return true;
    });
    // A browser's answer may carry no candidates and no end-of-candidates (it trickles
    // them, and they are not signalled here): ICE then never gives up by itself.
    m_ice->every(kConnectTimeoutMs, [weak] {
        if (auto self = weak.lock()) {
            if (self->state() == State::Connecting) {
                log(LogLevel::Warning, "Peer connection did not connect in time");
                self->changeState(State::Failed);
            }
        }
        return false;
    });
    // Comes last so that m_dtls is in place when ICE connects: onIceState starts the handshake on
    // that event and would find nothing to start otherwise.
    m_ice->setRemote(*description.iceUfrag(), *description.icePwd(), description.candidates(), description.ended());
}

void PeerConnectionCore::onIceState(IceTransport::State state) {
    switch (state) {
    case IceTransport::State::Connecting: changeState(State::Connecting); break;
    case IceTransport::State::Connected: {
        std::shared_ptr<DtlsTransport> dtls;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The handshake is started on the first Connected only; a later one, after ICE has
            // changed paths for example, changes nothing.
            if (m_iceConnected) return;
            m_iceConnected = true;
            dtls = m_dtls;
        }
        // The connection state is left alone here: reaching the peer is not enough, and
        // onDtlsConnected sets Connected after the handshake.
        if (dtls) dtls->start();
        break;
    }
    case IceTransport::State::Failed: {
        bool wasConnected;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Decides how the loss is reported. A connection that was up becomes Disconnected,
            // which may still change; one that was not becomes Failed, which is final except for
            // Closed. A second failure while Disconnected therefore ends in Failed.
            wasConnected = m_state == State::Connected;
        }
        log(LogLevel::Warning, wasConnected ? "ICE lost the peer" : "ICE failed");
        changeState(wasConnected ? State::Disconnected : State::Failed);
        break;
    }
    }
}

// Tells the protocols sharing the ICE component apart by their first byte, with the ranges of RFC
// 7983. A DTLS handshake record starts with 22; RTP and RTCP have version 2 in the top two bits,
// hence 128 to 191. Other packets are dropped.
void PeerConnectionCore::onIceData(const uint8_t* data, size_t size) {
    if (size == 0) return;
    uint8_t first = data[0];
    if (first >= 20 && first <= 63) {
        std::shared_ptr<DtlsTransport> dtls;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            dtls = m_dtls;
        }
        if (dtls) dtls->input(data, size);
    } else if (first >= 128 && first <= 191) {
        std::shared_ptr<SrtpSession> srtp;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            srtp = m_srtp;
        }
        // Media that arrives before the handshake has produced keys cannot be decrypted and is
        // dropped.
        if (!srtp) return;
        // Decryption works in place and the input is const, so the packet is copied. The buffer is
        // a member to reuse its storage, and needs no lock because ICE data arrives on the one
        // transport thread.
        m_recvBuffer.resize(size);
        std::memcpy(m_recvBuffer.data(), data, size);
        if (!srtp->unprotect(m_recvBuffer)) return;
        // Only RTCP goes further; decrypted RTP is dropped here.
        if (SrtpSession::isRtcp(reinterpret_cast<const uint8_t*>(m_recvBuffer.data()), m_recvBuffer.size()))
            routeRtcp(m_recvBuffer);
    }
}

void PeerConnectionCore::routeRtcp(const binary& packet) {
    // Collect the sources the compound packet speaks about, then hand it to their tracks.
    uint32_t ssrcs[16];
    size_t count = 0;
    // Sources past the sixteenth are ignored. Duplicates may be stored, which does no harm because
    // a track is picked at most once below.
    auto note = [&](uint32_t ssrc) {
        if (count < 16) ssrcs[count++] = ssrc;
    };
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    size_t offset = 0;
    // Walks the sub-packets of a compound packet; each needs at least its 4-byte header.
    while (offset + 4 <= packet.size()) {
        // The length field counts 32-bit words minus one: a value of 7 means 32 bytes. The result
        // is at least 4, so the loop always advances.
        size_t length = (size_t(read16(p + offset + 2)) + 1) * 4;
        // A sub-packet that claims more than is left ends the walk; sources noted so far are still
        // used.
        if (offset + length > packet.size()) break;
        const uint8_t* sub = p + offset;
        uint8_t type = sub[1];
        uint8_t blocks = sub[0] & 0x1F;
        // Report blocks start after 28 bytes in a sender report (200) and after 8 in a receiver
        // report (201). Zero marks types without them.
        size_t first = type == 200 ? 28 : type == 201 ? 8 : 0;
        // Each block takes 24 bytes and begins with the SSRC it reports on. The block count is the
        // packet's own claim, so the length is checked too: a receiver report of 32 bytes has room
        // for one block (8 + 24), whatever its count says.
        if (first)
            for (size_t b = 0; b < blocks && first + (b + 1) * 24 <= length; ++b) note(read32(sub + first + b * 24));
        // Feedback messages (205 and 206) name the media source in bytes 8 to 11.
        if ((type == 205 || type == 206) && length >= 12) note(read32(sub + 8));
        offset += length;
    }
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& track : m_tracks)
            for (size_t i = 0; i < count; ++i)
                if (track->m_description.hasSSRC(ssrcs[i])) {
                    tracks.push_back(track);
                    // One match is enough; going on could hand the same packet to the track twice.
                    break;
                }
    }
    // Each matching track gets the whole compound packet, including parts about other tracks'
    // sources.
    for (const auto& track : tracks) track->incoming(packet.data(), packet.size());
}

// Turns the finished handshake into working media and data: builds SRTP from the exported keys,
// creates SCTP if both sides want it, then reports Connected and starts them.
void PeerConnectionCore::onDtlsConnected() {
    std::shared_ptr<DtlsTransport> dtls;
    std::optional<Description> remote;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dtls = m_dtls;
        remote = m_remote;
    }
    if (!dtls || !remote) return;
    uint8_t local[DtlsTransport::SrtpKeyMaterialSize], peer[DtlsTransport::SrtpKeyMaterialSize];
    std::shared_ptr<SrtpSession> srtp;
    try {
        // If the export fails or the session throws, srtp stays null. The connection still becomes
        // Connected and data channels can work, but the tracks are not opened.
        if (dtls->exportSrtpKeys(local, peer)) srtp = std::make_shared<SrtpSession>(local, peer);
    } catch (const std::exception& e) {
        log(LogLevel::Error, std::string("SRTP setup failed: ") + e.what());
    }
    std::fill(std::begin(local), std::end(local), 0);
    std::fill(std::begin(peer), std::end(peer), 0);
    std::shared_ptr<SctpTransport> sctp;
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_srtp = srtp;
        tracks = m_tracks;
        // Needs an SCTP port in the answer and a use for it on our side. m_local is set here,
        // since an answer is refused without an offer.
        if (remote->sctpPort() && (!m_unassigned.empty() || !m_channels.empty() || m_local->hasApplication())) {
            SctpTransport::Callbacks callbacks;
            callbacks.send = [this](const uint8_t* data, size_t size) {
                std::shared_ptr<DtlsTransport> d;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    d = m_dtls;
                }
                return d && d->send(data, size);
            };
            // usrsctp may call these on its own threads: they only hop onto ours.
            std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
            // Checks the weak reference twice: once to reach m_ice from the foreign thread, and
            // again when the task runs, as the core may have gone in between.
            auto hop = [weak](auto task) {
                if (auto self = weak.lock()) self->m_ice->post([weak, task] {
                    if (auto core = weak.lock()) task(*core);
                });
            };
            callbacks.connected = [hop] { hop([](PeerConnectionCore& c) { c.onSctpConnected(); }); };
            callbacks.closed = [hop] { hop([](PeerConnectionCore& c) { c.onSctpClosed(); }); };
            callbacks.message = [hop](uint16_t stream, uint32_t ppid, std::vector<uint8_t> data) {
                // The tasks are copied on their way into the queue. Sharing the payload avoids
                // copying the bytes, and lets the last step move them out.
                auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
                hop([stream, ppid, shared](PeerConnectionCore& c) { c.onSctpMessage(stream, ppid, std::move(*shared)); });
            };
            callbacks.streamReset = [hop](uint16_t stream) {
                hop([stream](PeerConnectionCore& c) { c.onStreamReset(stream); });
            };
            // No limit in the answer gives 65536; an explicit 0 becomes SIZE_MAX.
            size_t maxMessageSize = remote->maxMessageSize().value_or(kDefaultRemoteMaxMessageSize);
            if (maxMessageSize == 0) maxMessageSize = SIZE_MAX;  // the peer sets no limit
            sctp = SctpTransport::create(kSctpPort, *remote->sctpPort(), maxMessageSize, std::move(callbacks));
            m_sctp = sctp;
        }
    }
    // Posted before SCTP starts, so the state callback is queued ahead of the channel events that
    // follow from start().
    changeState(State::Connected);
    if (sctp) {
        try {
            // Called without m_mutex: the send callback takes that lock, so a packet sent from
            // within start() would deadlock.
            sctp->start();
        } catch (const std::exception& e) {
            // An SCTP failure is only logged; the state stays Connected and media goes on.
            log(LogLevel::Error, std::string("SCTP failed: ") + e.what());
        }
    }
    if (srtp)
        for (const auto& track : tracks) track->open();
}

void PeerConnectionCore::onDtlsFailed(const std::string& error) {
    log(LogLevel::Error, error);
    changeState(State::Failed);
}

// Runs when the association comes up, and again for each channel created later. It can repeat
// because assigned channels leave m_unassigned and open negotiated ones are skipped.
void PeerConnectionCore::onSctpConnected() {
    std::vector<std::shared_ptr<DataChannel>> toOpen;
    std::shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sctp = m_sctp;
        if (!sctp || !m_dtls) return;
        // RFC 8832: the DTLS client takes even stream ids, the server odd ones.
        uint16_t next = m_dtls->isClient() ? 0 : 1;
        // Gives each waiting channel the next free id of our parity. As DTLS server with stream 1
        // taken, the first channel gets 3 and the second 5.
        for (auto& channel : m_unassigned) {
            while (m_channels.count(next)) next = uint16_t(next + 2);
            channel->setStream(next);
            m_channels[next] = channel;
            toOpen.push_back(channel);
            next = uint16_t(next + 2);
        }
        m_unassigned.clear();
        for (auto& [stream, channel] : m_channels)
            if (channel->m_init.negotiated && !channel->isOpen()) toOpen.push_back(channel);
    }
    for (const auto& channel : toOpen) {
        if (channel->m_init.negotiated) {
            // Both sides agreed on the id beforehand, so no open request is sent and the channel
            // opens at once.
            channel->triggerOpen();
            continue;
        }
        const auto& init = channel->m_init;
        uint8_t type = ChannelReliable;
        uint32_t parameter = 0;
        // With both limits set, the retransmit count wins, as the message has a single parameter
        // field.
        if (init.reliability.maxRetransmits) {
            type = ChannelPartialRexmit;
            parameter = *init.reliability.maxRetransmits;
        } else if (init.reliability.maxPacketLifeTime) {
            type = ChannelPartialTimed;
            parameter = uint32_t(init.reliability.maxPacketLifeTime->count());
        }
        if (init.reliability.unordered) type |= ChannelUnorderedBit;
        const std::string& label = channel->m_label;
        const std::string& protocol = init.protocol;
        // A 12-byte header, then label and protocol without terminators. Label "chat" with an
        // empty protocol gives 16 bytes, with 4 in the label length and 0 in the protocol length.
        std::vector<uint8_t> open(12 + label.size() + protocol.size());
        open[0] = DcepOpen;
        open[1] = type;
        write16(&open[2], 0);
        write32(&open[4], parameter);
        // The casts lose nothing, since createDataChannel refuses labels and protocols above 65535
        // bytes.
        write16(&open[8], uint16_t(label.size()));
        write16(&open[10], uint16_t(protocol.size()));
        std::memcpy(open.data() + 12, label.data(), label.size());
        std::memcpy(open.data() + 12 + label.size(), protocol.data(), protocol.size());
        // The channel is not opened here; that waits for the peer's ACK or its first message on
        // the stream.
        if (!sctp->send(uint16_t(*channel->stream()), SctpTransport::Dcep, open.data(), open.size(), kReliableOrdered))
            log(LogLevel::Warning, "Failed to send the open request of data channel " + label);
    }
}

void PeerConnectionCore::onSctpClosed() {
    log(LogLevel::Info, "SCTP association closed");
    closeChannels();
}

// Empties both containers under the lock and notifies afterwards, so a close handler may call back
// into the core. A second call finds nothing left to close.
void PeerConnectionCore::closeChannels() {
    std::vector<std::shared_ptr<DataChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [stream, channel] : m_channels) channels.push_back(channel);
        for (auto& channel : m_unassigned) channels.push_back(channel);
        m_channels.clear();
        m_unassigned.clear();
    }
    for (const auto& channel : channels) channel->triggerClosed();
}

void PeerConnectionCore::onSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data) {
    if (ppid == SctpTransport::Dcep) {
        handleDcep(stream, data);
        return;
    }
    std::shared_ptr<DataChannel> channel;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_channels.find(stream);
        if (it != m_channels.end()) channel = it->second;
    }
    // Messages on a stream without a channel, such as one just closed here, are dropped.
    if (!channel) return;
    if (!channel->isOpen() && !channel->isClosed()) {
        // Any message on the stream acknowledges our open request (RFC 8832 6): an
        // unordered message may overtake the ACK, or the ACK may be late; the open
        // callback then still comes before the message.
        channel->triggerOpen();
        // Handling the message again through the queue puts it behind whatever triggerOpen has
        // posted.
        emit("Data channel message", [this, stream, ppid, data = std::move(data)]() mutable {
            onSctpMessage(stream, ppid, std::move(data));
        });
        return;
    }
    switch (ppid) {
    case SctpTransport::String:
    case 52:  // deprecated partial string
        channel->triggerMessage(std::string(data.begin(), data.end()));
        break;
    // SCTP cannot carry an empty message, so RFC 8831 marks one with its own PPID and a filler
    // byte; the payload is ignored.
    case SctpTransport::StringEmpty: channel->triggerMessage(std::string()); break;
    case SctpTransport::Binary:
    case 54: {  // deprecated partial binary
        binary bytes(data.size());
        // An empty message has no storage to copy from.
        if (!data.empty()) std::memcpy(bytes.data(), data.data(), data.size());
        channel->triggerMessage(std::move(bytes));
        break;
    }
    case SctpTransport::BinaryEmpty: channel->triggerMessage(binary()); break;
    default: log(LogLevel::Warning, "Ignoring a data channel message of unknown PPID " + std::to_string(ppid));
    }
}

void PeerConnectionCore::handleDcep(uint16_t stream, const std::vector<uint8_t>& data) {
    if (data.empty()) return;
    if (data[0] == DcepAck) {
        std::shared_ptr<DataChannel> channel;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_channels.find(stream);
            if (it != m_channels.end()) channel = it->second;
        }
        // An ACK that comes after a message has already opened the channel has no effect.
        if (channel && !channel->isOpen()) channel->triggerOpen();
        return;
    }
    std::string problem;
    std::optional<DcepOpenRequest> request = readDcepOpen(data, problem);
    if (!request) {
        log(LogLevel::Warning, problem);
        return;
    }
    DataChannelInit init = std::move(request->init);
    // The id is the stream the request came in on.
    init.id = stream;
    const std::string& label = request->label;
    auto channel = std::make_shared<DataChannel>(weak_from_this(), label, init);
    channel->setStream(stream);
    std::shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The existing channel stays; the new object is discarded and no ACK is sent.
        if (m_channels.count(stream)) {
            log(LogLevel::Warning, "Ignoring an open request for a stream already in use");
            return;
        }
        // Registered before the ACK goes out, so messages the peer sends in response find their
        // channel.
        m_channels[stream] = channel;
        sctp = m_sctp;
    }
    uint8_t ack = DcepAck;
    if (sctp) sctp->send(stream, SctpTransport::Dcep, &ack, 1, kReliableOrdered);
    // Queued before triggerOpen, so the user receives the channel, and can set its handlers, ahead
    // of what opening it posts.
    emit("Data channel", [this, channel] { dataChannelCallback(channel); });
    channel->triggerOpen();
}

void PeerConnectionCore::onStreamReset(uint16_t stream) {
    std::shared_ptr<DataChannel> channel;
    std::shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_channels.find(stream);
        // Also the end of a close we began: closeChannel has already removed the entry, so the
        // peer's answering reset is not answered with another.
        if (it == m_channels.end()) return;
        channel = it->second;
        m_channels.erase(it);
        sctp = m_sctp;
    }
    // The peer closed its side; closing ours completes the close (RFC 8831).
    if (sctp) sctp->resetStream(stream);
    channel->triggerClosed();
}

SctpTransport::Reliability PeerConnectionCore::sctpReliability(const Reliability& reliability) {
    SctpTransport::Reliability result;
    result.unordered = reliability.unordered;
    result.maxRetransmits = reliability.maxRetransmits;
    if (reliability.maxPacketLifeTime) result.maxPacketLifeTimeMs = unsigned(reliability.maxPacketLifeTime->count());
    return result;
}

// Returns false while there is no SCTP transport or the channel has no stream id yet. A size of 0
// selects the PPIDs that onSctpMessage turns back into empty messages.
bool PeerConnectionCore::sendChannelMessage(DataChannel& channel, const byte* data, size_t size, bool isBinary) {
    std::shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sctp = m_sctp;
    }
    auto stream = channel.stream();
    if (!sctp || !stream) return false;
    uint32_t ppid = isBinary ? (size ? SctpTransport::Binary : SctpTransport::BinaryEmpty)
                             : (size ? SctpTransport::String : SctpTransport::StringEmpty);
    return sctp->send(*stream, ppid, reinterpret_cast<const uint8_t*>(data), size,
                      sctpReliability(channel.m_init.reliability));
}

void PeerConnectionCore::closeChannel(DataChannel& channel) {
    auto stream = channel.stream();
    std::shared_ptr<SctpTransport> sctp;
    std::shared_ptr<DataChannel> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sctp = m_sctp;
        if (stream) {
            auto it = m_channels.find(*stream);
            // Compares the object as well as the id, so that another channel registered under the
            // same stream is not removed.
            if (it != m_channels.end() && it->second.get() == &channel) {
                // Holds the map's reference until the method ends, so erasing the entry cannot
                // destroy the channel while it is still in use.
                removed = it->second;
                m_channels.erase(it);
            }
        }
        m_unassigned.erase(std::remove_if(m_unassigned.begin(), m_unassigned.end(),
                                          [&](const auto& c) { return c.get() == &channel; }),
                           m_unassigned.end());
    }
    if (sctp && stream) sctp->resetStream(*stream);
    channel.triggerClosed();
}

size_t PeerConnectionCore::remoteMaxMessageSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sctp) return m_sctp->maxMessageSize();
    return kDefaultRemoteMaxMessageSize;
}

// The packet is protected in place, so the caller's buffer no longer holds the plain packet
// afterwards. Returns false before the keys exist and after close().
bool PeerConnectionCore::sendMedia(binary& packet) {
    std::shared_ptr<SrtpSession> srtp;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        srtp = m_srtp;
    }
    if (!srtp || !srtp->protect(packet)) return false;
    return m_ice->send(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
}

std::shared_ptr<Track> PeerConnectionCore::addTrack(Description::Media description) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_local) throw std::logic_error("Tracks must be added before the offer is made");
    // Mids must be unique because they identify the sections when the answer is matched with the
    // offer.
    for (const auto& track : m_tracks)
        if (track->mid() == description.mid()) throw std::invalid_argument("A track with mid " + description.mid() + " exists");
    auto track = std::make_shared<Track>(weak_from_this(), std::move(description));
    m_tracks.push_back(track);
    return track;
}

std::shared_ptr<DataChannel> PeerConnectionCore::createDataChannel(std::string label, DataChannelInit init) {
    // The open request stores both lengths in 16-bit fields.
    if (label.size() > 65535 || init.protocol.size() > 65535) throw std::invalid_argument("Data channel label too long");
    if (init.negotiated && !init.id) throw std::invalid_argument("A negotiated data channel needs an id");
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::Closed) throw std::logic_error("Peer connection is closed");
    // An offer without an application section negotiates no SCTP, so a channel created now could
    // never be carried.
    if (m_local && !m_local->hasApplication())
        throw std::logic_error("Data channels must be created before the offer is made");
    auto channel = std::make_shared<DataChannel>(weak_from_this(), std::move(label), init);
    if (init.id) {
        if (m_channels.count(*init.id)) throw std::invalid_argument("Data channel id in use");
        channel->setStream(*init.id);
        m_channels[*init.id] = channel;
    } else {
        m_unassigned.push_back(channel);
    }
    // A channel created once the association is up opens at once.
    bool sctpUp = m_sctp != nullptr && m_state == State::Connected;
    // Posted, not called directly: m_mutex is held here and onSctpConnected takes it as well.
    if (sctpUp) emit("Data channel open", [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onSctpConnected();
    });
    return channel;
}

// Shuts down from the top: channels, then SCTP while DTLS can still carry its last packets, then
// DTLS. The transports are stopped but stay members until the destructor.
void PeerConnectionCore::close() {
    std::shared_ptr<SctpTransport> sctp;
    std::shared_ptr<DtlsTransport> dtls;
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == State::Closed) return;
        sctp = m_sctp;
        dtls = m_dtls;
        tracks = m_tracks;
        // From here on sendMedia returns false and incoming SRTP is dropped.
        m_srtp.reset();
    }
    closeChannels();
    if (sctp) sctp->stop();
    if (dtls) dtls->shutdown();
    for (const auto& track : tracks) track->triggerClosed();
    // Comes last because changeState ignores everything once the state is Closed.
    changeState(State::Closed);
}

// Takes no lock, while queued tasks read these members on the transport's thread. Off that thread,
// call it after silence() has returned.
void PeerConnectionCore::resetCallbacks() {
    stateCallback = nullptr;
    gatheringCallback = nullptr;
    localDescriptionCallback = nullptr;
    dataChannelCallback = nullptr;
}

}  // namespace rtc::impl
