/*
 * Counts the RTP packets and payload octets passing through and, once setNeedsToReport() has been
 * called, appends a compound sender report and SDES to the next batch that holds RTP. The
 * counters, the request flag and the reused report buffer are guarded by m_mutex.
 */
#include "rtc/rtcpsrreporter.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "rtc/rtp.hpp"

namespace rtc {

namespace {

// Seconds from 1900 (NTP era 0) to 1970 (Unix time).
constexpr uint64_t NtpUnixOffset = 2208988800ull;

uint64_t ntpNow() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    const uint64_t seconds = uint64_t(micros / 1000000) + NtpUnixOffset;
    // The microseconds become a 32-bit binary fraction of a second: 250000 gives 0x40000000, a
    // quarter of 2^32.
    const uint64_t fraction = (uint64_t(micros % 1000000) << 32) / 1000000;
    return (seconds << 32) | fraction;
}

// RTP payload octets: the packet less its header and padding.
uint32_t payloadOctets(const binary& packet) {
    const auto* header = reinterpret_cast<const RtpHeader*>(packet.data());
    size_t octets = packet.size() - header->getSize();
    // The last octet of a padded packet holds the padding length: 100 octets ending in 4 count as
    // 96. The min keeps an oversized length from wrapping the result below zero.
    if (header->padding() && octets > 0)
        octets -= std::min(octets, size_t(std::to_integer<uint8_t>(packet.back())));
    return uint32_t(octets);
}

}  // namespace

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)) {
    if (!rtpConfig) throw std::invalid_argument("Sender reporter needs a packetization config");
}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool sawRtp = false;
    for (const auto& message : messages) {
        if (!isRtp(message)) continue;
        sawRtp = true;
        ++m_packetCount;  // both counts wrap at 32 bits, as RFC 3550 allows
        m_payloadOctets += payloadOctets(message);
    }
    // Without RTP in the batch the request stays pending for a later one.
    if (!sawRtp || !m_needsToReport) return;
    buildReport();
    // Appended after the loop, so the report's totals include this batch and the vector doesn't
    // grow while it is being iterated.
    messages.emplace_back(m_report.begin(), m_report.end());
    m_lastReportedTimestamp = rtpConfig->timestamp;
    m_needsToReport = false;
}

// Runs with m_mutex held by outgoing().
void RtcpSrReporter::buildReport() {
    // SDES: header, SSRC, CNAME item (type, length, text), then a zero octet ending the
    // item list and more zeros up to a 32-bit boundary.
    const size_t cnameLength = std::min<size_t>(rtpConfig->cname.size(), 255);
    // Adding 3 before dividing rounds up: with a 4-byte header, a 6-octet CNAME needs 17 bytes and
    // gets 20.
    const size_t sdesBytes = (RtcpHeader::Size + 4 + 2 + cnameLength + 1 + 3) / 4 * 4;
    // The zero fill already supplies the SDES terminator and padding, so only the fields before
    // them are written below.
    m_report.assign(RtcpSr::Size + sdesBytes, byte{0});

    auto* sr = reinterpret_cast<RtcpSr*>(m_report.data());
    sr->prepare(rtpConfig->ssrc, ntpNow(), rtpConfig->timestamp, m_packetCount, m_payloadOctets);

    auto* sdes = reinterpret_cast<uint8_t*>(m_report.data() + RtcpSr::Size);
    reinterpret_cast<RtcpHeader*>(sdes)->prepareHeader(rtcp::SDES, 1, sdesBytes);
    impl::storeBe32(sdes + RtcpHeader::Size, rtpConfig->ssrc);
    sdes[RtcpHeader::Size + 4] = rtcp::SdesCname;
    sdes[RtcpHeader::Size + 5] = uint8_t(cnameLength);
    std::memcpy(sdes + RtcpHeader::Size + 6, rtpConfig->cname.data(), cnameLength);
}

void RtcpSrReporter::setNeedsToReport() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_needsToReport = true;
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastReportedTimestamp;
}

}  // namespace rtc
