/*
 * Carries one track's media between the application, an optional handler chain and the peer
 * connection core. send runs a message through the handler and passes the resulting packets to the
 * core, while incoming gives received packets to the handler, whose replies leave through sendOut.
 * Sending and receiving have separate mutexes and buffers. The core is held weakly and looked up
 * when needed, so a track can outlive it.
 */
#include "rtc/track.hpp"

#include <cstring>
#include <stdexcept>

#include "peerconnectioncore.hpp"
#include "reaper.hpp"

namespace rtc {

Track::Track(std::weak_ptr<impl::PeerConnectionCore> core, Description::Media description)
    : m_core(std::move(core)), m_description(std::move(description)) {
    m_outgoing.reserve(8);
    m_incoming.reserve(1);
}

Track::~Track() = default;

std::string Track::mid() const { return m_description.mid(); }
Description::Direction Track::direction() const { return m_description.direction(); }
Description::Media Track::description() const { return m_description; }

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_handler = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    return m_handler;
}

bool Track::isOpen() const { return m_open && !m_closed; }
bool Track::isClosed() const { return m_closed; }

void Track::close() { triggerClosed(); }

void Track::onOpen(std::function<void()> callback) { m_openCallback = std::move(callback); }
void Track::onClosed(std::function<void()> callback) { m_closedCallback = std::move(callback); }
void Track::onError(std::function<void(std::string)> callback) { m_errorCallback = std::move(callback); }

void Track::open() {
    // The exchange lets just one caller emit the event, and a closed track does not open again.
    if (m_closed || m_open.exchange(true)) return;
    // The captured self keeps the track alive until the event has been handled.
    if (auto core = m_core.lock())
        core->emit("Track open", [self = shared_from_this()] { self->m_openCallback(); });
}

void Track::triggerClosed() {
    // close and the core's own closing may both arrive here; the first one wins, so the callback
    // is emitted at most once.
    if (m_closed.exchange(true)) return;
    m_open = false;
    if (auto core = m_core.lock())
        core->emit("Track closed", [self = shared_from_this()] { self->m_closedCallback(); });
}

bool Track::send(const binary& message) { return send(message.data(), message.size()); }

bool Track::send(const byte* data, size_t size) {
    if (!isOpen()) throw std::runtime_error("Track is not open");
    // The copy keeps this handler alive for the whole call, even if setMediaHandler replaces it
    // meanwhile.
    auto handler = getMediaHandler();
    // Serialises senders, which share m_outgoing and m_protectBuffer.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // The vector and its packets keep their storage from call to call.
    m_outgoing.resize(1);
    m_outgoing[0].resize(size);
    if (size) std::memcpy(m_outgoing[0].data(), data, size);
    const message_callback direct = [this](const binary& packet) { sendOut(packet); };
    // The handler may rewrite, add or empty packets in the vector; the loop below sends whatever
    // is left in it.
    if (handler) handler->outgoingChain(m_outgoing, direct);
    bool sent = true;
    for (const auto& packet : m_outgoing) {
        if (packet.empty()) continue;
        auto core = m_core.lock();
        if (!core) throw std::runtime_error("Track is closed");
        m_protectBuffer.resize(packet.size());
        std::memcpy(m_protectBuffer.data(), packet.data(), packet.size());
        // Protection appends a trailer, and with this room the buffer can grow without another
        // allocation.
        m_protectBuffer.reserve(packet.size() + impl::SrtpSession::MaxTrailer);
        // sendMedia stands first so that it runs even after an earlier failure: one failed packet
        // makes the result false but does not hold back the rest.
        sent = core->sendMedia(m_protectBuffer) && sent;
    }
    return sent;
}

void Track::sendOut(const binary& packet) {
    // Retransmissions and reports a handler makes; they may come from the receive
    // thread while another thread sends, so they use a buffer of their own thread.
    static thread_local binary buffer;
    auto core = m_core.lock();
    // Unlike send, this drops the packet quietly, since a handler may still produce replies while
    // the track closes.
    if (!core || !isOpen() || packet.empty()) return;
    buffer.reserve(packet.size() + impl::SrtpSession::MaxTrailer);
    buffer.resize(packet.size());
    std::memcpy(buffer.data(), packet.data(), packet.size());
    core->sendMedia(buffer);
}

void Track::incoming(const byte* data, size_t size) {
    auto handler = getMediaHandler();
    auto core = m_core.lock();
    // Received media goes nowhere but to the handler, so without one it is dropped.
    if (!handler || !core) return;
    std::lock_guard<std::mutex> lock(m_recvMutex);
    m_incoming.resize(1);
    m_incoming[0].resize(size);
    std::memcpy(m_incoming[0].data(), data, size);
    const message_callback direct = [this](const binary& packet) { sendOut(packet); };
    // The lambda borrows locals by reference and relies on m_recvMutex, so deliver has to run it
    // before returning.
    core->deliver("Media handler", [&] { handler->incomingChain(m_incoming, direct); });
}

}  // namespace rtc
