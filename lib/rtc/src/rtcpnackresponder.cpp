#include "rtc/rtcpnackresponder.hpp"

#include "rtc/rtp.hpp"

namespace rtc {

RtcpNackResponder::RtcpNackResponder(size_t maxStoredPacketsCount)
    : m_capacity(maxStoredPacketsCount) {
    m_slots.resize(m_capacity);
}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    if (m_capacity == 0) return;
    std::lock_guard<std::mutex> lock(m_storeMutex);
    for (const auto& message : messages)
        if (isRtp(message)) store(message);
}

void RtcpNackResponder::store(const binary& packet) {
    const auto* header = reinterpret_cast<const RtpHeader*>(packet.data());
    Slot& slot = m_slots[m_nextSlot];
    slot.packet.assign(packet.begin(), packet.end());
    slot.ssrc = header->ssrc();
    slot.seq = header->seqNumber();
    slot.used = true;
    slot.answeredIn = 0;
    m_nextSlot = (m_nextSlot + 1) % m_capacity;
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    if (m_capacity == 0) return;
    std::lock_guard<std::mutex> answerLock(m_answerMutex);
    m_answerCount = 0;
    m_lookupCount = 0;
    ++m_incomingCount;
    {
        std::lock_guard<std::mutex> lock(m_storeMutex);
        for (const auto& message : messages) {
            if (!isRtcp(message)) continue;
            forEachRtcp(message.data(), message.size(), [&](const RtcpHeader& header, size_t bytes) {
                if (header.payloadType() != rtcp::RTPFB || header.reportCount() != rtcp::NackFormat)
                    return;
                const auto& nack = reinterpret_cast<const RtcpNack&>(header);
                if (bytes < RtcpNack::HeaderSize) return;
                const uint32_t ssrc = nack.mediaSsrc();
                nack.forEachLost(bytes, [&](uint16_t seq) { collect(ssrc, seq); });
            });
        }
    }
    if (!send) return;
    for (size_t i = 0; i < m_answerCount; ++i) send(m_answer[i]);
}

// Finds the newest stored packet of that SSRC and sequence number; unknown ones are
// skipped (they are older than the store or were never sent), and so are ones this
// message already asked for.
void RtcpNackResponder::collect(uint32_t ssrc, uint16_t seq) {
    if (m_answerCount == kMaxResendsPerNack || m_lookupCount == kMaxLookupsPerNack) return;
    ++m_lookupCount;
    for (size_t n = 0; n < m_capacity; ++n) {
        Slot& slot = m_slots[(m_nextSlot + m_capacity - 1 - n) % m_capacity];
        if (!slot.used) return;
        if (slot.ssrc != ssrc || slot.seq != seq) continue;
        if (slot.answeredIn == m_incomingCount) return;
        slot.answeredIn = m_incomingCount;
        if (m_answerCount == m_answer.size()) m_answer.emplace_back();
        m_answer[m_answerCount++].assign(slot.packet.begin(), slot.packet.end());
        return;
    }
}

}  // namespace rtc
