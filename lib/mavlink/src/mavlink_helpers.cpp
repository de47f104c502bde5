// Framing, checksums and serialising of MAVLink 1 and 2 frames.
#include "mavlink/mavlink_helpers.h"

#include <algorithm>
#include <atomic>
#include <iterator>

namespace {

// The link dialect, sorted by id. Its CRC extras are the wire format shared with the
// server, fixed as they stand: never derived from message names.
constexpr mavlink_msg_entry_t kDialect[] = {
    {8000, 144, 2, 2, 0, 0, 0},  {8001, 78, 129, 129, 0, 0, 0}, {8002, 202, 16, 16, 0, 0, 0},
    {8003, 44, 1, 1, 0, 0, 0},   {8004, 136, 9, 9, 0, 0, 0},    {8005, 28, 8, 8, 0, 0, 0},
    {8006, 102, 1, 1, 0, 0, 0},  {52004, 39, 1, 1, 0, 0, 0},    {52020, 18, 16, 16, 0, 0, 0},
    {52021, 121, 1, 1, 0, 0, 0}, {52022, 183, 1, 1, 0, 0, 0},   {52023, 132, 26, 26, 0, 0, 0},
    {52024, 37, 1, 1, 0, 0, 0},  {52025, 223, 8, 8, 0, 0, 0},   {52026, 68, 1, 1, 0, 0, 0},
};
static_assert(std::size(kDialect) == 15, "the link dialect has fifteen messages");

// Common-set messages packed or decoded here, with the standard's CRC extras and lengths
// (flags 3: both targets present).
constexpr mavlink_msg_entry_t kCommon[] = {
    {0, 50, 9, 9, 0, 0, 0},     {20, 214, 20, 20, 3, 2, 3}, {21, 159, 2, 2, 3, 0, 1},
    {22, 220, 25, 25, 0, 0, 0}, {23, 168, 23, 23, 3, 4, 5}, {70, 124, 18, 38, 3, 16, 17},
    {253, 83, 51, 54, 0, 0, 0},
};

// Binary search, so both tables must stay in ascending msgid order. The search stops at the first
// row not below msgid, which is why equality is tested afterwards: 8007 lands on the 52004 row and
// gives null. An id above the last row gives the end, which is ruled out before it is
// dereferenced.
template <size_t N>
const mavlink_msg_entry_t* find(const mavlink_msg_entry_t (&table)[N], uint32_t msgid) {
    auto it =
        std::lower_bound(std::begin(table), std::end(table), msgid,
                         [](const mavlink_msg_entry_t& e, uint32_t id) { return e.msgid < id; });
    return it != std::end(table) && it->msgid == msgid ? it : nullptr;
}

bool is_v1(const mavlink_message_t* msg) {
    return msg->magic == MAVLINK_STX_MAVLINK1;
}

bool is_signed(const mavlink_message_t* msg) {
    return !is_v1(msg) && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED) != 0;
}

// Header bytes after the start byte, as they go on the wire; returns their count.
uint8_t write_header(uint8_t* out, const mavlink_message_t* msg) {
    // The checksum and the send buffer both take their header from here, so the two cannot
    // disagree on order. The caller's buffer needs nine bytes for MAVLink 2 and five for MAVLink
    // 1.
    uint8_t n = 0;
    out[n++] = msg->len;
    if (is_v1(msg)) {
        out[n++] = msg->seq;
        out[n++] = msg->sysid;
        out[n++] = msg->compid;
        // MAVLink 1 has one id byte, so the higher bits of msgid are dropped.
        out[n++] = static_cast<uint8_t>(msg->msgid);
    } else {
        out[n++] = msg->incompat_flags;
        out[n++] = msg->compat_flags;
        out[n++] = msg->seq;
        out[n++] = msg->sysid;
        out[n++] = msg->compid;
        // The id goes low byte first: 8004 is 0x1F44 and is written as 44 1f 00.
        out[n++] = static_cast<uint8_t>(msg->msgid);
        out[n++] = static_cast<uint8_t>(msg->msgid >> 8);
        out[n++] = static_cast<uint8_t>(msg->msgid >> 16);
    }
    return n;
}

// The framer's CRC extra: the dialect's, else the common set's known here, else 0.
uint8_t receive_crc_extra(uint32_t msgid) {
    // With the fallback of 0 an unknown id is normally reported as a bad checksum, though the
    // frame is still delivered. mavlink_msg_check_checksum tells the two cases apart.
    if (const auto* e = mavlink_get_msg_entry(msgid)) return e->crc_extra;
    if (const auto* e = mavlink_get_common_msg_entry(msgid)) return e->crc_extra;
    return 0;
}

