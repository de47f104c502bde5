/* PARAM_VALUE: One parameter: name, value, type, and its place among param_count. */
#pragma once

#include "../mavlink_helpers.h"

#define MAVLINK_MSG_ID_PARAM_VALUE 22
/* 4 for the value, 2 each for count and index, 16 of name and 1 of type: 4 + 2 + 2 + 16 + 1 = 25. */
#define MAVLINK_MSG_ID_PARAM_VALUE_LEN 25
#define MAVLINK_MSG_ID_PARAM_VALUE_MIN_LEN 25
/* Belongs to this field layout; peers must hold the same constant for the checksum to match. */
#define MAVLINK_MSG_ID_PARAM_VALUE_CRC 220
/* Also the smallest buffer that may be passed to the param_id getter. */
#define MAVLINK_MSG_PARAM_VALUE_FIELD_PARAM_ID_LEN 16

/* Fields in wire order. */
typedef struct mavlink_param_value {
    /* Sits at offset 0, so that the fields run from the widest type to the narrowest. */
    float param_value;
    uint16_t param_count;
    /* Unsigned here but signed in PARAM_REQUEST_READ; both types hold the same values only up to
       32767. */
    uint16_t param_index;
    /* An array of one-byte elements is ordered by the element and not by its 16 bytes, so it
       follows the two-byte fields. */
    char param_id[16];
    uint8_t param_type;
} mavlink_param_value_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_param_value_pack_chan(uint8_t system_id, uint8_t component_id,
                                                         uint8_t chan, mavlink_message_t* msg,
                                                         const char* param_id, float param_value,
                                                         uint8_t param_type, uint16_t param_count,
                                                         uint16_t param_index) {
    /* Starts from a cleared payload, so nothing of an earlier message in msg is left; it must
       precede the puts. */
    mavlink_clear_payload(msg);
    mavlink_put_float(msg, 0, param_value);
    mavlink_put_uint16(msg, 4, param_count);
    mavlink_put_uint16(msg, 6, param_index);
    /* Fills bytes 8 to 23, which puts the type at 24, the last of the 25 bytes. */
    mavlink_put_char_array(msg, 8, param_id, 16);
    mavlink_put_uint8(msg, 24, param_type);
    msg->msgid = MAVLINK_MSG_ID_PARAM_VALUE;
    return mavlink_finalize_message_chan(
        msg, system_id, component_id, chan, MAVLINK_MSG_ID_PARAM_VALUE_MIN_LEN,
        MAVLINK_MSG_ID_PARAM_VALUE_LEN, MAVLINK_MSG_ID_PARAM_VALUE_CRC);
}

/* Count comes before index, and both are uint16_t: the compiler does not notice when they are
   swapped. */
static inline uint16_t mavlink_msg_param_value_pack(uint8_t system_id, uint8_t component_id,
                                                    mavlink_message_t* msg, const char* param_id,
                                                    float param_value, uint8_t param_type,
                                                    uint16_t param_count, uint16_t param_index) {
    return mavlink_msg_param_value_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg, param_id,
                                             param_value, param_type, param_count, param_index);
}

/* param_value is the whole struct here, and its member of the same name is the float. */
static inline uint16_t mavlink_msg_param_value_encode(uint8_t system_id, uint8_t component_id,
                                                      mavlink_message_t* msg,
                                                      const mavlink_param_value_t* param_value) {
    return mavlink_msg_param_value_pack(system_id, component_id, msg, param_value->param_id,
                                        param_value->param_value, param_value->param_type,
                                        param_value->param_count, param_value->param_index);
}

static inline float mavlink_msg_param_value_get_param_value(const mavlink_message_t* msg) {
    return mavlink_get_float(msg, 0);
}

/* Multi-byte fields go through the typed helpers rather than a cast into the payload, which could
   be misaligned or in the wrong byte order. */
static inline uint16_t mavlink_msg_param_value_get_param_count(const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 4);
}

static inline uint16_t mavlink_msg_param_value_get_param_index(const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 6);
}

/* Writes into the caller's buffer of at least 16 bytes; to use the name as a C string, take 17 and
   set the last to zero. */
static inline uint16_t mavlink_msg_param_value_get_param_id(const mavlink_message_t* msg,
                                                            char* param_id) {
    return mavlink_get_char_array(msg, 8, param_id, 16);
}

static inline uint8_t mavlink_msg_param_value_get_param_type(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 24);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_param_value_decode(const mavlink_message_t* msg,
                                                  mavlink_param_value_t* param_value) {
    /* Expects a msg already known to be a PARAM_VALUE: another message's bytes would be read at
       these offsets without an error. */
    param_value->param_value = mavlink_msg_param_value_get_param_value(msg);
    param_value->param_count = mavlink_msg_param_value_get_param_count(msg);
    param_value->param_index = mavlink_msg_param_value_get_param_index(msg);
    /* Fills the array in place, so a full-length name stays unterminated in the struct too. */
    mavlink_msg_param_value_get_param_id(msg, param_value->param_id);
    param_value->param_type = mavlink_msg_param_value_get_param_type(msg);
}

#ifdef __cplusplus
}
#endif
