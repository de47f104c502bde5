// Test frames and a framing harness shared by the MAVLink tests.
#pragma once

#include <mavlink/mavlink.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frames written by npm node-mavlink (an implementation nobody here wrote).
namespace peer {
// HEARTBEAT, sys 1 comp 1 seq 5: type 2, autopilot 3, base_mode 81, custom_mode 4, status 4
inline const Bytes heartbeat = hex("fd09000005010100000004000000020351040309 08");
// STATUSTEXT as MAVLink 1, seq 8, severity 6, "v1 text" (54-byte payload)
inline const Bytes statustext_v1 =
    hex("fe36080101fd 0676312074657874000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000c0c7");
// TIMESTAMP (link dialect), seq 10: time_ms 1700000000123, kind 2
inline const Bytes timestamp = hex("fd0900000a0101441f007b68e5cf8b01000002e6a6");
// PARAM_REQUEST_LIST signed (link 3), seq 11, target 1/191
inline const Bytes signed_list = hex("fd0201000b0101150000 01bf9fa6 0300e06f9e75194c3ede181a28");
}  // namespace peer

struct Delivered {
    uint8_t result;
    mavlink_message_t msg;
};

// One byte source's framing state, as the link client keeps it.
struct Framer {
    mavlink_message_t rx{};
    mavlink_status_t status{};
    mavlink_message_t out{};

    std::vector<Delivered> feed(const Bytes& bytes) {
        std::vector<Delivered> got;
        for (uint8_t c : bytes) {
            const uint8_t r = mavlink_frame_char_buffer(&rx, &status, c, &out, nullptr);
            if (r != MAVLINK_FRAMING_INCOMPLETE) got.push_back({r, out});
        }
        return got;
    }
};

inline Bytes serialise(const mavlink_message_t& msg) {
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
    return Bytes(buf, buf + n);
}