// Shared by every message finalized on a channel. The counters start at zero and wrap from 255 to
// 0.
std::atomic<uint8_t> g_tx_seq[MAVLINK_COMM_NUM_BUFFERS];

// The caller must have set msgid and the payload already, since both go into the checksum.
// Trailing zero bytes are cut but at least one byte stays, so a 9-byte record ending in four zeros
// goes out with len 5 and the function returns 12 + 5 = 17, the size of the whole frame.
uint16_t finalize(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id, uint8_t seq,
                  uint8_t length, uint8_t crc_extra) {
    while (length > 1 && msg->payload[length - 1] == 0) --length;
    // Trimmed bytes are zero already; clear what lies past the record too.
    std::fill(msg->payload + length, msg->payload + MAVLINK_MAX_PAYLOAD_LEN, 0);
    // The header fields must be in place before the checksum is computed: magic picks the header
    // layout, and len sets how much payload is summed.
    msg->magic = MAVLINK_STX;
    msg->len = length;
    msg->incompat_flags = 0;
    msg->compat_flags = 0;
    msg->seq = seq;
    msg->sysid = system_id;
    msg->compid = component_id;
    msg->checksum = mavlink_msg_compute_checksum(msg, crc_extra);
    return static_cast<uint16_t>(MAVLINK_NUM_NON_PAYLOAD_BYTES + length);
}

}  // namespace

extern "C" {

void crc_init(uint16_t* crc) {
    *crc = X25_INIT_CRC;
}

// Works one bit at a time, lowest bit first, with the reflected polynomial 0x8408. There is no
// final inversion, so the running value is a finished checksum after any byte.
void crc_accumulate(uint8_t data, uint16_t* crc) {
    uint16_t c = *crc ^ data;
    for (int bit = 0; bit < 8; ++bit)
        c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    *crc = c;
}

// Continues from the value in crc, which lets header, payload and extra byte be summed in turn
// without being joined in one buffer.
void crc_accumulate_buffer(uint16_t* crc, const char* data, uint16_t length) {
    for (uint16_t i = 0; i < length; ++i) crc_accumulate(static_cast<uint8_t>(data[i]), crc);
}

// Covers just the given bytes; a caller building a frame still has to accumulate the message's CRC
// extra afterwards.
uint16_t crc_calculate(const uint8_t* data, uint16_t length) {
    uint16_t crc;
    crc_init(&crc);
    crc_accumulate_buffer(&crc, reinterpret_cast<const char*>(data), length);
    return crc;
}

// Common-set ids such as 0 or 22 give null here; they are found by mavlink_get_common_msg_entry.
// The returned row is static and needs no release.
const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid) {
    return find(kDialect, msgid);
}

const mavlink_msg_entry_t* mavlink_get_common_msg_entry(uint32_t msgid) {
    return find(kCommon, msgid);
}

// The start byte and the signature are left out, and the extra goes in last. Exactly len payload
// bytes are summed, so a frame sent with its trailing zeros is checked in the form it arrived.
uint16_t mavlink_msg_compute_checksum(const mavlink_message_t* msg, uint8_t crc_extra) {
    uint8_t header[MAVLINK_CORE_HEADER_LEN];
    const uint8_t n = write_header(header, msg);
    uint16_t crc;
    crc_init(&crc);
    crc_accumulate_buffer(&crc, reinterpret_cast<const char*>(header), n);
    crc_accumulate_buffer(&crc, reinterpret_cast<const char*>(msg->payload), msg->len);
    crc_accumulate(crc_extra, &crc);
    return crc;
}

// Looks the extra up itself instead of using the framer's fallback of 0, so an id in neither table
// gives UNKNOWN and not BAD.
mavlink_checksum_check_t mavlink_msg_check_checksum(const mavlink_message_t* msg) {
    const mavlink_msg_entry_t* e = mavlink_get_msg_entry(msg->msgid);
    if (!e) e = mavlink_get_common_msg_entry(msg->msgid);
    if (!e) return MAVLINK_CHECKSUM_UNKNOWN;
    return mavlink_msg_compute_checksum(msg, e->crc_extra) == msg->checksum
               ? MAVLINK_CHECKSUM_VERIFIED
               : MAVLINK_CHECKSUM_BAD;
}

