// What the link client settles on top of MAVLink: its message ids, the payload
// layouts it packs or reads, and one framing state per byte source.
#pragma once

#include <cstdint>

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

// The checksum verifies against the definition known for the id.
bool checksumVerifies(const mavlink_message_t& message);

}  // namespace mav

using mav::MavlinkParserState;
