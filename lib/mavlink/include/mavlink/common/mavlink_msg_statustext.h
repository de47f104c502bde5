/* STATUSTEXT: A text for the operator (id and chunk_seq are extensions). */
#pragma once

#include "../mavlink_helpers.h"

/* Carries one piece of operator text with a severity, plus an id and a chunk number as extensions.
   Packing copies at most 50 characters into a fixed field and finalizes the frame; decoding copies
   the field back through the getters. The text is zero-terminated only when shorter than the
   field, so readers must limit its length themselves. */
#define MAVLINK_MSG_ID_STATUSTEXT 253
#define MAVLINK_MSG_ID_STATUSTEXT_LEN 54
#define MAVLINK_MSG_ID_STATUSTEXT_MIN_LEN 51
#define MAVLINK_MSG_ID_STATUSTEXT_CRC 83
/* The struct, packer and getter spell out 50 themselves, so changing this macro alone does not
   resize the field. */
#define MAVLINK_MSG_STATUSTEXT_FIELD_TEXT_LEN 50

/* Fields in wire order. */
typedef struct mavlink_statustext {
    uint8_t severity;
    char text[50];
    /* On the wire this sits at odd offset 51, while a compiler normally aligns it to 52 in the
       struct. The struct must therefore not be copied to or from the payload as a block. */
    uint16_t id;
    uint8_t chunk_seq;
} mavlink_statustext_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_statustext_pack_chan(uint8_t system_id, uint8_t component_id,
                                                        uint8_t chan, mavlink_message_t* msg,
                                                        uint8_t severity, const char* text,
                                                        uint16_t id, uint8_t chunk_seq) {
    /* Runs before text is read, so text must not point into this msg's own payload. */
    mavlink_clear_payload(msg);
    mavlink_put_uint8(msg, 0, severity);
    /* Longer text is cut at 50 bytes without a terminator; a null pointer gives an empty field. */
    mavlink_put_char_array(msg, 1, text, 50);
    mavlink_put_uint16(msg, 51, id);
    mavlink_put_uint8(msg, 53, chunk_seq);
    msg->msgid = MAVLINK_MSG_ID_STATUSTEXT;
    /* For text "OK" with severity 6 and both extensions 0, only 3 payload bytes remain, a 15-byte
       frame. */
    return mavlink_finalize_message_chan(
        msg, system_id, component_id, chan, MAVLINK_MSG_ID_STATUSTEXT_MIN_LEN,
        MAVLINK_MSG_ID_STATUSTEXT_LEN, MAVLINK_MSG_ID_STATUSTEXT_CRC);
}

static inline uint16_t mavlink_msg_statustext_pack(uint8_t system_id, uint8_t component_id,
                                                   mavlink_message_t* msg, uint8_t severity,
                                                   const char* text, uint16_t id,
                                                   uint8_t chunk_seq) {
    return mavlink_msg_statustext_pack_chan(system_id, component_id, MAVLINK_COMM_0, msg, severity,
                                            text, id, chunk_seq);
}

static inline uint16_t mavlink_msg_statustext_encode(uint8_t system_id, uint8_t component_id,
                                                     mavlink_message_t* msg,
                                                     const mavlink_statustext_t* statustext) {
    return mavlink_msg_statustext_pack(system_id, component_id, msg, statustext->severity,
                                       statustext->text, statustext->id, statustext->chunk_seq);
}

static inline uint8_t mavlink_msg_statustext_get_severity(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 0);
}

/* The destination needs room for 50 bytes. The result is always 50, not the text's length; to use
   it as a C string, provide 51 bytes and set the last to zero. */
static inline uint16_t mavlink_msg_statustext_get_text(const mavlink_message_t* msg, char* text) {
    return mavlink_get_char_array(msg, 1, text, 50);
}

static inline uint16_t mavlink_msg_statustext_get_id(const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 51);
}

static inline uint8_t mavlink_msg_statustext_get_chunk_seq(const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 53);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_statustext_decode(const mavlink_message_t* msg,
                                                 mavlink_statustext_t* statustext) {
    statustext->severity = mavlink_msg_statustext_get_severity(msg);
    mavlink_msg_statustext_get_text(msg, statustext->text);
    statustext->id = mavlink_msg_statustext_get_id(msg);
    statustext->chunk_seq = mavlink_msg_statustext_get_chunk_seq(msg);
}

#ifdef __cplusplus
}
#endif