// Takes one byte per call. rxmsg and status carry the partial frame between calls, so each source
// needs its own pair. r_message is written only on the byte that completes a frame, with a good or
// a bad checksum, so the caller has to look at the result before using it.
uint8_t mavlink_frame_char_buffer(mavlink_message_t* rxmsg, mavlink_status_t* status, uint8_t c,
                                  mavlink_message_t* r_message,
                                  mavlink_status_t* r_mavlink_status) {
    status->msg_received = MAVLINK_FRAMING_INCOMPLETE;
    bool complete = false;

    switch (status->parse_state) {
        case MAVLINK_PARSE_STATE_IDLE:
            // Outside a frame, other bytes are skipped without touching a counter.
            if (c == MAVLINK_STX || c == MAVLINK_STX_MAVLINK1) {
                rxmsg->magic = c;
                // A MAVLink 1 header never passes through the flag states, so without this it
                // would keep the flags of an earlier MAVLink 2 frame.
                rxmsg->incompat_flags = 0;
                rxmsg->compat_flags = 0;
                rxmsg->msgid = 0;
                status->parse_state = MAVLINK_PARSE_STATE_GOT_STX;
            }
            break;
        case MAVLINK_PARSE_STATE_GOT_STX:
            rxmsg->len = c;
            status->packet_idx = 0;
            // MAVLink 1 has no flag bytes
            status->parse_state = is_v1(rxmsg) ? MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS
                                               : MAVLINK_PARSE_STATE_GOT_LENGTH;
            break;
        case MAVLINK_PARSE_STATE_GOT_LENGTH:
            if (c & ~MAVLINK_IFLAG_MASK) {
                // A flag we do not know may change the frame's layout: abandon it.
                status->parse_error++;
                // The rest of the abandoned frame is then scanned as ordinary idle input until a
                // start byte value turns up.
                status->packet_rx_drop_count++;
                status->parse_state = MAVLINK_PARSE_STATE_IDLE;
                break;
            }
            rxmsg->incompat_flags = c;
            status->parse_state = MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS;
            break;
        case MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS:
            rxmsg->compat_flags = c;
            status->parse_state = MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS;
            break;
        case MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS:
            // MAVLink 1 arrives here straight from its length byte.
            rxmsg->seq = c;
            status->parse_state = MAVLINK_PARSE_STATE_GOT_SEQ;
            break;
        case MAVLINK_PARSE_STATE_GOT_SEQ:
            rxmsg->sysid = c;
            status->parse_state = MAVLINK_PARSE_STATE_GOT_SYSID;
            break;
        case MAVLINK_PARSE_STATE_GOT_SYSID:
            rxmsg->compid = c;
            status->parse_state = MAVLINK_PARSE_STATE_GOT_COMPID;
            break;
        case MAVLINK_PARSE_STATE_GOT_COMPID:
            // A plain assignment starts the id, and the next two states OR in the higher bytes.
            // MAVLink 1 has its whole id now and skips them.
            rxmsg->msgid = c;
            status->parse_state =
                is_v1(rxmsg) ? MAVLINK_PARSE_STATE_GOT_MSGID3 : MAVLINK_PARSE_STATE_GOT_MSGID1;
            break;
        case MAVLINK_PARSE_STATE_GOT_MSGID1:
            rxmsg->msgid |= static_cast<uint32_t>(c) << 8;
            status->parse_state = MAVLINK_PARSE_STATE_GOT_MSGID2;
            break;
        case MAVLINK_PARSE_STATE_GOT_MSGID2:
            rxmsg->msgid |= static_cast<uint32_t>(c) << 16;
            status->parse_state = MAVLINK_PARSE_STATE_GOT_MSGID3;
            break;
        case MAVLINK_PARSE_STATE_GOT_MSGID3:
            // Header complete: payload bytes, then the first checksum byte.
            if (status->packet_idx < rxmsg->len) {
                // packet_idx stops at len, which is at most 255, so the last index is 254 and the
                // 8-bit counter cannot wrap. With len 0 the first byte here is already the
                // checksum.
                rxmsg->payload[status->packet_idx++] = c;
                break;
            }
            // A shortened payload reads as its full record, whatever an earlier frame left.
            std::fill(rxmsg->payload + rxmsg->len, rxmsg->payload + MAVLINK_MAX_PAYLOAD_LEN, 0);
            rxmsg->checksum = c;
            status->parse_state = MAVLINK_PARSE_STATE_GOT_CRC1;
            break;
        case MAVLINK_PARSE_STATE_GOT_CRC1:
            // The low byte came first: e6 then a6 gives 0xA6E6.
            rxmsg->checksum = static_cast<uint16_t>(rxmsg->checksum | (c << 8));
            if (is_signed(rxmsg)) {
                // The index still holds the payload length and has to restart for the signature.
                // The checksum is judged only after the signature is in, so a signed frame yields
                // one result.
                status->packet_idx = 0;
                status->parse_state = MAVLINK_PARSE_STATE_SIGNATURE_WAIT;
            } else {
                complete = true;
            }
            break;
        case MAVLINK_PARSE_STATE_SIGNATURE_WAIT:
            rxmsg->signature[status->packet_idx++] = c;
            complete = status->packet_idx == MAVLINK_SIGNATURE_BLOCK_LEN;
            break;
        default:
            // Reached when parse_state holds no known state; the byte is dropped and framing
            // starts over.
            status->parse_state = MAVLINK_PARSE_STATE_IDLE;
            break;
    }

    if (complete) {
        const bool ok =
            mavlink_msg_compute_checksum(rxmsg, receive_crc_extra(rxmsg->msgid)) == rxmsg->checksum;
        status->msg_received = ok ? MAVLINK_FRAMING_OK : MAVLINK_FRAMING_BAD_CRC;
        if (ok)
            status->packet_rx_success_count++;
        else
            status->packet_rx_drop_count++;
        // Reset before the status is copied out below, so the caller's copy shows the idle state
        // and the updated counters.
        status->parse_state = MAVLINK_PARSE_STATE_IDLE;
        if (r_message) *r_message = *rxmsg;
    }
    if (r_mavlink_status) *r_mavlink_status = *status;
    return status->msg_received;
}

