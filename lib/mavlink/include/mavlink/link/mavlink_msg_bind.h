/* BIND: Link dialect: bind request, carrying the last TIMESTAMP time received. */
#pragma once

#include "../mavlink_helpers.h"

#define MAVLINK_MSG_ID_BIND 8005
#define MAVLINK_MSG_ID_BIND_LEN 8
#define MAVLINK_MSG_ID_BIND_MIN_LEN 8
#define MAVLINK_MSG_ID_BIND_CRC 28

/* Fields in wire order. */
typedef struct mavlink_bind {
    uint64_t time_ms;
} mavlink_bind_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_bind_pack_chan(uint8_t system_id, uint8_t component_id,
                                                  uint8_t chan, mavlink_message_t* msg,
                                                  uint64_t time_ms) {
    mavlink_clear_payload(msg);
    mavlink_put_uint64(msg, 0, time_ms);
    msg->msgid = MAVLINK_MSG_ID_BIND;
    return mavlink_finalize_message_chan(msg, system_id, component_id, chan,
                                         MAVLINK_MSG_ID_BIND_MIN_LEN, MAVLINK_MSG_ID_BIND_LEN,
                                         MAVLINK_MSG_ID_BIND_CRC);
}

static inline uint16_t mavlink_msg_bind_pack(uint8_t system_id, uint8_t component_id,
                                             mavlink_message_t* msg, uint64_t time_ms) {
    return mavlink_msg_bind_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg, time_ms);
}

static inline uint16_t mavlink_msg_bind_encode(uint8_t system_id, uint8_t component_id,
                                               mavlink_message_t* msg, const mavlink_bind_t* bind) {
    return mavlink_msg_bind_pack(system_id, component_id, msg, bind->time_ms);
}

static inline uint64_t mavlink_msg_bind_get_time_ms(const mavlink_message_t* msg) {
    return mavlink_get_uint64(msg, 0);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_bind_decode(const mavlink_message_t* msg, mavlink_bind_t* bind) {
    bind->time_ms = mavlink_msg_bind_get_time_ms(msg);
}

#ifdef __cplusplus
}
#endif
