// A media track of a peer connection: RTP out through its media handler chain and
// SRTP, RTCP in from the peer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/common.hpp"
#include "rtc/description.hpp"
#include "rtc/mediahandler.hpp"

namespace rtc {

namespace impl {
class PeerConnectionCore;
}

class Track : public std::enable_shared_from_this<Track> {
public:
    Track(std::weak_ptr<impl::PeerConnectionCore> core, Description::Media description);
    ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    std::string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    // Runs the media handler chain, then protects and sends each packet.
    // Throws std::runtime_error when the track is not open.
    bool send(const binary& message);
    bool send(const byte* data, size_t size);
    bool isOpen() const;
    bool isClosed() const;
    void close();

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string)> callback);

private:
    friend class impl::PeerConnectionCore;
    void open();
    void triggerClosed();
    void incoming(const byte* data, size_t size);  // decrypted RTCP for this track
    void sendOut(const binary& packet);            // protect and send, past the chain

    std::weak_ptr<impl::PeerConnectionCore> m_core;
    const Description::Media m_description;
    mutable std::mutex m_handlerMutex;
    std::shared_ptr<MediaHandler> m_handler;
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_closed{false};
    synchronized_callback<> m_openCallback;
    synchronized_callback<> m_closedCallback;
    synchronized_callback<std::string> m_errorCallback;
    // Reused from packet to packet so the send path does not allocate.
    std::mutex m_sendMutex;
    message_vector m_outgoing;
    binary m_protectBuffer;
    std::mutex m_recvMutex;
    message_vector m_incoming;
};

}  // namespace rtc
