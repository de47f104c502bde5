/* AUTH_RESULT: Link dialect: the server's answer to AUTH (2: send AUTH again). */
#pragma once

#include "../mavlink_helpers.h"

/* Packs and reads a one-byte answer to an AUTH message. The byte passes unchanged from encode or
   pack through pack_chan into the payload, and decode returns it through the getter. Interpreting
   the code is left to the caller. */
#define MAVLINK_MSG_ID_AUTH_RESULT 52021
#define MAVLINK_MSG_ID_AUTH_RESULT_LEN 1
#define MAVLINK_MSG_ID_AUTH_RESULT_MIN_LEN 1
#define MAVLINK_MSG_ID_AUTH_RESULT_CRC 121

/* Fields in wire order. */
typedef struct mavlink_auth_result {
    /* Carried as a plain number; neither packing nor decoding rejects a value outside the expected
       codes. */
    uint8_t result;
} mavlink_auth_result_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_auth_result_pack_chan(uint8_t system_id, uint8_t component_id,
                                                         uint8_t chan, mavlink_message_t* msg,
                                                         uint8_t result) {
    mavlink_clear_payload(msg);
    mavlink_put_uint8(msg, 0, result);
    msg->msgid = MAVLINK_MSG_ID_AUTH_RESULT;
    /* The finalize step keeps at least one payload byte, so a result of 0 is still sent: 10 header
       bytes, 1 payload byte and 2 checksum bytes make 13 for any result. */
    return mavlink_finalize_message_chan(
        msg, system_id, component_id, chan, MAVLINK_MSG_ID_AUTH_RESULT_MIN_LEN,
        MAVLINK_MSG_ID_AUTH_RESULT_LEN, MAVLINK_MSG_ID_AUTH_RESULT_CRC);
}

static inline uint16_t mavlink_msg_auth_result_pack(uint8_t system_id, uint8_t component_id,
                                                    mavlink_message_t* msg, uint8_t result) {
    return mavlink_msg_auth_result_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg, result);
}

static inline uint16_t mavlink_msg_auth_result_encode(uint8_t system_id, uint8_t component_id,
                                                      mavlink_message_t* msg,
                                                      const mavlink_auth_result_t* auth_result) {
    return mavlink_msg_auth_result_pack(system_id, component_id, msg, auth_result->result);
}

/* An empty payload also reads as 0, so where 0 has a meaning of its own, the payload length is
   what distinguishes the two. */
static inline uint8_t mavlink_msg_auth_result_get_result(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 0);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_auth_result_decode(const mavlink_message_t* msg,
                                                  mavlink_auth_result_t* auth_result) {
    auth_result->result = mavlink_msg_auth_result_get_result(msg);
}

#ifdef __cplusplus
}
#endif
