/* PARAM_SET: Sets a parameter of a component. */
#pragma once

#include "../mavlink_helpers.h"

/* Equal to the length below only by chance; one selects the message, the other sizes the payload. */
#define MAVLINK_MSG_ID_PARAM_SET 23
/* 4 for the value, 2 target bytes, 16 of name and 1 of type: 4 + 2 + 16 + 1 = 23. */
#define MAVLINK_MSG_ID_PARAM_SET_LEN 23
#define MAVLINK_MSG_ID_PARAM_SET_MIN_LEN 23
/* Mixed into the checksum at both ends, so a peer with a different field layout rejects the frame
   instead of misreading it. */
#define MAVLINK_MSG_ID_PARAM_SET_CRC 168
#define MAVLINK_MSG_PARAM_SET_FIELD_PARAM_ID_LEN 16

/* Fields in wire order. */
typedef struct mavlink_param_set {
    /* A float whatever param_type says. An integer converted to it is exact only up to 16777216;
       16777217 would arrive as 16777216. */
    float param_value;
    uint8_t target_system;
    uint8_t target_component;
    /* Not necessarily zero-terminated: 16 characters use up the whole array. */
    char param_id[16];
    /* Last on the wire at offset 22, after the name: 6 + 16 = 22. */
    uint8_t param_type;
} mavlink_param_set_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_param_set_pack_chan(uint8_t system_id, uint8_t component_id,
                                                       uint8_t chan, mavlink_message_t* msg,
                                                       uint8_t target_system,
                                                       uint8_t target_component,
                                                       const char* param_id, float param_value,
                                                       uint8_t param_type) {
    mavlink_clear_payload(msg);
    /* The offsets follow the wire order, not the parameter order, in which the value comes after
       the name. */
    mavlink_put_float(msg, 0, param_value);
    mavlink_put_uint8(msg, 4, target_system);
    mavlink_put_uint8(msg, 5, target_component);
    mavlink_put_char_array(msg, 6, param_id, 16);
    mavlink_put_uint8(msg, 22, param_type);
    /* Needed before the finalize call, which works on msg and has no parameter for the ID. */
    msg->msgid = MAVLINK_MSG_ID_PARAM_SET;
    return mavlink_finalize_message_chan(
        msg, system_id, component_id, chan, MAVLINK_MSG_ID_PARAM_SET_MIN_LEN,
        MAVLINK_MSG_ID_PARAM_SET_LEN, MAVLINK_MSG_ID_PARAM_SET_CRC);
}

/* For channel 0 only. param_value and param_type are both arithmetic, so swapped arguments convert
   silently. */
static inline uint16_t mavlink_msg_param_set_pack(uint8_t system_id, uint8_t component_id,
                                                  mavlink_message_t* msg, uint8_t target_system,
                                                  uint8_t target_component, const char* param_id,
                                                  float param_value, uint8_t param_type) {
    return mavlink_msg_param_set_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg,
                                           target_system, target_component, param_id, param_value,
                                           param_type);
}

/* Passes the fields by name into the parameter order of pack, which differs from the order of the
   struct. */
static inline uint16_t mavlink_msg_param_set_encode(uint8_t system_id, uint8_t component_id,
                                                    mavlink_message_t* msg,
                                                    const mavlink_param_set_t* param_set) {
    return mavlink_msg_param_set_pack(system_id, component_id, msg, param_set->target_system,
                                      param_set->target_component, param_set->param_id,
                                      param_set->param_value, param_set->param_type);
}

/* Returns the float as received; what kind of value it represents is told by the type at offset
   22. */
static inline float mavlink_msg_param_set_get_param_value(const mavlink_message_t* msg) {
    return mavlink_get_float(msg, 0);
}

static inline uint8_t mavlink_msg_param_set_get_target_system(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 4);
}

static inline uint8_t mavlink_msg_param_set_get_target_component(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 5);
}

/* param_id must point to at least 16 writable bytes, the full field whatever the length of the
   name. */
static inline uint16_t mavlink_msg_param_set_get_param_id(const mavlink_message_t* msg,
                                                          char* param_id) {
    return mavlink_get_char_array(msg, 6, param_id, 16);
}

/* Sits behind the fixed-size name, so its offset does not depend on how long the name is. */
static inline uint8_t mavlink_msg_param_set_get_param_type(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 22);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_param_set_decode(const mavlink_message_t* msg,
                                                mavlink_param_set_t* param_set) {
    /* Copies field by field: the struct usually has a padding byte at its end, 24 bytes against 23
       on the wire. The message ID is not checked. */
    param_set->param_value = mavlink_msg_param_set_get_param_value(msg);
    param_set->target_system = mavlink_msg_param_set_get_target_system(msg);
    param_set->target_component = mavlink_msg_param_set_get_target_component(msg);
    mavlink_msg_param_set_get_param_id(msg, param_set->param_id);
    param_set->param_type = mavlink_msg_param_set_get_param_type(msg);
}

#ifdef __cplusplus
}
#endif
