// Keeps a track's last outgoing RTP packets and resends the ones a generic NACK
// (RFC 4585 6.2.1) names. The NACK itself goes on up the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

    void outgoing(message_vector& messages, const message_callback& send) override;
    void incoming(message_vector& messages, const message_callback& send) override;

private:
    const std::shared_ptr<Store> m_store;
    std::mutex m_answerMutex;  // one NACK answered at a time; sends run outside the store lock
    std::vector<binary> m_answer;
    size_t m_answerCount = 0;
};

}  // namespace rtc
