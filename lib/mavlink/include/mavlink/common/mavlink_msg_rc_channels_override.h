/* RC_CHANNELS_OVERRIDE: Raw RC channel values in microseconds (chan9_raw on are extensions). */
#pragma once

#include "../mavlink_helpers.h"

/* Builds and reads a MAVLink message that carries eighteen channel values to one addressed system
   and component. On the sending side encode unpacks the struct into pack, which calls pack_chan;
   that one writes the fields at fixed payload offsets and has the frame finalized. On the
   receiving side decode fills the struct through the per-field getters, which also work alone. The
   offsets are written out in both pack_chan and the getters, so the two sets must change together.
   No state is kept here; the sequence counters belong to the finalize step. */
#define MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE 70
/* Full payload size: eight values of 2 bytes, two single bytes and ten more values of 2 bytes, 16
   + 2 + 20 = 38. */
#define MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE_LEN 38
/* Size up to and including target_component, 16 + 2 = 18, where the extension fields begin. It is
   not a lower limit for the sent payload, which can be shorter once trailing zeros are dropped. */
#define MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE_MIN_LEN 18
/* Mixed into the checksum but not sent as a field. Both ends must use the same value, or an intact
   frame is reported as having a bad checksum. Extension fields do not count towards it in MAVLink. */
#define MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE_CRC 124

/* Fields in wire order. */
typedef struct mavlink_rc_channels_override {
    uint16_t chan1_raw;
    uint16_t chan2_raw;
    uint16_t chan3_raw;
    uint16_t chan4_raw;
    uint16_t chan5_raw;
    uint16_t chan6_raw;
    uint16_t chan7_raw;
    uint16_t chan8_raw;
    /* The single-byte fields follow the 16-bit ones because MAVLink orders base fields by size,
       largest first. */
    uint8_t target_system;
    uint8_t target_component;
    /* Extensions start here and keep their declared order after the base fields. Moving them ahead
       of the target bytes would shift offsets that existing receivers rely on. */
    uint16_t chan9_raw;
    uint16_t chan10_raw;
    uint16_t chan11_raw;
    uint16_t chan12_raw;
    uint16_t chan13_raw;
    uint16_t chan14_raw;
    uint16_t chan15_raw;
    uint16_t chan16_raw;
    uint16_t chan17_raw;
    uint16_t chan18_raw;
} mavlink_rc_channels_override_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Packs with the sequence counter of chan; returns the frame length. */
static inline uint16_t mavlink_msg_rc_channels_override_pack_chan(
    uint8_t system_id, uint8_t component_id, uint8_t chan, mavlink_message_t* msg,
    uint8_t target_system, uint8_t target_component, uint16_t chan1_raw, uint16_t chan2_raw,
    uint16_t chan3_raw, uint16_t chan4_raw, uint16_t chan5_raw, uint16_t chan6_raw,
    uint16_t chan7_raw, uint16_t chan8_raw, uint16_t chan9_raw, uint16_t chan10_raw,
    uint16_t chan11_raw, uint16_t chan12_raw, uint16_t chan13_raw, uint16_t chan14_raw,
    uint16_t chan15_raw, uint16_t chan16_raw, uint16_t chan17_raw, uint16_t chan18_raw) {
    /* Clears the whole payload array, not just the 38 bytes written below, so a reused msg leaves
       no old bytes for getters that read past len. */
    mavlink_clear_payload(msg);
    /* Values are stored unscaled, low byte first: 1500 is 0x05DC, so offset 0 gets 0xDC and offset
       1 gets 0x05. */
    mavlink_put_uint16(msg, 0, chan1_raw);
    mavlink_put_uint16(msg, 2, chan2_raw);
    mavlink_put_uint16(msg, 4, chan3_raw);
    mavlink_put_uint16(msg, 6, chan4_raw);
    mavlink_put_uint16(msg, 8, chan5_raw);
    mavlink_put_uint16(msg, 10, chan6_raw);
    mavlink_put_uint16(msg, 12, chan7_raw);
    mavlink_put_uint16(msg, 14, chan8_raw);
    /* Offset 16 follows from the eight 2-byte values before it; the two target bytes then fill 16
       and 17, and chan9_raw continues at 18. */
    mavlink_put_uint8(msg, 16, target_system);
    mavlink_put_uint8(msg, 17, target_component);
    mavlink_put_uint16(msg, 18, chan9_raw);
    mavlink_put_uint16(msg, 20, chan10_raw);
    mavlink_put_uint16(msg, 22, chan11_raw);
    mavlink_put_uint16(msg, 24, chan12_raw);
    mavlink_put_uint16(msg, 26, chan13_raw);
    mavlink_put_uint16(msg, 28, chan14_raw);
    mavlink_put_uint16(msg, 30, chan15_raw);
    mavlink_put_uint16(msg, 32, chan16_raw);
    mavlink_put_uint16(msg, 34, chan17_raw);
    mavlink_put_uint16(msg, 36, chan18_raw);
    /* Must be set before finalizing, since the checksum covers the header and the id is part of
       it. */
    msg->msgid = MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE;
    /* Trailing zero bytes are cut here, so the returned length varies. With chan9_raw to
       chan18_raw all 0 and target_component 1, the last nonzero byte is at offset 17: 18 payload
       bytes plus a 10-byte header and 2 checksum bytes give 30. With chan18_raw at 1500 the
       payload stays at 38 and the frame is 50. */
    return mavlink_finalize_message_chan(
        msg, system_id, component_id, chan, MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE_MIN_LEN,
        MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE_LEN, MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE_CRC);
}

