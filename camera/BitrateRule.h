// How the encoder follows the streamer's bitrate hand-over record.
#pragma once

#include <cstdint>
#include <string>

#include "vantor/adaptive_bitrate.h"

namespace bitrate {

// The encoder refuses a bitrate of 0, and a picture below this is no picture; a
// ceiling that would go lower is held here (never above the configured bitrate).
constexpr uint32_t kFloor = 100;  // kbit/s

// 90 % of `available` when the configured bitrate is above it, else the configured one.
uint32_t next(uint32_t configured, int32_t available);

// The listener's callback: reads the record under the hand-over file's lock, stores it
// into `info` and sets the channel's bitrate. Every failure is logged; nothing throws.
void follow(const std::string& path, int channel, uint32_t configured,
            vantor::AdaptiveBitrateController::BitrateInfo& info);

}  // namespace bitrate
