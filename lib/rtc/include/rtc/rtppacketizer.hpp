// Packetizers: turn each outgoing message, one encoded frame, into one RTP packet.
#pragma once

#include <cstdint>
#include <memory>

#include "rtc/mediahandler.hpp"
#include "rtc/rtp.hpp"
#include "rtc/rtppacketizationconfig.hpp"

namespace rtc {

class RtpPacketizer : public MediaHandler {
public:
    explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

    // Every message becomes one RTP packet in place: the config's SSRC, payload type,
    // next sequence number and current timestamp.
    void outgoing(message_vector& messages, const message_callback& send) override;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
    // Puts an RTP header in front of the payload held in `message`, reusing its storage.
    void packetize(binary& message, bool marker);
};

// Audio: one frame per packet and no marker; for Opus the marker would only flag the
// first packet after a DTX pause (RFC 7587 4.2), and these frames come without pauses.
template <uint32_t Rate>
class AudioRtpPacketizer final : public RtpPacketizer {
public:
    static constexpr uint32_t DefaultClockRate = Rate;
    explicit AudioRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> rtpConfig)
        : RtpPacketizer(std::move(rtpConfig)) {}
};

}  // namespace rtc
