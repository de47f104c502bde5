/*
 * Answers RTCP NACKs by sending stored RTP packets again. Packets on their way out are copied into
 * a ring of fixed capacity; when a NACK comes in, the sequence numbers it reports lost are looked
 * up there and the hits are handed to the send callback. Several responders can share one store,
 * which has its own mutex, while the answer buffers belong to one responder and are guarded by
 * m_answerMutex.
 */
#include "rtc/rtcpnackresponder.hpp"

#include "rtc/rtp.hpp"

namespace rtc {

RtcpNackResponder::Store::Store(size_t capacity) : m_capacity(capacity) { m_slots.resize(m_capacity); }

void RtcpNackResponder::Store::add(const binary& packet) {
    if (m_capacity == 0) return;
    const auto* header = reinterpret_cast<const RtpHeader*>(packet.data());
    const uint32_t ssrc = header->ssrc();
    const uint16_t seq = header->seqNumber();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another track that shares the store has just kept this very packet.
    const Slot& newest = m_slots[(m_nextSlot + m_capacity - 1) % m_capacity];
    if (newest.used && newest.ssrc == ssrc && newest.seq == seq && newest.packet == packet) return;
    Slot& slot = m_slots[m_nextSlot];
    slot.packet.assign(packet.begin(), packet.end());
    slot.ssrc = ssrc;
    slot.seq = seq;
    slot.used = true;
    m_nextSlot = (m_nextSlot + 1) % m_capacity;
}

// Walks from the newest slot to the oldest: with 4 slots and m_nextSlot at 1 the order is 0, 3, 2,
// 1. Slots fill in that ring order, so the first unused one ends the search. Newest first also
// matters once 16-bit sequence numbers repeat.
bool RtcpNackResponder::Store::find(uint32_t ssrc, uint16_t seq, binary& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t n = 0; n < m_capacity; ++n) {
        const Slot& slot = m_slots[(m_nextSlot + m_capacity - 1 - n) % m_capacity];
        if (!slot.used) return false;
        if (slot.ssrc != ssrc || slot.seq != seq) continue;
        out.assign(slot.packet.begin(), slot.packet.end());
        return true;
    }
    return false;
}

RtcpNackResponder::RtcpNackResponder(size_t maxStoredPacketsCount)
    : m_store(std::make_shared<Store>(maxStoredPacketsCount)) {}

// A null store becomes one of capacity 0, which keeps and finds nothing, so m_store is never null.
RtcpNackResponder::RtcpNackResponder(std::shared_ptr<Store> store)
    : m_store(store ? std::move(store) : std::make_shared<Store>(0)) {}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    for (const auto& message : messages)
        if (isRtp(message)) m_store->add(message);
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    std::lock_guard<std::mutex> answerLock(m_answerMutex);
    m_answerCount = 0;
    m_lookupCount = 0;
    for (const auto& message : messages) {
        if (!isRtcp(message)) continue;
        forEachRtcp(message.data(), message.size(), [&](const RtcpHeader& header, size_t bytes) {
            if (header.payloadType() != rtcp::RTPFB || header.reportCount() != rtcp::NackFormat) return;
            const auto& nack = reinterpret_cast<const RtcpNack&>(header);
            if (bytes < RtcpNack::HeaderSize) return;
            const uint32_t ssrc = nack.mediaSsrc();
            nack.forEachLost(bytes, [&](uint16_t seq) { collect(ssrc, seq); });
        });
    }
    if (!send) return;
    // Sending waits until every NACK in the batch is parsed. m_answerMutex is still held, so send
    // must not re-enter incoming on this responder.
    for (size_t i = 0; i < m_answerCount; ++i) send(m_answer[i]);
}

// Adds the stored packet of that SSRC and sequence number to the answer; unknown ones
// are skipped (they are older than the store or were never sent), and so are ones this
// message already asked for.
void RtcpNackResponder::collect(uint32_t ssrc, uint16_t seq) {
    if (m_answerCount == kMaxResendsPerNack || m_lookupCount == kMaxLookupsPerNack) return;
    // Counted before the duplicate check and the search, so misses and repeats use up the limit
    // too; a miss can scan the whole store.
    ++m_lookupCount;
    const auto id = std::make_pair(ssrc, seq);
    for (size_t i = 0; i < m_answerCount; ++i)
        if (m_answered[i] == id) return;
    // The buffers only grow and are reused: after 5 answers, a batch with 2 overwrites the first
    // two and m_answerCount hides the rest.
    if (m_answerCount == m_answer.size()) {
        m_answer.emplace_back();
        m_answered.emplace_back();
    }
    if (!m_store->find(ssrc, seq, m_answer[m_answerCount])) return;
    m_answered[m_answerCount++] = id;
}

}  // namespace rtc
