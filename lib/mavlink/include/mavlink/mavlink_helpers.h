/* MAVLink framing, checksums, packing and serialising. */
#pragma once

#include <stdint.h>
#include <string.h>

#include "mavlink_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-16/MCRF4XX (poly 0x1021 reflected, init 0xFFFF), the MAVLink checksum. */
#define X25_INIT_CRC 0xFFFF
void crc_init(uint16_t* crc);
void crc_accumulate(uint8_t data, uint16_t* crc);
void crc_accumulate_buffer(uint16_t* crc, const char* data, uint16_t length);
uint16_t crc_calculate(const uint8_t* data, uint16_t length);

/* The link dialect's table row for msgid, or NULL. Fifteen rows: no common-set message. */
const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid);
/* The row of a common-set message this library packs or decodes, or NULL. */
const mavlink_msg_entry_t* mavlink_get_common_msg_entry(uint32_t msgid);

/* Checksum of the message as it stands (header after the start byte, len payload bytes,
   crc_extra). */
uint16_t mavlink_msg_compute_checksum(const mavlink_message_t* msg, uint8_t crc_extra);

typedef enum {
    MAVLINK_CHECKSUM_VERIFIED = 0, /* known id and the checksum matches its CRC extra */
    MAVLINK_CHECKSUM_BAD = 1,      /* known id, checksum does not match */
    MAVLINK_CHECKSUM_UNKNOWN = 2   /* id of neither table: cannot be verified here */
} mavlink_checksum_check_t;
/* Whether a message may be acted on: its checksum against the CRC extra of the link
   dialect or of the common-set messages known here. */
mavlink_checksum_check_t mavlink_msg_check_checksum(const mavlink_message_t* msg);

/* Per-character framer. Feeds one byte into the source's state (rxmsg, status). When a
   frame completes, copies it to r_message and the status to r_mavlink_status (either may
   be NULL) and returns MAVLINK_FRAMING_OK or, when the checksum did not verify with the
   dialect's CRC extra (0 for ids outside the link dialect and common-set tables),
   MAVLINK_FRAMING_BAD_CRC: such a frame is complete all the same and keeps the checksum
   bytes as received. Otherwise MAVLINK_FRAMING_INCOMPLETE. */
uint8_t mavlink_frame_char_buffer(mavlink_message_t* rxmsg, mavlink_status_t* status, uint8_t c,
                                  mavlink_message_t* r_message, mavlink_status_t* r_mavlink_status);

/* Writes the frame of msg into buf (MAVLINK_MAX_PACKET_LEN bytes) and returns its length.
   MAVLink 1 when msg->magic is MAVLINK_STX_MAVLINK1, else MAVLink 2. Length, payload and
   checksum are taken from msg as they stand and the signature is appended when the signed
   flag is set, so a framed message comes out exactly as it arrived. */
uint16_t mavlink_msg_to_send_buffer(uint8_t* buf, const mavlink_message_t* msg);

/* Finalize step of a packed message: MAVLink 2 header (flags 0, unsigned), trailing zero
   bytes of the first `length` payload bytes dropped (at least one kept), checksum with
   crc_extra. min_length is the message's length without extensions, kept for the
   generated-code signature. Returns the frame length.
   The sequence number comes from: the process-wide atomic counter of the channel (_chan;
   plain form: MAVLINK_COMM_0), or status->current_tx_seq (_buffer, not thread safe). */
uint16_t mavlink_finalize_message(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                  uint8_t min_length, uint8_t length, uint8_t crc_extra);
uint16_t mavlink_finalize_message_chan(mavlink_message_t* msg, uint8_t system_id,
                                       uint8_t component_id, uint8_t chan, uint8_t min_length,
                                       uint8_t length, uint8_t crc_extra);
uint16_t mavlink_finalize_message_buffer(mavlink_message_t* msg, uint8_t system_id,
                                         uint8_t component_id, mavlink_status_t* status,
                                         uint8_t min_length, uint8_t length, uint8_t crc_extra);

