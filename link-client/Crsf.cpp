/*
 * Scales 16 channel values to 11 bits each and packs them with header and checksum into one
 * 26-byte frame.
 */
#include "Crsf.h"

#include <algorithm>

namespace crsf {

uint16_t channelFromRaw(uint16_t raw) {
    if (raw == 0 || raw == 65534 || raw == 65535) return 992;
    // 1500 gives 512 * 3278 / 1024 + 345 = 1984, halved to the centre 992.
    int32_t value = ((((static_cast<int32_t>(raw) - 988) * 3278) / 1024) + 345) / 2;
    return static_cast<uint16_t>(std::clamp<int32_t>(value, 0, 2047));
}

Frame buildChannelsFrame(uint8_t deviceAddress, const uint16_t (&raw)[kChannels],
                         const vantor::GENERIC_CRC8& crc) {
    Frame frame{};
    frame[0] = deviceAddress;
    frame[1] = kFrameLength;
    frame[2] = kTypeRcChannelsPacked;
    // 16 x 11 bits, little-endian bit string starting at byte 3.
    uint32_t bits = 0;
    int bitCount = 0;
    std::size_t out = 3;
    for (int k = 0; k < kChannels; ++k) {
        // At most 7 bits are left over from before, so 18 are in use here; 16 * 11 = 176 bits fill
        // bytes 3 to 24 exactly.
        bits |= static_cast<uint32_t>(channelFromRaw(raw[k])) << bitCount;
        bitCount += 11;
        while (bitCount >= 8) {
            frame[out++] = static_cast<uint8_t>(bits & 0xFF);
            bits >>= 8;
            bitCount -= 8;
        }
    }
    frame[25] = crc.calc(&frame[2], 23);
    return frame;
}

}  // namespace crsf
