/* PARAM_REQUEST_READ: Request of one parameter, by name or, when param_index is not -1, by index.
 */
#pragma once

#include "../mavlink_helpers.h"

/* The ID and the payload length are both 20 by coincidence; the two macros are not
   interchangeable. */
#define MAVLINK_MSG_ID_PARAM_REQUEST_READ 20
/* 2 bytes of index, 2 target bytes and 16 of name: 2 + 1 + 1 + 16 = 20. */
#define MAVLINK_MSG_ID_PARAM_REQUEST_READ_LEN 20
#define MAVLINK_MSG_ID_PARAM_REQUEST_READ_MIN_LEN 20
/* Must change with the message definition, or peers with the other definition drop the frames. */
#define MAVLINK_MSG_ID_PARAM_REQUEST_READ_CRC 214
/* The struct, the put and the getter write this 16 as a literal, so all of them have to change
   together. */
#define MAVLINK_MSG_PARAM_REQUEST_READ_FIELD_PARAM_ID_LEN 16

/* Fields in wire order. */
typedef struct mavlink_param_request_read {
    /* Signed to allow -1, which travels as two bytes of 0xFF. */
    int16_t param_index;
    uint8_t target_system;
    uint8_t target_component;
    /* A name of 16 characters fills the array and leaves no room for a terminating zero, so read
       it with a bound of 16. */
    char param_id[16];
} mavlink_param_request_read_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_param_request_read_pack_chan(
    uint8_t system_id, uint8_t component_id, uint8_t chan, mavlink_message_t* msg,
    uint8_t target_system, uint8_t target_component, const char* param_id, int16_t param_index) {
    mavlink_clear_payload(msg);
    /* First on the wire, though the last parameter: the two-byte field goes ahead of the single
       bytes. */
    mavlink_put_int16(msg, 0, param_index);
    mavlink_put_uint8(msg, 2, target_system);
    mavlink_put_uint8(msg, 3, target_component);
    /* Takes bytes 4 to 19, the end of the payload: 4 + 16 = 20. */
    mavlink_put_char_array(msg, 4, param_id, 16);
    msg->msgid = MAVLINK_MSG_ID_PARAM_REQUEST_READ;
    return mavlink_finalize_message_chan(
        msg, system_id, component_id, chan, MAVLINK_MSG_ID_PARAM_REQUEST_READ_MIN_LEN,
        MAVLINK_MSG_ID_PARAM_REQUEST_READ_LEN, MAVLINK_MSG_ID_PARAM_REQUEST_READ_CRC);
}

/* Same argument order as the _chan variant, minus the channel, which is fixed to channel 0. */
static inline uint16_t mavlink_msg_param_request_read_pack(
    uint8_t system_id, uint8_t component_id, mavlink_message_t* msg, uint8_t target_system,
    uint8_t target_component, const char* param_id, int16_t param_index) {
    return mavlink_msg_param_request_read_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg,
                                                    target_system, target_component, param_id,
                                                    param_index);
}

static inline uint16_t mavlink_msg_param_request_read_encode(
    uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
    const mavlink_param_request_read_t* param_request_read) {
    /* The name is handed on as a pointer into the struct, so the struct must stay valid until the
       call returns. */
    return mavlink_msg_param_request_read_pack(
        system_id, component_id, msg, param_request_read->target_system,
        param_request_read->target_component, param_request_read->param_id,
        param_request_read->param_index);
}

/* Signed like the field, so a caller can compare the result with -1 directly. */
static inline int16_t mavlink_msg_param_request_read_get_param_index(const mavlink_message_t* msg) {
    return mavlink_get_int16(msg, 0);
}

static inline uint8_t mavlink_msg_param_request_read_get_target_system(
    const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 2);
}

static inline uint8_t mavlink_msg_param_request_read_get_target_component(
    const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 3);
}

/* The caller's buffer must have room for 16 bytes; do not count on a terminating zero after a name
   of full length. */
static inline uint16_t mavlink_msg_param_request_read_get_param_id(const mavlink_message_t* msg,
                                                                   char* param_id) {
    return mavlink_get_char_array(msg, 4, param_id, 16);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_param_request_read_decode(
    const mavlink_message_t* msg, mavlink_param_request_read_t* param_request_read) {
    param_request_read->param_index = mavlink_msg_param_request_read_get_param_index(msg);
    param_request_read->target_system = mavlink_msg_param_request_read_get_target_system(msg);
    param_request_read->target_component = mavlink_msg_param_request_read_get_target_component(msg);
    /* The struct's array is exactly the 16 bytes the getter needs; its return value is not used
       here. */
    mavlink_msg_param_request_read_get_param_id(msg, param_request_read->param_id);
}

#ifdef __cplusplus
}
#endif
