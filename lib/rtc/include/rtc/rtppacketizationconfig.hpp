// What a track's RTP packets carry: SSRC, payload type, clock, and the running
// sequence number and timestamp.
#pragma once

#include <cstdint>
#include <string>

namespace rtc {

class RtpPacketizationConfig {
public:
    // The sequence number and the start timestamp begin at random values (RFC 3550
    // 5.1); the current timestamp starts equal to the start timestamp.
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType,
                           uint32_t clockRate, uint8_t videoOrientationId = 0);

    uint32_t ssrc;
    std::string cname;
    uint8_t payloadType;
    uint32_t clockRate;
    uint8_t videoOrientationId;  // 0: no orientation extension

    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint32_t startTimestamp;

    // Seconds to RTP clock ticks, rounded and taken modulo 2^32 (so it can be added
    // to a timestamp with wrap); not-a-number and infinities give 0.
    uint32_t secondsToTimestamp(double seconds) const;
    // A tick count (for example the difference of two timestamps) in seconds.
    double timestampToSeconds(uint32_t timestamp) const;
};

}  // namespace rtc
