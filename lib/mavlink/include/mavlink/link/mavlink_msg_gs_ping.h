/* GS_PING: Link dialect: a one-byte notice from the ground station. */
#pragma once

#include "../mavlink_helpers.h"

/* Packs and reads a notice whose whole payload is one byte. Encode and pack end in pack_chan,
   which stores the byte and finalizes the frame; decode fetches it back through the getter. */
#define MAVLINK_MSG_ID_GS_PING 52004
#define MAVLINK_MSG_ID_GS_PING_LEN 1
#define MAVLINK_MSG_ID_GS_PING_MIN_LEN 1
#define MAVLINK_MSG_ID_GS_PING_CRC 39

/* Fields in wire order. */
typedef struct mavlink_gs_ping {
    uint8_t value;
} mavlink_gs_ping_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_gs_ping_pack_chan(uint8_t system_id, uint8_t component_id,
                                                     uint8_t chan, mavlink_message_t* msg,
                                                     uint8_t value) {
    /* Needed although one byte is written: the rest of a reused msg would otherwise keep an
       earlier message's data. */
    mavlink_clear_payload(msg);
    mavlink_put_uint8(msg, 0, value);
    /* The checksum includes the id, so this has to precede the finalize call. */
    msg->msgid = MAVLINK_MSG_ID_GS_PING;
    return mavlink_finalize_message_chan(msg, system_id, component_id, chan,
                                         MAVLINK_MSG_ID_GS_PING_MIN_LEN, MAVLINK_MSG_ID_GS_PING_LEN,
                                         MAVLINK_MSG_ID_GS_PING_CRC);
}

/* Advances the MAVLINK_COMM_0 counter, which is shared with other messages packed for that
   channel, so sequence numbers run across message types. */
static inline uint16_t mavlink_msg_gs_ping_pack(uint8_t system_id, uint8_t component_id,
                                                mavlink_message_t* msg, uint8_t value) {
    return mavlink_msg_gs_ping_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg, value);
}

static inline uint16_t mavlink_msg_gs_ping_encode(uint8_t system_id, uint8_t component_id,
                                                  mavlink_message_t* msg,
                                                  const mavlink_gs_ping_t* gs_ping) {
    return mavlink_msg_gs_ping_pack(system_id, component_id, msg, gs_ping->value);
}

/* Returns the byte whatever message msg holds; compare msgid with MAVLINK_MSG_ID_GS_PING
   beforehand. */
static inline uint8_t mavlink_msg_gs_ping_get_value(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 0);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_gs_ping_decode(const mavlink_message_t* msg,
                                              mavlink_gs_ping_t* gs_ping) {
    gs_ping->value = mavlink_msg_gs_ping_get_value(msg);
}

#ifdef __cplusplus
}
#endif
