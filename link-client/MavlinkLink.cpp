#include "MavlinkLink.h"

namespace mav {

bool checksumVerifies(const mavlink_message_t& message) {
    return mavlink_msg_check_checksum(&message) == MAVLINK_CHECKSUM_VERIFIED;
}

}  // namespace mav
