/*
 * Turns encoded video into what an RTSP server sends: parameter sets are picked out of Annex B
 * frames and written as base64 into the SDP, and NAL units are cut into RTP packets. The parsers
 * fill a codec_data struct, where a length of zero means that the set is not known yet, and the
 * SDP writers read the same struct, so parsing has to come first for the sets to be advertised.
 * The RTP functions work on one NAL unit at a time, in buffers of the caller, and share the
 * sequence number in rtp_enc_state.
 */
#include "utils.h"

#include <string.h>

/* Returns the first NAL unit with its start code still on it, and its length with the code
   included. In 00 00 00 01 67 42 00 00 01 68 the unit starts at 0 and the next code at 6 ends it,
   so the length is 6. Null means no start code, or one with nothing after it. */
const uint8_t *rtsp_find_nal_unit(const uint8_t *data, int len, int *nal_len)
{
    const uint8_t *start = NULL;
    int i = 0;
    if (!data || len <= 0)
        return NULL;
    /* The 3-byte test comes first but fails on 00 00 00 01, as the third byte is 0; the 4-byte
       test then claims the extra zero for the start code, so it is not counted as the end of the
       unit before. */
    while (len - i > 2) {
        int code = 0;
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            code = 3;
        else if (len - i > 3 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
            code = 4;
        if (!code) {
            i++;
            continue;
        }
        if (start) {
            *nal_len = (int)(data + i - start);
            return start;
        }
        start = data + i;
        i += code;
    }
    /* The last unit has no code after it and runs to the end of the data. The third byte tells
       which start code it has. */
    if (!start || start + (start[2] == 1 ? 3 : 4) >= data + len)
        return NULL;
    *nal_len = (int)(data + len - start);
    return start;
}

static int strip_start_code(const uint8_t **nal, int *len)
{
    /* Must be given a unit from rtsp_find_nal_unit, which guarantees a start code. Returns -1 when
       nothing follows the code. */
    int skip = (*nal)[2] == 0 ? 4 : 3;
    if (*len <= skip)
        return -1;
    *nal += skip;
    *len -= skip;
    return 0;
}

/* Keeps a parameter set only when it fits whole. */
static int store_param_set(uint8_t *dst, uint32_t *dst_len, const uint8_t *src, int len, const char *name)
{
    dbg("%s %d\n", name, len);
    if (len > RTSP_PARAM_SET_MAX) {
        /* The stored length stays as it was, so a set that is too large counts as unknown and the
           parser goes on looking. */
        warn("%s of %d bytes does not fit %d, not advertised\n", name, len, RTSP_PARAM_SET_MAX);
        return 0;
    }
    memcpy(dst, src, (size_t)len);
    *dst_len = (uint32_t)len;
    return 1;
}

/* Steps *data past the next NAL unit and gives its payload after the start code;
 * 0 when the frame holds no more. */
static int next_nal(const uint8_t **data, const uint8_t *end, const uint8_t **nal, int *nal_len)
{
    /* A unit needs at least four bytes, a short start code and one byte of payload. An empty unit,
       with two start codes in a row, is stepped over by another turn of the loop. */
    while (end - *data > 3) {
        *nal_len = 0;
        *nal = rtsp_find_nal_unit(*data, (int)(end - *data), nal_len);
        if (!*nal)
            return 0;
        *data = *nal + *nal_len;
        if (strip_start_code(nal, nal_len) == 0)
            return 1;
    }
    return 0;
}

/* Returns 1 when this call stored two sets or more. It stops as soon as both lengths are set,
   without looking at the picture data behind them; if both were set before the call it reads
   nothing and returns 0. */
int rtsp_codec_data_parse_from_frame_h264(const uint8_t *data, int len, struct codec_data_h264 *cd)
{
    int stored = 0;
    if (!data || !cd)
        return 0;
    const uint8_t *end = data + len;
    const uint8_t *nal;
    int nal_len;
    while ((!cd->sps_len || !cd->pps_len) && next_nal(&data, end, &nal, &nal_len)) {
        int type = nal[0] & 0x1F;
        if (type == 7)
            stored += store_param_set(cd->sps, &cd->sps_len, nal, nal_len, "sps");
        else if (type == 8)
            stored += store_param_set(cd->pps, &cd->pps_len, nal, nal_len, "pps");
    }
    return stored >= 2;
}

int rtsp_codec_data_parse_from_frame_h265(const uint8_t *data, int len, struct codec_data_h265 *cd)
{
    int stored = 0;
    if (!data || !cd)
        return 0;
    const uint8_t *end = data + len;
    const uint8_t *nal;
    int nal_len;
    while ((!cd->vps_len || !cd->sps_len || !cd->pps_len) && next_nal(&data, end, &nal, &nal_len)) {
        /* The H.265 type sits in bits 1 to 6 of the first byte: 0x40 is 32, the VPS. */
        int type = (nal[0] >> 1) & 0x3F;
        if (type == 32)
            stored += store_param_set(cd->vps, &cd->vps_len, nal, nal_len, "vps");
        else if (type == 33)
            stored += store_param_set(cd->sps, &cd->sps_len, nal, nal_len, "sps");
        else if (type == 34)
            stored += store_param_set(cd->pps, &cd->pps_len, nal, nal_len, "pps");
    }
    return stored >= 3;
}

int rtsp_codec_data_parse_from_user_h264(const uint8_t *data, int len, struct codec_data_h264 *cd)
{
    return rtsp_codec_data_parse_from_frame_h264(data, len, cd);
}

int rtsp_codec_data_parse_from_user_h265(const uint8_t *data, int len, struct codec_data_h265 *cd)
{
    return rtsp_codec_data_parse_from_frame_h265(data, len, cd);
}

char *rtsp_base64_encode(char *out, int out_size, const uint8_t *data, int len)
{
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    /* The upper limit on len keeps the size computed next within a 32-bit long. */
    if (!out || out_size <= 0 || len < 0 || (len > 0 && !data) || len > 0x3FFFFFFE)
        return NULL;
    /* Four characters for every three bytes begun, without the terminator: 4 bytes need 8
       characters and so a buffer of 9. A buffer that is too small is refused before anything is
       written. */
    long need = 4L * ((len + 2) / 3);
    if (need >= out_size)
        return NULL;
    char *p = out;
    int i = 0;
    for (; len - i >= 3; i += 3) {
        uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
        *p++ = tbl[(v >> 18) & 0x3F];
        *p++ = tbl[(v >> 12) & 0x3F];
        *p++ = tbl[(v >> 6) & 0x3F];
        *p++ = tbl[v & 0x3F];
    }
    /* One byte left over gives two characters and two '='; two bytes give three and one. The byte
       0x4D alone becomes "TQ==". */
    if (len - i == 1) {
        uint32_t v = (uint32_t)data[i] << 16;
        *p++ = tbl[(v >> 18) & 0x3F];
        *p++ = tbl[(v >> 12) & 0x3F];
        *p++ = '=';
        *p++ = '=';
    } else if (len - i == 2) {
        uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8;
        *p++ = tbl[(v >> 18) & 0x3F];
        *p++ = tbl[(v >> 12) & 0x3F];
        *p++ = tbl[(v >> 6) & 0x3F];
        *p++ = '=';
    }
    *p = '\0';
    return out;
}

/* Appends to out at *pos; the text is never cut silently in the middle of a number. */
static void sdp_append(char *out, int out_size, int *pos, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

#include <stdarg.h>
static void sdp_append(char *out, int out_size, int *pos, const char *fmt, ...)
{
    va_list ap;
    if (*pos >= out_size - 1)
        return;
    va_start(ap, fmt);
    int n = vsnprintf(out + *pos, (size_t)(out_size - *pos), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    *pos += n;
    /* vsnprintf returns the length the full text would have had, so the position is pulled back to
       the terminator. With out_size 10 and pos 6, a text of 8 gives 14, set to 9, and later calls
       add nothing. */
    if (*pos > out_size - 1)
        *pos = out_size - 1;
}

/* The lines every video section starts with; the fmtp line is the codec's own. */
static int sdp_video_head(char *out, int out_size, int pt, const char *codec, int sample_rate)
{
    int pos = 0;
    if (!out || out_size <= 0)
        return -1;
    out[0] = '\0';
    sdp_append(out, out_size, &pos, "m=video 0 RTP/AVP %d\r\n", pt);
    sdp_append(out, out_size, &pos, "c=IN IP4 0.0.0.0\r\n");
    sdp_append(out, out_size, &pos, "a=rtpmap:%d %s/%d\r\n", pt, codec, sample_rate);
    return pos;
}

int rtsp_sdp_video_h264(int pt, int sample_rate, const struct codec_data_h264 *cd, char *out, int out_size)
{
    int pos = sdp_video_head(out, out_size, pt, "H264", sample_rate);
    if (pos < 0)
        return -1;
    if (cd && cd->sps_len && cd->pps_len) {
        /* Sized for the largest set that store_param_set accepts plus the terminator, so the
           encoding fits. */
        char sps[4 * ((RTSP_PARAM_SET_MAX + 2) / 3) + 1];
        char pps[sizeof sps];
        rtsp_base64_encode(sps, sizeof sps, cd->sps, (int)cd->sps_len);
        rtsp_base64_encode(pps, sizeof pps, cd->pps, (int)cd->pps_len);
        sdp_append(out, out_size, &pos, "a=fmtp:%d packetization-mode=1;sprop-parameter-sets=%s,%s\r\n", pt, sps, pps);
    } else {
        /* Mode 1 is announced even without the sets, because rtp_enc_h264 may send fragments. */
        sdp_append(out, out_size, &pos, "a=fmtp:%d packetization-mode=1\r\n", pt);
    }
    return pos;
}

int rtsp_sdp_video_h265(int pt, int sample_rate, const struct codec_data_h265 *cd, char *out, int out_size)
{
    int pos = sdp_video_head(out, out_size, pt, "H265", sample_rate);
    if (pos < 0)
        return -1;
    /* All three sets or none: without them the section has no fmtp line. */
    if (cd && cd->vps_len && cd->sps_len && cd->pps_len) {
        char vps[4 * ((RTSP_PARAM_SET_MAX + 2) / 3) + 1];
        char sps[sizeof vps];
        char pps[sizeof vps];
        rtsp_base64_encode(vps, sizeof vps, cd->vps, (int)cd->vps_len);
        rtsp_base64_encode(sps, sizeof sps, cd->sps, (int)cd->sps_len);
        rtsp_base64_encode(pps, sizeof pps, cd->pps, (int)cd->pps_len);
        sdp_append(out, out_size, &pos, "a=fmtp:%d sprop-vps=%s;sprop-sps=%s;sprop-pps=%s\r\n", pt, vps, sps, pps);
    }
    return pos;
}

static void rtp_write_header(struct rtp_enc_state *st, uint8_t *p, uint64_t ts_us)
{
    /* Multiplied before dividing to keep the precision: 33333 microseconds at 90000 Hz give 2999.
       The cast lets the timestamp wrap at 32 bits, as RTP expects. */
    uint32_t ts = (uint32_t)(ts_us * st->sample_rate / 1000000u);
    p[0] = 0x80;
    /* The marker bit starts clear; rtp_enc_fragments sets it on the packet that ends the NAL unit. */
    p[1] = st->pt & 0x7F;
    p[2] = (uint8_t)(st->seq >> 8);
    p[3] = (uint8_t)st->seq;
    st->seq++;
    p[4] = (uint8_t)(ts >> 24);
    p[5] = (uint8_t)(ts >> 16);
    p[6] = (uint8_t)(ts >> 8);
    p[7] = (uint8_t)ts;
    p[8] = (uint8_t)(st->ssrc >> 24);
    p[9] = (uint8_t)(st->ssrc >> 16);
    p[10] = (uint8_t)(st->ssrc >> 8);
    p[11] = (uint8_t)st->ssrc;
}

/* Lets callers pass a NAL unit with or without its start code; len shrinks along with the pointer. */
static const uint8_t *skip_start_code(const uint8_t *nal, int *len)
{
    if (*len >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) {
        nal += 3;
        *len -= 3;
    }
    if (*len >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) {
        nal += 4;
        *len -= 4;
    }
    return nal;
}

/* Single NAL unit packet or fragmentation units; hdr_len is the NAL header size of the
 * codec (1 or 2), fu_hdr the fragment header written after the RTP header (2 or 3
 * bytes, the last being the FU header without start and end bits). */
static int rtp_enc_fragments(struct rtp_enc_state *st, const uint8_t *nal, int len, uint64_t ts_us, uint8_t **pkts, int *sizes, int hdr_len, const uint8_t *fu_hdr, int fu_len)
{
    /* On entry sizes[] holds the room in each buffer, on return the bytes used, and the result is
       the number of packets. A 200-byte H.264 unit with buffers of 100 goes out as 86, 86 and 27
       bytes after 14 of headers, so sizes become 100, 100 and 41. */
    int i = 0;
    const uint8_t *p = nal;
    int rest = len;
    for (; rest > 0; i++) {
        uint8_t *pkt = pkts[i];
        int room = sizes[i];
        if (!pkt || room <= RTP_HEADER_SIZE)
            break;
        rtp_write_header(st, pkt, ts_us);
        /* The same as len + 12 <= room: the unit fits whole behind the RTP header. */
        if (i == 0 && len < room - 11) {
            pkt[1] |= 0x80;
            memcpy(pkt + RTP_HEADER_SIZE, nal, (size_t)len);
            sizes[i] = len + RTP_HEADER_SIZE;
            return 1;
        }
        int over = RTP_HEADER_SIZE + fu_len;
        if (room <= over)
            break;
        memcpy(pkt + RTP_HEADER_SIZE, fu_hdr, (size_t)fu_len);
        uint8_t *fu = pkt + RTP_HEADER_SIZE + fu_len - 1;
        int chunk;
        if (i == 0) {
            /* The NAL header is not sent as payload, since the receiver rebuilds it from the
               fragment header. */
            p += hdr_len;
            rest -= hdr_len;
            *fu |= 0x80;
            chunk = room - over;
            if (chunk > rest)
                chunk = rest;
        } else if (rest < room - over + 1) {
            *fu |= 0x40;
            pkt[1] |= 0x80;
            chunk = rest;
        } else {
            chunk = room - over;
        }
        memcpy(pkt + over, p, (size_t)chunk);
        p += chunk;
        rest -= chunk;
        sizes[i] = chunk + over;
    }
    return i;
}

int rtp_enc_h264(struct rtp_enc_state *st, const uint8_t *nal, int len, uint64_t ts_us, uint8_t **pkts, int *sizes)
{
    if (!st || !nal || !pkts || !sizes || len <= 0)
        return -1;
    nal = skip_start_code(nal, &len);
    if (len <= 0)
        return -1;
    /* The first byte keeps the top three bits of the NAL header with type 28, the second carries
       the real type: 0x65 gives 0x7C and 0x05. */
    uint8_t fu[2] = {(uint8_t)((nal[0] & 0xE0) | 28), (uint8_t)(nal[0] & 0x1F)};
    return rtp_enc_fragments(st, nal, len, ts_us, pkts, sizes, 1, fu, 2);
}

int rtp_enc_h265(struct rtp_enc_state *st, const uint8_t *nal, int len, uint64_t ts_us, uint8_t **pkts, int *sizes)
{
    if (!st || !nal || !pkts || !sizes || len <= 0)
        return -1;
    nal = skip_start_code(nal, &len);
    /* An H.265 NAL header takes two bytes, and nal[1] is read below. */
    if (len <= 1)
        return -1;
    /* 0x62 is type 49, a fragmentation unit, shifted into place. The other header bits are kept
       and the real type moves to the third byte: 0x26 gives 0x62 and 0x13. */
    uint8_t fu[3] = {(uint8_t)((nal[0] & 0x81) | 0x62), nal[1], (uint8_t)((nal[0] >> 1) & 0x3F)};
    return rtp_enc_fragments(st, nal, len, ts_us, pkts, sizes, 2, fu, 3);
}
