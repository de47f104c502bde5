// Keeps a track's last outgoing RTP packets and resends the ones a generic NACK
// (RFC 4585 6.2.1) names. The NACK itself goes on up the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "rtc/mediahandler.hpp"

namespace rtc {

class RtcpNackResponder final : public MediaHandler {
public:
    explicit RtcpNackResponder(size_t maxStoredPacketsCount = 512);

    // At most this many packets are resent for one incoming RTCP message, each stored
    // packet once however often it is named: a NACK of a few bytes cannot make the
    // sender repeat its whole store. More losses than this are better asked again (or
    // answered by a key frame) than resent in one burst.
    static constexpr size_t kMaxResendsPerNack = 64;
    // Only the first this many numbers one message names are looked up: each look-up
    // searches the store while the sending side waits, and an honest receiver names
    // fewer (twice the default store), oldest first.
    static constexpr size_t kMaxLookupsPerNack = 1024;

    void outgoing(message_vector& messages, const message_callback& send) override;
    void incoming(message_vector& messages, const message_callback& send) override;

private:
    struct Slot {
        binary packet;  // keeps its capacity when overwritten
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        bool used = false;
        uint64_t answeredIn = 0;  // the incoming message that last resent it
    };

    void store(const binary& packet);
    void collect(uint32_t ssrc, uint16_t seq);

    const size_t m_capacity;
    std::mutex m_storeMutex;  // the slots, written on the sending thread
    std::vector<Slot> m_slots;
    size_t m_nextSlot = 0;

    std::mutex m_answerMutex;  // one NACK answered at a time; sends run outside the store lock
    std::vector<binary> m_answer;
    size_t m_answerCount = 0;
    size_t m_lookupCount = 0;
    uint64_t m_incomingCount = 0;  // numbers the incoming messages; 0 is none
};

}  // namespace rtc
