// Counts a track's outgoing RTP and, when asked, follows the next packet with an RTCP
// sender report and the CNAME of the track (RFC 3550 6.4.1 and 6.5.1).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "rtc/mediahandler.hpp"
#include "rtc/rtppacketizationconfig.hpp"

namespace rtc {

class RtcpSrReporter final : public MediaHandler {
public:
    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

    void outgoing(message_vector& messages, const message_callback& send) override;

    // The next outgoing message holding RTP gets a sender report appended, stamped
    // with the NTP time of then and rtpConfig->timestamp.
    void setNeedsToReport();
    // The RTP timestamp of the last report sent (0 before the first).
    uint32_t lastReportedTimestamp() const;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

private:
    void buildReport();

    mutable std::mutex m_mutex;
    uint32_t m_packetCount = 0;
    uint32_t m_payloadOctets = 0;
    uint32_t m_lastReportedTimestamp = 0;
    bool m_needsToReport = false;
    binary m_report;  // reused for every report
};

}  // namespace rtc
