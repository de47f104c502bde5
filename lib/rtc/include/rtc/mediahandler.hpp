// A chain of media handlers between a track and its transport.
//
// Outgoing packets (from Track::send, or RTCP a handler makes) run through the chain
// from its first handler to its last, then leave, each protected with SRTP/SRTCP.
// Incoming packets (decrypted RTP and RTCP from the peer) run from the last handler
// to the first; a handler may consume them (remove them from the vector). `send`
// sends a packet straight to the peer, past the rest of the chain (for example a
// retransmission answering a NACK).
//
// The vectors and the packets in them are reused from call to call by the track, so
// a handler that keeps packets should copy them into storage of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "rtc/common.hpp"

namespace rtc {

using message_vector = std::vector<binary>;
using message_callback = std::function<void(const binary& packet)>;

class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
    MediaHandler() = default;
    virtual ~MediaHandler() = default;

    // The default handler passes everything on unchanged.
    virtual void outgoing(message_vector& messages, const message_callback& send);
    virtual void incoming(message_vector& messages, const message_callback& send);

    // Appends a handler at the end of this chain.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    void setNext(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next() const;
    std::shared_ptr<MediaHandler> last();

    // Runs the whole chain starting here (used by the track).
    void outgoingChain(message_vector& messages, const message_callback& send);
    void incomingChain(message_vector& messages, const message_callback& send);

private:
    mutable std::mutex m_nextMutex;
    std::shared_ptr<MediaHandler> m_next;
};

}  // namespace rtc
