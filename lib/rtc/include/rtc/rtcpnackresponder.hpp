// Keeps a track's last outgoing RTP packets and resends the ones a generic NACK
// (RFC 4585 6.2.1) names. The NACK itself goes on up the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rtc/mediahandler.hpp"

namespace rtc {

class RtcpNackResponder final : public MediaHandler {
public:
    // The packets a responder keeps. Tracks that send the very same packets (one SSRC
    // and numbering, as a fan-out of one source does) may share one store, which then
    // holds each packet once however many tracks send it.
    class Store {
    public:
        explicit Store(size_t capacity);
        void add(const binary& packet);
        // Copies the newest packet of that SSRC and sequence number into out; false
        // for one older than the store or never sent.
        bool find(uint32_t ssrc, uint16_t seq, binary& out) const;

    private:
        struct Slot {
            binary packet;  // keeps its capacity when overwritten
            uint32_t ssrc = 0;
            uint16_t seq = 0;
            bool used = false;
        };
        const size_t m_capacity;
        mutable std::mutex m_mutex;  // written on the sending thread, read on the receiving one
        std::vector<Slot> m_slots;
        size_t m_nextSlot = 0;
    };

    explicit RtcpNackResponder(size_t maxStoredPacketsCount = 512);
    explicit RtcpNackResponder(std::shared_ptr<Store> store);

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
    void collect(uint32_t ssrc, uint16_t seq);

    const std::shared_ptr<Store> m_store;
    std::mutex m_answerMutex;  // one NACK answered at a time; sends run outside the store lock
    std::vector<binary> m_answer;
    std::vector<std::pair<uint32_t, uint16_t>> m_answered;  // SSRC and number of each m_answer
    size_t m_answerCount = 0;
    size_t m_lookupCount = 0;
};

}  // namespace rtc