/* Little-endian payload access of the message headers. Reads past len see the zero bytes
   the framer and the packer leave there. */
static inline void mavlink_put_uint8(mavlink_message_t* msg, uint8_t ofs, uint8_t v) {
    msg->payload[ofs] = v;
}
static inline void mavlink_put_uint16(mavlink_message_t* msg, uint8_t ofs, uint16_t v) {
    msg->payload[ofs] = (uint8_t)v;
    msg->payload[ofs + 1] = (uint8_t)(v >> 8);
}
static inline void mavlink_put_int16(mavlink_message_t* msg, uint8_t ofs, int16_t v) {
    mavlink_put_uint16(msg, ofs, (uint16_t)v);
}
static inline void mavlink_put_uint32(mavlink_message_t* msg, uint8_t ofs, uint32_t v) {
    mavlink_put_uint16(msg, ofs, (uint16_t)v);
    mavlink_put_uint16(msg, (uint8_t)(ofs + 2), (uint16_t)(v >> 16));
}
static inline void mavlink_put_uint64(mavlink_message_t* msg, uint8_t ofs, uint64_t v) {
    mavlink_put_uint32(msg, ofs, (uint32_t)v);
    mavlink_put_uint32(msg, (uint8_t)(ofs + 4), (uint32_t)(v >> 32));
}
static inline void mavlink_put_float(mavlink_message_t* msg, uint8_t ofs, float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    mavlink_put_uint32(msg, ofs, bits);
}
/* A char array field: at most n bytes of s (a terminating zero only when s is shorter). */
static inline void mavlink_put_char_array(mavlink_message_t* msg, uint8_t ofs, const char* s,
                                          uint8_t n) {
    uint8_t i = 0;
    if (s)
        for (; i < n && s[i]; ++i) msg->payload[ofs + i] = (uint8_t)s[i];
    for (; i < n; ++i) msg->payload[ofs + i] = 0;
}

static inline uint8_t mavlink_get_uint8(const mavlink_message_t* msg, uint8_t ofs) {
    return msg->payload[ofs];
}
static inline uint16_t mavlink_get_uint16(const mavlink_message_t* msg, uint8_t ofs) {
    return (uint16_t)(msg->payload[ofs] | (msg->payload[ofs + 1] << 8));
}
static inline uint32_t mavlink_get_uint32(const mavlink_message_t* msg, uint8_t ofs) {
    return (uint32_t)mavlink_get_uint16(msg, ofs) |
           ((uint32_t)mavlink_get_uint16(msg, (uint8_t)(ofs + 2)) << 16);
}
static inline uint64_t mavlink_get_uint64(const mavlink_message_t* msg, uint8_t ofs) {
    return (uint64_t)mavlink_get_uint32(msg, ofs) |
           ((uint64_t)mavlink_get_uint32(msg, (uint8_t)(ofs + 4)) << 32);
}
static inline int16_t mavlink_get_int16(const mavlink_message_t* msg, uint8_t ofs) {
    return (int16_t)mavlink_get_uint16(msg, ofs);
}
static inline float mavlink_get_float(const mavlink_message_t* msg, uint8_t ofs) {
    uint32_t bits = mavlink_get_uint32(msg, ofs);
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}
/* Copies n bytes of a char array field; no terminating zero is added (as on the wire). */
static inline uint16_t mavlink_get_char_array(const mavlink_message_t* msg, uint8_t ofs, char* dst,
                                              uint8_t n) {
    memcpy(dst, &msg->payload[ofs], n);
    return n;
}

/* Clears the payload before a packer writes its fields, so no byte is left undefined. */
static inline void mavlink_clear_payload(mavlink_message_t* msg) {
    memset(msg->payload, 0, sizeof msg->payload);
}

#ifdef __cplusplus
}
#endif
