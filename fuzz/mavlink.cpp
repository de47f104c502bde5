// MAVLink framing of a byte stream (flight controller, server, telemetry relay): every
// frame the framer completes is relayed by writing it out again, and that frame must
// frame back to the same message.
#include <cstring>

#include "MavlinkLink.h"
#include "fuzz_support.h"

namespace {

// Only the len payload bytes count, and the signature only when the signed flag is set, as
// unsigned frames carry none.
bool sameMessage(const mavlink_message_t& a, const mavlink_message_t& b) {
    return a.magic == b.magic && a.len == b.len && a.incompat_flags == b.incompat_flags &&
           a.compat_flags == b.compat_flags && a.seq == b.seq && a.sysid == b.sysid && a.compid == b.compid &&
           a.msgid == b.msgid && a.checksum == b.checksum && std::memcmp(a.payload, b.payload, a.len) == 0 &&
           ((a.incompat_flags & MAVLINK_IFLAG_SIGNED) == 0 ||
            std::memcmp(a.signature, b.signature, MAVLINK_SIGNATURE_BLOCK_LEN) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Outside the loop because a frame builds up over many bytes.
    mav::MavlinkParserState state;
    for (size_t i = 0; i < size; ++i) {
        uint8_t result =
            mavlink_frame_char_buffer(&state.rxmsg, &state.status, data[i], &state.message, &state.messageStatus);
        // Frames with a bad checksum go on as well; they too must survive the rewrite.
        if (result == MAVLINK_FRAMING_INCOMPLETE) continue;
        (void)mav::checksumVerifies(state.message);

        uint8_t frame[MAVLINK_MAX_PACKET_LEN];
        uint16_t length = mavlink_msg_to_send_buffer(frame, &state.message);
        if (length > sizeof frame) std::abort();
        // A fresh parser, so the outer stream's state cannot influence the second reading.
        mav::MavlinkParserState again;
        uint8_t second = MAVLINK_FRAMING_INCOMPLETE;
        for (uint16_t k = 0; k < length; ++k) {
            second = mavlink_frame_char_buffer(&again.rxmsg, &again.status, frame[k], &again.message,
                                               &again.messageStatus);
            // Completion is allowed only on the last byte: for a 12-byte frame, at k = 11.
            if (second != MAVLINK_FRAMING_INCOMPLETE && k + 1 != length) std::abort();
        }
        // A frame that failed its checksum must fail again, since the received checksum bytes are
        // written back.
        if (second != result || !sameMessage(state.message, again.message)) std::abort();
    }
    return 0;
}
