// What the link client settles on top of MAVLink: its message ids, the payload
// layouts it packs or reads, and one framing state per byte source.
#pragma once

#include <cstdint>
#include <cstring>

#include "mavlink/mavlink_helpers.h"

namespace mav {

enum : uint32_t {
    kHeartbeat = 0,
    kParamRequestRead = 20,
    kParamRequestList = 21,
    kParamValue = 22,
    kParamSet = 23,
    kRcChannelsOverride = 70,
    kStatusText = 253,
    kTimestamp = 8004,
    kBind = 8005,
    kHp = 52004,
    kAuth = 52020,
    kAuthResult = 52021,
};

constexpr uint8_t kOwnComponent = 191;
constexpr std::size_t kFrameBufferSize = 280;

// One framing state per byte source, kept from one datagram or read to the next.
struct MavlinkParserState {
    mavlink_status_t status{};
    mavlink_message_t rxmsg{};
    mavlink_message_t message{};
    mavlink_status_t messageStatus{};
};

// Copies the received payload over a zeroed record, so bytes a MAVLink 2 sender
// trimmed read as 0.
template <std::size_t N>
inline void decodePayload(const mavlink_message_t& message, uint8_t (&record)[N]) {
    std::memset(record, 0, N);
    std::size_t length = message.len < N ? message.len : N;
    std::memcpy(record, message.payload, length);
}

// Packs a message of this identity: MAVLink 2, unsigned, trailing zeros trimmed.
void packMessage(mavlink_message_t& message, uint8_t systemId, uint8_t componentId,
                 uint8_t sequence, uint32_t id, const void* payload, uint8_t length);
// The checksum verifies against the definition known for the id.
bool checksumVerifies(const mavlink_message_t& message);

inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void writeU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void writeU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace mav

using mav::MavlinkParserState;
