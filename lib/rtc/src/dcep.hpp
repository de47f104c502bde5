// The peer's DATA_CHANNEL_OPEN request (RFC 8832 5.1), read apart from the peer
// connection so that it can be checked on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/datachannel.hpp"

namespace rtc::impl {

enum : uint8_t { DcepAck = 0x02, DcepOpen = 0x03 };
enum : uint8_t {
    ChannelReliable = 0x00,
    ChannelPartialRexmit = 0x01,
    ChannelPartialTimed = 0x02,
    ChannelUnorderedBit = 0x80,
};

struct DcepOpenRequest {
    std::string label;
    DataChannelInit init;  // reliability and protocol; the stream is the caller's
};

// Nothing, and why in `problem`, when the message is not a whole open request.
std::optional<DcepOpenRequest> readDcepOpen(const std::vector<uint8_t>& data, std::string& problem);

}  // namespace rtc::impl
