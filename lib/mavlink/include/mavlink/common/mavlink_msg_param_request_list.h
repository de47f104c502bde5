/* PARAM_REQUEST_LIST: Request of every parameter of a component. */
#pragma once

#include "../mavlink_helpers.h"

/* The ID of the request; the parameters themselves travel as PARAM_VALUE messages, ID 22. */
#define MAVLINK_MSG_ID_PARAM_REQUEST_LIST 21
/* Two single bytes, the target system and the target component. */
#define MAVLINK_MSG_ID_PARAM_REQUEST_LIST_LEN 2
/* The same as the full length, because there are no extension fields. */
#define MAVLINK_MSG_ID_PARAM_REQUEST_LIST_MIN_LEN 2
/* Checksum constant of this message's definition. It is not the checksum itself, which also covers
   the frame's contents. */
#define MAVLINK_MSG_ID_PARAM_REQUEST_LIST_CRC 159

/* Fields in wire order. */
typedef struct mavlink_param_request_list {
    /* The addressee, not the sender: the sender's IDs are the system_id and component_id arguments
       of the pack functions. */
    uint8_t target_system;
    uint8_t target_component;
} mavlink_param_request_list_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_param_request_list_pack_chan(uint8_t system_id,
                                                                uint8_t component_id, uint8_t chan,
                                                                mavlink_message_t* msg,
                                                                uint8_t target_system,
                                                                uint8_t target_component) {
    /* Clearing after the puts would lose both target bytes, so it stays first. */
    mavlink_clear_payload(msg);
    mavlink_put_uint8(msg, 0, target_system);
    mavlink_put_uint8(msg, 1, target_component);
    /* The finalize call below receives the ID only through msg. */
    msg->msgid = MAVLINK_MSG_ID_PARAM_REQUEST_LIST;
    return mavlink_finalize_message_chan(
        msg, system_id, component_id, chan, MAVLINK_MSG_ID_PARAM_REQUEST_LIST_MIN_LEN,
        MAVLINK_MSG_ID_PARAM_REQUEST_LIST_LEN, MAVLINK_MSG_ID_PARAM_REQUEST_LIST_CRC);
}

/* Counts on channel 0. The two ID pairs are all uint8_t, so swapping sender and target compiles
   without an error and addresses the wrong system. */
static inline uint16_t mavlink_msg_param_request_list_pack(uint8_t system_id, uint8_t component_id,
                                                           mavlink_message_t* msg,
                                                           uint8_t target_system,
                                                           uint8_t target_component) {
    return mavlink_msg_param_request_list_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg,
                                                    target_system, target_component);
}

/* Reads both targets from the struct, which must not be null; the sender's IDs still come as
   arguments. */
static inline uint16_t mavlink_msg_param_request_list_encode(
    uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
    const mavlink_param_request_list_t* param_request_list) {
    return mavlink_msg_param_request_list_pack(system_id, component_id, msg,
                                               param_request_list->target_system,
                                               param_request_list->target_component);
}

/* Lets a receiver check whether it is addressed without decoding the whole message. */
static inline uint8_t mavlink_msg_param_request_list_get_target_system(
    const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 0);
}

static inline uint8_t mavlink_msg_param_request_list_get_target_component(
    const mavlink_message_t* msg) {
    /* Offset 1 is the last payload byte and must agree with the put in pack_chan. */
    return mavlink_get_uint8(msg, 1);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_param_request_list_decode(
    const mavlink_message_t* msg, mavlink_param_request_list_t* param_request_list) {
    /* Fills the struct from any msg without looking at msgid, so match the ID before calling. */
    param_request_list->target_system = mavlink_msg_param_request_list_get_target_system(msg);
    param_request_list->target_component = mavlink_msg_param_request_list_get_target_component(msg);
}

#ifdef __cplusplus
}
#endif
