/* MAVLink 2 records: the message as framed or packed, and a byte source's framing state. */
#pragma once

#include <stdint.h>

#define MAVLINK_STX 0xFD          /* MAVLink 2 start byte */
#define MAVLINK_STX_MAVLINK1 0xFE /* MAVLink 1 start byte */

#define MAVLINK_CORE_HEADER_LEN 9          /* v2 header after the start byte */
#define MAVLINK_CORE_HEADER_MAVLINK1_LEN 5 /* v1 header after the start byte */
#define MAVLINK_NUM_HEADER_BYTES (MAVLINK_CORE_HEADER_LEN + 1)
#define MAVLINK_NUM_CHECKSUM_BYTES 2
#define MAVLINK_NUM_NON_PAYLOAD_BYTES (MAVLINK_NUM_HEADER_BYTES + MAVLINK_NUM_CHECKSUM_BYTES)
#define MAVLINK_MAX_PAYLOAD_LEN 255
#define MAVLINK_SIGNATURE_BLOCK_LEN 13
/* 10-byte header, 255-byte payload, 2-byte checksum, 13-byte signature */
#define MAVLINK_MAX_PACKET_LEN \
    (MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_SIGNATURE_BLOCK_LEN)

#define MAVLINK_IFLAG_SIGNED 0x01
/* Incompatibility flags this implementation understands; a frame with any other is abandoned. */
#define MAVLINK_IFLAG_MASK 0x01

#define MAVLINK_VERSION 3 /* the mavlink_version field of HEARTBEAT */

/* Transmit channels: each has its own sequence counter (see mavlink_finalize_message_chan). */
#define MAVLINK_COMM_NUM_BUFFERS 4
typedef enum {
    MAVLINK_COMM_0 = 0,
    MAVLINK_COMM_1 = 1,
    MAVLINK_COMM_2 = 2,
    MAVLINK_COMM_3 = 3
} mavlink_channel_t;

/* One message. Every byte of a frame lives in a field, so serialising a framed message
   gives back the frame exactly as it arrived. Payload bytes past len are kept zero, so
   a trimmed payload reads as the full record. */
typedef struct mavlink_message {
    uint16_t checksum;      /* as received, or as computed by the finalize step */
    uint8_t magic;          /* MAVLINK_STX or MAVLINK_STX_MAVLINK1 */
    uint8_t len;            /* payload bytes on the wire */
    uint8_t incompat_flags; /* 0 for MAVLink 1 */
    uint8_t compat_flags;   /* 0 for MAVLink 1 */
    uint8_t seq;
    uint8_t sysid;
    uint8_t compid;
    uint32_t msgid; /* 24 bits; 8 for MAVLink 1 */
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN];
    uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN]; /* valid when incompat_flags has
                                                       MAVLINK_IFLAG_SIGNED */
} mavlink_message_t;

typedef enum {
    MAVLINK_FRAMING_INCOMPLETE = 0,
    MAVLINK_FRAMING_OK = 1,
    MAVLINK_FRAMING_BAD_CRC = 2,
    MAVLINK_FRAMING_BAD_SIGNATURE = 3 /* never returned: signatures are carried, not checked */
} mavlink_framing_t;

typedef enum {
    MAVLINK_PARSE_STATE_IDLE = 0,
    MAVLINK_PARSE_STATE_GOT_STX,
    MAVLINK_PARSE_STATE_GOT_LENGTH,
    MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS,
    MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS,
    MAVLINK_PARSE_STATE_GOT_SEQ,
    MAVLINK_PARSE_STATE_GOT_SYSID,
    MAVLINK_PARSE_STATE_GOT_COMPID,
    MAVLINK_PARSE_STATE_GOT_MSGID1,
    MAVLINK_PARSE_STATE_GOT_MSGID2,
    MAVLINK_PARSE_STATE_GOT_MSGID3,
    MAVLINK_PARSE_STATE_GOT_CRC1,
    MAVLINK_PARSE_STATE_SIGNATURE_WAIT
} mavlink_parse_state_t;

/* Framing state of one byte source. Zero-initialise it ({0} or memset) before the first byte. */
typedef struct mavlink_status {
    uint8_t msg_received;             /* mavlink_framing_t of the last byte */
    uint8_t parse_state;              /* mavlink_parse_state_t */
    uint8_t packet_idx;               /* payload or signature bytes taken so far */
    uint8_t current_tx_seq;           /* next sequence number of mavlink_finalize_message_buffer */
    uint16_t packet_rx_success_count; /* frames whose checksum verified */
    uint16_t packet_rx_drop_count;    /* frames delivered with a bad checksum, or abandoned */
    uint16_t parse_error;             /* frames abandoned for unknown incompatibility flags */
} mavlink_status_t;

/* A row of a dialect's message table. */
typedef struct mavlink_msg_entry {
    uint32_t msgid;
    uint8_t crc_extra;
    uint8_t min_msg_len;
    uint8_t max_msg_len;
    uint8_t flags;
    uint8_t target_system_ofs;
    uint8_t target_component_ofs;
} mavlink_msg_entry_t;
