/* The interface compiles as C: a HEARTBEAT packed and serialised from C code. */
#include <mavlink/mavlink.h>

uint16_t c_interface_pack_heartbeat(uint8_t* buf) {
    mavlink_message_t msg;
    mavlink_status_t status = {0};
    memset(&msg, 0, sizeof msg);
    status.current_tx_seq = 7;
    mavlink_msg_heartbeat_pack(1, MAV_COMP_ID_ONBOARD_COMPUTER, &msg, MAV_TYPE_ONBOARD_CONTROLLER,
                               MAV_AUTOPILOT_INVALID, 0, 0, MAV_STATE_ACTIVE);
    /* the buffer form takes the caller's counter */
    mavlink_finalize_message_buffer(&msg, 1, MAV_COMP_ID_ONBOARD_COMPUTER, &status,
                                    MAVLINK_MSG_ID_HEARTBEAT_MIN_LEN, MAVLINK_MSG_ID_HEARTBEAT_LEN,
                                    MAVLINK_MSG_ID_HEARTBEAT_CRC);
    return mavlink_msg_to_send_buffer(buf, &msg);
}
