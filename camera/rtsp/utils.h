/* Codec helpers of the RTSP server: start codes, parameter sets, base64, SDP media
 * sections and the H.264/H.265 RTP packetizers; also the log line format that every
 * file of the server shares. */
#ifndef RTSP_UTILS_H
#define RTSP_UTILS_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every line goes to standard output, never through the program's logger. */
#define rtsp_log(lvl, fmt, ...) printf("[" lvl " %s:%d:%s] " fmt, __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)
#define err(fmt, ...) rtsp_log("ERROR", fmt, ##__VA_ARGS__)
#define warn(fmt, ...) rtsp_log("WARN ", fmt, ##__VA_ARGS__)
#define info(fmt, ...) rtsp_log("INFO ", fmt, ##__VA_ARGS__)
#define dbg(fmt, ...) rtsp_log("DEBUG", fmt, ##__VA_ARGS__)

#define RTSP_PARAM_SET_MAX 64

struct codec_data_h264 {
    uint8_t sps[RTSP_PARAM_SET_MAX];
    uint8_t pps[RTSP_PARAM_SET_MAX];
    uint32_t sps_len;
    uint32_t pps_len;
};

struct codec_data_h265 {
    uint8_t vps[RTSP_PARAM_SET_MAX];
    uint8_t sps[RTSP_PARAM_SET_MAX];
    uint8_t pps[RTSP_PARAM_SET_MAX];
    uint32_t vps_len;
    uint32_t sps_len;
    uint32_t pps_len;
};

struct rtp_enc_state {
    uint8_t pt;
    uint16_t seq;
    uint32_t ssrc;
    uint32_t sample_rate;
};

#define RTP_HEADER_SIZE 12

/* First NAL unit of data, start code included, up to the next start code; NULL when
 * there is none or a start code ends the data. */
const uint8_t *rtsp_find_nal_unit(const uint8_t *data, int len, int *nal_len);

/* Fill the parameter sets still unknown; 1 when this call stored at least two (H.264)
 * or three (H.265) of them. A set longer than the record is never stored (an SDP
 * carrying a cut parameter set would break every decoder). */
int rtsp_codec_data_parse_from_frame_h264(const uint8_t *data, int len, struct codec_data_h264 *codec_data);
int rtsp_codec_data_parse_from_frame_h265(const uint8_t *data, int len, struct codec_data_h265 *codec_data);
int rtsp_codec_data_parse_from_user_h264(const uint8_t *data, int len, struct codec_data_h264 *codec_data);
int rtsp_codec_data_parse_from_user_h265(const uint8_t *data, int len, struct codec_data_h265 *codec_data);

/* NUL-terminated base64 of data; NULL (nothing written) when it does not fit. */
char *rtsp_base64_encode(char *out, int out_size, const uint8_t *data, int len);

int rtsp_sdp_video_h264(int pt, int sample_rate, const struct codec_data_h264 *codec_data, char *out, int out_size);
int rtsp_sdp_video_h265(int pt, int sample_rate, const struct codec_data_h265 *codec_data, char *out, int out_size);

/* Packetize one NAL unit into the NULL-terminated packet list; sizes hold each packet's
 * room on entry and its length on return. Returns the packet count or -1. The marker
 * bit is set on the unit's last packet. */
int rtp_enc_h264(struct rtp_enc_state *state, const uint8_t *nal, int nal_len, uint64_t ts_us, uint8_t **pkts, int *pkt_sizes);
int rtp_enc_h265(struct rtp_enc_state *state, const uint8_t *nal, int nal_len, uint64_t ts_us, uint8_t **pkts, int *pkt_sizes);

#ifdef __cplusplus
}
#endif
#endif
