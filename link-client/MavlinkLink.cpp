/*
 * Builds outgoing MAVLink messages and checks the checksum of received ones, using the library's
 * message tables.
 */
#include "MavlinkLink.h"

namespace mav {

namespace {
// The checksum seed comes from the first table if it knows the id, else from the common one; an id
// in neither gets 0.
uint8_t crcExtraOf(uint32_t id) {
    if (const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(id)) return entry->crc_extra;
    if (const mavlink_msg_entry_t* entry = mavlink_get_common_msg_entry(id)) return entry->crc_extra;
    return 0;
}
}  // namespace

void packMessage(mavlink_message_t& message, uint8_t systemId, uint8_t componentId,
                 uint8_t sequence, uint32_t id, const void* payload, uint8_t length) {
    std::memset(&message, 0, sizeof message);
    message.msgid = id;
    std::memcpy(message.payload, payload, length);
    // A zeroed local status selects MAVLink 2 without signing; the caller keeps count of the
    // sequence.
    mavlink_status_t status{};
    status.current_tx_seq = sequence;
    mavlink_finalize_message_buffer(&message, systemId, componentId, &status, length, length,
                                    crcExtraOf(id));
}

bool checksumVerifies(const mavlink_message_t& message) {
    return mavlink_msg_check_checksum(&message) == MAVLINK_CHECKSUM_VERIFIED;
}

}  // namespace mav
