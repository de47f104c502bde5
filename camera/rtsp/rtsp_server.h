/* The camera's RTSP/1.0 server: one listening socket, sessions by path, clients that
 * play a session's video over RTP/UDP or interleaved in the RTSP connection. It has no
 * thread: the owner calls rtsp_tx_video for every encoded frame and rtsp_do_event for
 * one non-blocking round of socket work. */
#ifndef RTSP_SERVER_H
#define RTSP_SERVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTSP_CODEC_ID_NONE 0
#define RTSP_CODEC_ID_VIDEO_H264 1
#define RTSP_CODEC_ID_VIDEO_H265 2

typedef struct rtsp_server *rtsp_server_handle;
typedef struct rtsp_session *rtsp_session_handle;

/* A port of 0 or less means 554. */
rtsp_server_handle rtsp_new_server(int port);
rtsp_session_handle rtsp_new_session(rtsp_server_handle server, const char *path);
int rtsp_set_video(rtsp_session_handle session, int codec_id, const uint8_t *codec_data, int data_len);
int rtsp_set_video_ntp_offset(rtsp_session_handle session, uint64_t media_time_us, uint64_t ntp_time_us);
/* Packetizes one Annex B access unit and sends it to the playing clients. */
int rtsp_tx_video(rtsp_session_handle session, const uint8_t *frame, int len, uint64_t ts_us);
/* 1 after a round with ready sockets, 0 when nothing was ready, -1 on failure. */
int rtsp_do_event(rtsp_server_handle server);
void rtsp_del_session(rtsp_session_handle session);
void rtsp_close_server(rtsp_server_handle server);

uint64_t rtsp_clock_us(void);
uint64_t rtsp_ntp_time_us(void);

#ifdef __cplusplus
}
#endif
#endif
