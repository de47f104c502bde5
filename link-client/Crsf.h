// CRSF RC_CHANNELS_PACKED frames for the radio-control serial link.
#pragma once

#include <array>
#include <cstdint>

#include "vantor/crc8.h"

namespace crsf {

constexpr std::size_t kFrameSize = 26;
constexpr uint8_t kFrameLength = 0x18;
constexpr uint8_t kTypeRcChannelsPacked = 0x16;
constexpr uint8_t kCrcPolynomial = 0xD5;
constexpr int kChannels = 16;

using Frame = std::array<uint8_t, kFrameSize>;

// A pulse width in microseconds as an 11-bit CRSF value. 0, 65534 and 65535 (MAVLink's
// "no change" and "release" markers) give the centre; values past the ends of the
// range clamp rather than wrap, so a stray value never flips a stick to the far side.
uint16_t channelFromRaw(uint16_t raw);

// The whole frame: address, length, type, 16 packed channels, CRC over type..channels.
Frame buildChannelsFrame(uint8_t deviceAddress, const uint16_t (&raw)[kChannels],
                         const vantor::GENERIC_CRC8& crc);

}  // namespace crsf
