/* TIMESTAMP: Link dialect: the sender's real-time clock. */
#pragma once

#include "../mavlink_helpers.h"

/* Packs and reads a 64-bit time together with a one-byte kind. Encode and pack pass both to
   pack_chan, which places the time first and the kind after it and finalizes the frame; decode
   restores them through the getters. */
#define MAVLINK_MSG_ID_TIMESTAMP 8004
/* Wire size, 8 + 1. The struct is usually larger because of padding after kind, so sizeof must not
   be used in its place. */
#define MAVLINK_MSG_ID_TIMESTAMP_LEN 9
#define MAVLINK_MSG_ID_TIMESTAMP_MIN_LEN 9
#define MAVLINK_MSG_ID_TIMESTAMP_CRC 136

/* Fields in wire order. */
typedef struct mavlink_timestamp {
    uint64_t time_ms;
    uint8_t kind;
} mavlink_timestamp_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_timestamp_pack_chan(uint8_t system_id, uint8_t component_id,
                                                       uint8_t chan, mavlink_message_t* msg,
                                                       uint64_t time_ms, uint8_t kind) {
    mavlink_clear_payload(msg);
    mavlink_put_uint64(msg, 0, time_ms);
    mavlink_put_uint8(msg, 8, kind);
    msg->msgid = MAVLINK_MSG_ID_TIMESTAMP;
    /* The frame length depends on the values. A time_ms of 1700000000000 fills 6 bytes: with kind
       1 the payload is 9 bytes and the frame 21, with kind 0 the two high time bytes and kind are
       dropped, leaving 6 and 18. */
    return mavlink_finalize_message_chan(
        msg, system_id, component_id, chan, MAVLINK_MSG_ID_TIMESTAMP_MIN_LEN,
        MAVLINK_MSG_ID_TIMESTAMP_LEN, MAVLINK_MSG_ID_TIMESTAMP_CRC);
}

static inline uint16_t mavlink_msg_timestamp_pack(uint8_t system_id, uint8_t component_id,
                                                  mavlink_message_t* msg, uint64_t time_ms,
                                                  uint8_t kind) {
    return mavlink_msg_timestamp_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg, time_ms,
                                           kind);
}

static inline uint16_t mavlink_msg_timestamp_encode(uint8_t system_id, uint8_t component_id,
                                                    mavlink_message_t* msg,
                                                    const mavlink_timestamp_t* timestamp) {
    return mavlink_msg_timestamp_pack(system_id, component_id, msg, timestamp->time_ms,
                                      timestamp->kind);
}

static inline uint64_t mavlink_msg_timestamp_get_time_ms(const mavlink_message_t* msg) {
    return mavlink_get_uint64(msg, 0);
}

/* Reads 0 when the sender's kind was 0 and its byte was cut from the frame, so a short payload is
   normal here. */
static inline uint8_t mavlink_msg_timestamp_get_kind(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 8);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_timestamp_decode(const mavlink_message_t* msg,
                                                mavlink_timestamp_t* timestamp) {
    timestamp->time_ms = mavlink_msg_timestamp_get_time_ms(msg);
    timestamp->kind = mavlink_msg_timestamp_get_kind(msg);
}

#ifdef __cplusplus
}
#endif
