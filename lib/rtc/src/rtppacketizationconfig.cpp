/*
 * Holds the RTP stream parameters, starting the sequence number and timestamp at random values,
 * and converts between seconds and 32-bit clock ticks.
 */
#include "rtc/rtppacketizationconfig.hpp"

#include <cmath>
#include <random>
#include <utility>

namespace rtc {

namespace {
uint32_t randomWord() {
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937 generator{std::random_device{}()};
    return uint32_t(generator());
}
}  // namespace

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc_, std::string cname_,
                                               uint8_t payloadType_, uint32_t clockRate_,
                                               uint8_t videoOrientationId_)
    : ssrc(ssrc_),
      cname(std::move(cname_)),
      payloadType(payloadType_),
      clockRate(clockRate_),
      videoOrientationId(videoOrientationId_),
      sequenceNumber(uint16_t(randomWord())),
      timestamp(0),
      startTimestamp(randomWord()) {
    // Copied in the body, where startTimestamp is set whatever the order of the member
    // declarations.
    timestamp = startTimestamp;
}

uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds) const {
    constexpr double wrap = 4294967296.0;
    // Rounding, not truncation: 0.06 s at 48 kHz is 2879.9999... in binary floating point.
    double ticks = std::round(seconds * double(clockRate));
    // NaN and infinity have no integer value to convert to.
    if (!std::isfinite(ticks)) return 0;
    ticks = std::fmod(ticks, wrap);
    // Negative times wrap as RTP timestamps do: -1 tick becomes 4294967295.
    if (ticks < 0) ticks += wrap;
    return uint32_t(uint64_t(ticks) & 0xFFFFFFFFu);
}

double RtpPacketizationConfig::timestampToSeconds(uint32_t ticks) const {
    return clockRate ? double(ticks) / double(clockRate) : 0.0;
}

}  // namespace rtc