/* Takes its sequence number from the counter of MAVLINK_COMM_0. For traffic on another channel use
   pack_chan, otherwise the numbers seen on both links show gaps. */
static inline uint16_t mavlink_msg_rc_channels_override_pack(
    uint8_t system_id, uint8_t component_id, mavlink_message_t* msg, uint8_t target_system,
    uint8_t target_component, uint16_t chan1_raw, uint16_t chan2_raw, uint16_t chan3_raw,
    uint16_t chan4_raw, uint16_t chan5_raw, uint16_t chan6_raw, uint16_t chan7_raw,
    uint16_t chan8_raw, uint16_t chan9_raw, uint16_t chan10_raw, uint16_t chan11_raw,
    uint16_t chan12_raw, uint16_t chan13_raw, uint16_t chan14_raw, uint16_t chan15_raw,
    uint16_t chan16_raw, uint16_t chan17_raw, uint16_t chan18_raw) {
    return mavlink_msg_rc_channels_override_pack_chan(
        system_id, component_id, MAVLINK_COMM_0, msg, target_system, target_component, chan1_raw,
        chan2_raw, chan3_raw, chan4_raw, chan5_raw, chan6_raw, chan7_raw, chan8_raw, chan9_raw,
        chan10_raw, chan11_raw, chan12_raw, chan13_raw, chan14_raw, chan15_raw, chan16_raw,
        chan17_raw, chan18_raw);
}

/* Reads the struct field by field and leaves it unchanged. It has no channel parameter, so it too
   counts on MAVLINK_COMM_0. Both pointers are dereferenced and must be valid. */
static inline uint16_t mavlink_msg_rc_channels_override_encode(
    uint8_t system_id, uint8_t component_id, mavlink_message_t* msg,
    const mavlink_rc_channels_override_t* rc_channels_override) {
    return mavlink_msg_rc_channels_override_pack(
        system_id, component_id, msg, rc_channels_override->target_system,
        rc_channels_override->target_component, rc_channels_override->chan1_raw,
        rc_channels_override->chan2_raw, rc_channels_override->chan3_raw,
        rc_channels_override->chan4_raw, rc_channels_override->chan5_raw,
        rc_channels_override->chan6_raw, rc_channels_override->chan7_raw,
        rc_channels_override->chan8_raw, rc_channels_override->chan9_raw,
        rc_channels_override->chan10_raw, rc_channels_override->chan11_raw,
        rc_channels_override->chan12_raw, rc_channels_override->chan13_raw,
        rc_channels_override->chan14_raw, rc_channels_override->chan15_raw,
        rc_channels_override->chan16_raw, rc_channels_override->chan17_raw,
        rc_channels_override->chan18_raw);
}

/* Joins two payload bytes, low byte first: 0xDC and 0x05 give 1500 whatever the host's byte order.
   Like the other getters it does not look at msgid, so the caller must already know that this is
   the right message. */
