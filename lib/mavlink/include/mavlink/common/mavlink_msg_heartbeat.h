/* HEARTBEAT: Presence of a system: its type, autopilot and state. */
#pragma once

#include "../mavlink_helpers.h"

/* Stored in msg->msgid when packing; a receiver picks the matching decode function by it. */
#define MAVLINK_MSG_ID_HEARTBEAT 0
/* Payload bytes: 4 for custom_mode and 5 single bytes, 4 + 5 = 9. */
#define MAVLINK_MSG_ID_HEARTBEAT_LEN 9
/* Equal to the full length, as the message has no extension fields. */
#define MAVLINK_MSG_ID_HEARTBEAT_MIN_LEN 9
/* Goes into the frame checksum without being sent itself. Both ends must use the same value, or
   the receiver rejects the frame. */
#define MAVLINK_MSG_ID_HEARTBEAT_CRC 50

/* Fields in wire order. */
typedef struct mavlink_heartbeat {
    /* Comes first on the wire although the pack functions take it fourth: MAVLink orders fields by
       size. With 4-byte alignment the struct takes 12 bytes, not 9, so it is filled field by field
       and not copied whole. */
    uint32_t custom_mode;
    uint8_t type;
    uint8_t autopilot;
    uint8_t base_mode;
    uint8_t system_status;
    uint8_t mavlink_version;
} mavlink_heartbeat_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_heartbeat_pack_chan(uint8_t system_id, uint8_t component_id,
                                                       uint8_t chan, mavlink_message_t* msg,
                                                       uint8_t type, uint8_t autopilot,
                                                       uint8_t base_mode, uint32_t custom_mode,
                                                       uint8_t system_status) {
    /* Has to come before the puts, which it would otherwise wipe out. */
    mavlink_clear_payload(msg);
    mavlink_put_uint32(msg, 0, custom_mode);
    mavlink_put_uint8(msg, 4, type);
    mavlink_put_uint8(msg, 5, autopilot);
    mavlink_put_uint8(msg, 6, base_mode);
    mavlink_put_uint8(msg, 7, system_status);
    /* The version is not a parameter: each packed heartbeat carries this library's
       MAVLINK_VERSION. */
    mavlink_put_uint8(msg, 8, MAVLINK_VERSION);
    /* Must be set before finalizing, which is given no ID argument of its own. */
    msg->msgid = MAVLINK_MSG_ID_HEARTBEAT;
    return mavlink_finalize_message_chan(
        msg, system_id, component_id, chan, MAVLINK_MSG_ID_HEARTBEAT_MIN_LEN,
        MAVLINK_MSG_ID_HEARTBEAT_LEN, MAVLINK_MSG_ID_HEARTBEAT_CRC);
}

/* Uses the sequence counter of channel 0; a sender on another channel should call the _chan
   variant. */
static inline uint16_t mavlink_msg_heartbeat_pack(uint8_t system_id, uint8_t component_id,
                                                  mavlink_message_t* msg, uint8_t type,
                                                  uint8_t autopilot, uint8_t base_mode,
                                                  uint32_t custom_mode, uint8_t system_status) {
    return mavlink_msg_heartbeat_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg, type,
                                           autopilot, base_mode, custom_mode, system_status);
}

/* Does not read heartbeat->mavlink_version, so a value set there has no effect on the frame. */
static inline uint16_t mavlink_msg_heartbeat_encode(uint8_t system_id, uint8_t component_id,
                                                    mavlink_message_t* msg,
                                                    const mavlink_heartbeat_t* heartbeat) {
    return mavlink_msg_heartbeat_pack(system_id, component_id, msg, heartbeat->type,
                                      heartbeat->autopilot, heartbeat->base_mode,
                                      heartbeat->custom_mode, heartbeat->system_status);
}

/* The offsets in the getters must match those in pack_chan; a field moved in one place has to move
   in the other. */
static inline uint32_t mavlink_msg_heartbeat_get_custom_mode(const mavlink_message_t* msg) {
    return mavlink_get_uint32(msg, 0);
}

static inline uint8_t mavlink_msg_heartbeat_get_type(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 4);
}

static inline uint8_t mavlink_msg_heartbeat_get_autopilot(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 5);
}

static inline uint8_t mavlink_msg_heartbeat_get_base_mode(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 6);
}

static inline uint8_t mavlink_msg_heartbeat_get_system_status(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 7);
}

static inline uint8_t mavlink_msg_heartbeat_get_mavlink_version(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 8);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_heartbeat_decode(const mavlink_message_t* msg,
                                                mavlink_heartbeat_t* heartbeat) {
    /* Goes through the getters, so the struct's own layout does not matter. msg->msgid is not
       checked; the caller must have matched it. */
    heartbeat->custom_mode = mavlink_msg_heartbeat_get_custom_mode(msg);
    heartbeat->type = mavlink_msg_heartbeat_get_type(msg);
    heartbeat->autopilot = mavlink_msg_heartbeat_get_autopilot(msg);
    heartbeat->base_mode = mavlink_msg_heartbeat_get_base_mode(msg);
    heartbeat->system_status = mavlink_msg_heartbeat_get_system_status(msg);
    /* Here the version is the sender's, taken from byte 8, so it can differ from MAVLINK_VERSION. */
    heartbeat->mavlink_version = mavlink_msg_heartbeat_get_mavlink_version(msg);
}

#ifdef __cplusplus
}
#endif
