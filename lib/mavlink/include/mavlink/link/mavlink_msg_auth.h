/* AUTH: Link dialect: the unit's identity and firmware version. */
#pragma once

#include "../mavlink_helpers.h"

/* Packs and reads a unit's identity and firmware version as two 64-bit numbers. Encode and pack
   lead to pack_chan, which writes both and finalizes the frame; decode reverses this through the
   getters. The id is above 255, so the message needs the wider id field of MAVLink 2. */
#define MAVLINK_MSG_ID_AUTH 52020
#define MAVLINK_MSG_ID_AUTH_LEN 16
/* Equal to the full length, as there are no extension fields. */
#define MAVLINK_MSG_ID_AUTH_MIN_LEN 16
#define MAVLINK_MSG_ID_AUTH_CRC 18

/* Fields in wire order. */
typedef struct mavlink_auth {
    /* A 15-digit number needs up to 50 bits, more than a 32-bit field could hold. */
    uint64_t imei;
    uint64_t firmware;
} mavlink_auth_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_auth_pack_chan(uint8_t system_id, uint8_t component_id,
                                                  uint8_t chan, mavlink_message_t* msg,
                                                  uint64_t imei, uint64_t firmware) {
    mavlink_clear_payload(msg);
    mavlink_put_uint64(msg, 0, imei);
    mavlink_put_uint64(msg, 8, firmware);
    msg->msgid = MAVLINK_MSG_ID_AUTH;
    /* Only zeros at the end are dropped. A firmware of 5 leaves one byte of that field, so the
       payload is 9 bytes and the frame 21; zero bytes inside imei stay because firmware follows
       them. */
    return mavlink_finalize_message_chan(msg, system_id, component_id, chan,
                                         MAVLINK_MSG_ID_AUTH_MIN_LEN, MAVLINK_MSG_ID_AUTH_LEN,
                                         MAVLINK_MSG_ID_AUTH_CRC);
}

static inline uint16_t mavlink_msg_auth_pack(uint8_t system_id, uint8_t component_id,
                                             mavlink_message_t* msg, uint64_t imei,
                                             uint64_t firmware) {
    return mavlink_msg_auth_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg, imei, firmware);
}

static inline uint16_t mavlink_msg_auth_encode(uint8_t system_id, uint8_t component_id,
                                               mavlink_message_t* msg, const mavlink_auth_t* auth) {
    return mavlink_msg_auth_pack(system_id, component_id, msg, auth->imei, auth->firmware);
}

static inline uint64_t mavlink_msg_auth_get_imei(const mavlink_message_t* msg) {
    return mavlink_get_uint64(msg, 0);
}

static inline uint64_t mavlink_msg_auth_get_firmware(const mavlink_message_t* msg) {
    return mavlink_get_uint64(msg, 8);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_auth_decode(const mavlink_message_t* msg, mavlink_auth_t* auth) {
    /* Check msgid and the framing result first; decoding itself reports no error. */
    auth->imei = mavlink_msg_auth_get_imei(msg);
    auth->firmware = mavlink_msg_auth_get_firmware(msg);
}

#ifdef __cplusplus
}
#endif