static inline uint16_t mavlink_msg_rc_channels_override_get_chan1_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 0);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan2_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 2);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan3_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 4);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan4_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 6);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan5_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 8);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan6_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 10);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan7_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 12);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan8_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 14);
}

/* Together with the next getter this lets a receiver see whom the message addresses before it
   decodes the channels; nothing here filters by target. */
static inline uint8_t mavlink_msg_rc_channels_override_get_target_system(
    const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 16);
}

static inline uint8_t mavlink_msg_rc_channels_override_get_target_component(
    const mavlink_message_t* msg) {
    return mavlink_get_uint8(msg, 17);
}

/* First extension field. A sender that stops after the 18 base bytes yields 0 here, the same as a
   sender that set the channel to 0; the value alone cannot tell the two apart. */
static inline uint16_t mavlink_msg_rc_channels_override_get_chan9_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 18);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan10_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 20);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan11_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 22);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan12_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 24);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan13_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 26);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan14_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 28);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan15_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 30);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan16_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 32);
}

static inline uint16_t mavlink_msg_rc_channels_override_get_chan17_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 34);
}

/* Last field, at offsets 36 and 37. A value below 256 has a zero high byte at 37, which the packer
   drops; the getter still returns the right number because that byte reads as zero. */
static inline uint16_t mavlink_msg_rc_channels_override_get_chan18_raw(
    const mavlink_message_t* msg) {
    return mavlink_get_uint16(msg, 36);
}

/* Missing bytes of a shortened payload read as zero. */
static inline void mavlink_msg_rc_channels_override_decode(
    const mavlink_message_t* msg, mavlink_rc_channels_override_t* rc_channels_override) {
    /* Copying through the getters rather than with one block copy keeps the result independent of
       host byte order and struct layout. Each field is overwritten, so the target struct needs no
       initialisation. */
    rc_channels_override->chan1_raw = mavlink_msg_rc_channels_override_get_chan1_raw(msg);
    rc_channels_override->chan2_raw = mavlink_msg_rc_channels_override_get_chan2_raw(msg);
    rc_channels_override->chan3_raw = mavlink_msg_rc_channels_override_get_chan3_raw(msg);
    rc_channels_override->chan4_raw = mavlink_msg_rc_channels_override_get_chan4_raw(msg);
    rc_channels_override->chan5_raw = mavlink_msg_rc_channels_override_get_chan5_raw(msg);
    rc_channels_override->chan6_raw = mavlink_msg_rc_channels_override_get_chan6_raw(msg);
    rc_channels_override->chan7_raw = mavlink_msg_rc_channels_override_get_chan7_raw(msg);
    rc_channels_override->chan8_raw = mavlink_msg_rc_channels_override_get_chan8_raw(msg);
    rc_channels_override->target_system = mavlink_msg_rc_channels_override_get_target_system(msg);
    rc_channels_override->target_component =
        mavlink_msg_rc_channels_override_get_target_component(msg);
    /* For a frame with base fields only, this and the following assignments store 0 instead of
       leaving old values in the struct. */
    rc_channels_override->chan9_raw = mavlink_msg_rc_channels_override_get_chan9_raw(msg);
    rc_channels_override->chan10_raw = mavlink_msg_rc_channels_override_get_chan10_raw(msg);
    rc_channels_override->chan11_raw = mavlink_msg_rc_channels_override_get_chan11_raw(msg);
    rc_channels_override->chan12_raw = mavlink_msg_rc_channels_override_get_chan12_raw(msg);
    rc_channels_override->chan13_raw = mavlink_msg_rc_channels_override_get_chan13_raw(msg);
    rc_channels_override->chan14_raw = mavlink_msg_rc_channels_override_get_chan14_raw(msg);
    rc_channels_override->chan15_raw = mavlink_msg_rc_channels_override_get_chan15_raw(msg);
    rc_channels_override->chan16_raw = mavlink_msg_rc_channels_override_get_chan16_raw(msg);
    rc_channels_override->chan17_raw = mavlink_msg_rc_channels_override_get_chan17_raw(msg);
    rc_channels_override->chan18_raw = mavlink_msg_rc_channels_override_get_chan18_raw(msg);
}

#ifdef __cplusplus
}
#endif