// buf must have room for the whole frame, up to MAVLINK_MAX_PACKET_LEN. The stored checksum is
// written and not recomputed, so a frame received with a bad one is relayed with the same bytes.
uint16_t mavlink_msg_to_send_buffer(uint8_t* buf, const mavlink_message_t* msg) {
    uint16_t n = 0;
    buf[n++] = is_v1(msg) ? MAVLINK_STX_MAVLINK1 : MAVLINK_STX;
    n = static_cast<uint16_t>(n + write_header(buf + n, msg));
    std::copy(msg->payload, msg->payload + msg->len, buf + n);
    n = static_cast<uint16_t>(n + msg->len);
    buf[n++] = static_cast<uint8_t>(msg->checksum);
    buf[n++] = static_cast<uint8_t>(msg->checksum >> 8);
    if (is_signed(msg)) {
        std::copy(msg->signature, msg->signature + MAVLINK_SIGNATURE_BLOCK_LEN, buf + n);
        n = static_cast<uint16_t>(n + MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    return n;
}

// chan is taken modulo 4, so 5 shares the counter of channel 1. min_length has no effect: trimming
// may go below it.
uint16_t mavlink_finalize_message_chan(mavlink_message_t* msg, uint8_t system_id,
                                       uint8_t component_id, uint8_t chan, uint8_t min_length,
                                       uint8_t length, uint8_t crc_extra) {
    (void)min_length;
    // Concurrent packers on one channel each take a sequence number of their own.
    const uint8_t seq =
        g_tx_seq[chan % MAVLINK_COMM_NUM_BUFFERS].fetch_add(1, std::memory_order_relaxed);
    return finalize(msg, system_id, component_id, seq, length, crc_extra);
}

// Draws from the same counter as direct calls for channel 0.
uint16_t mavlink_finalize_message(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                  uint8_t min_length, uint8_t length, uint8_t crc_extra) {
    return mavlink_finalize_message_chan(msg, system_id, component_id, MAVLINK_COMM_0, min_length,
                                         length, crc_extra);
}

// The sequence number comes from the caller's status and not from the channel counters. The
// increment is not atomic, so threads sharing one status must take turns.
uint16_t mavlink_finalize_message_buffer(mavlink_message_t* msg, uint8_t system_id,
                                         uint8_t component_id, mavlink_status_t* status,
                                         uint8_t min_length, uint8_t length, uint8_t crc_extra) {
    (void)min_length;
    return finalize(msg, system_id, component_id, status->current_tx_seq++, length, crc_extra);
}

}  // extern "C"
