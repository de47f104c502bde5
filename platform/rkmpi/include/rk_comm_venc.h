/* Encoder channel attributes and encoded-stream records. */
#ifndef RK_COMM_VENC_H
#define RK_COMM_VENC_H

#include "rk_comm_video.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef RK_S32 VENC_CHN;
#define VENC_MAX_CHN_NUM 16

#define H264E_PROFILE_MAIN 77
#define H265E_PROFILE_MAIN 0

typedef enum {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR,
    VENC_RC_MODE_H264AVBR,
    VENC_RC_MODE_H264FIXQP,
    VENC_RC_MODE_MJPEGCBR,
    VENC_RC_MODE_MJPEGVBR,
    VENC_RC_MODE_MJPEGFIXQP,
    VENC_RC_MODE_H265CBR,
    VENC_RC_MODE_H265VBR,
    VENC_RC_MODE_H265AVBR,
    VENC_RC_MODE_H265FIXQP,
    VENC_RC_MODE_BUTT,
} VENC_RC_MODE_E;

/* Picture sizes must be even and from 16 to 8192, and the Vir sizes at least as large.
   u32StreamBufCnt caps the access units queued or held by the caller, and u32BufSize is the
   largest one accepted, in bytes. */
typedef struct {
    RK_CODEC_ID_E enType;
    PIXEL_FORMAT_E enPixelFormat;
    RK_U32 u32Profile;
    RK_U32 u32PicWidth;
    RK_U32 u32PicHeight;
    RK_U32 u32VirWidth;
    RK_U32 u32VirHeight;
    RK_U32 u32StreamBufCnt;
    RK_U32 u32BufSize;
    RK_U32 u32Reserved[3];
} VENC_ATTR_S;

/* Constant bitrate: u32BitRate in kbit/s; frame rates 0 take the default 30/1. */
typedef struct {
    /* 0 means one key frame per second, because the rounded frame rate is used instead. */
    RK_U32 u32Gop;
    RK_U32 u32SrcFrameRateNum;
    RK_U32 u32SrcFrameRateDen;
    /* Divided by the denominator and rounded up: 30000/1001 becomes 30. If either is 0 the rate is
       30. */
    RK_U32 fr32DstFrameRateNum;
    RK_U32 fr32DstFrameRateDen;
    RK_U32 u32BitRate;
    RK_U32 u32StatTime;
    RK_U32 u32Reserved;
} VENC_H264_CBR_S;
typedef VENC_H264_CBR_S VENC_H265_CBR_S;

typedef struct {
    VENC_RC_MODE_E enRcMode;
    /* The rate is read through stH264Cbr for both codecs, so the two records must keep the same
       layout. */
    union {
        VENC_H264_CBR_S stH264Cbr;
        VENC_H265_CBR_S stH265Cbr;
        RK_U32 u32Reserved[16];
    };
} VENC_RC_ATTR_S;

typedef struct {
    RK_U32 enGopMode;
    RK_S32 s32IPQpDelta;
    RK_U32 u32BgInterval;
    RK_S32 s32ViQpDelta;
    RK_U32 u32MaxLtrCount;
} VENC_GOP_ATTR_S;

typedef struct {
    VENC_ATTR_S stVencAttr;
    VENC_RC_ATTR_S stRcAttr;
    VENC_GOP_ATTR_S stGopAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    RK_S32 s32RecvPicNum; /* -1: no limit */
} VENC_RECV_PIC_PARAM_S;

typedef struct {
    MB_BLK pMbBlk;
    RK_U32 u32Len;
    RK_U32 u32Offset;
    RK_U64 u64PTS;
    RK_BOOL bFrameEnd;
    RK_U32 u32DataType;
    RK_U32 u32Reserved[26];
} VENC_PACK_S;

typedef struct {
    /* Supplied by the caller with room for one pack; GetStream fills it and sets the count to 1. */
    VENC_PACK_S *pstPack;
    RK_U32 u32PackCount;
    RK_U32 u32Seq;
} VENC_STREAM_S;

#ifdef __cplusplus
/* 48 bytes of encoder attributes, 68 of rate control (mode plus a 64-byte union) and 20 of GOP
   settings. */
static_assert(sizeof(VENC_CHN_ATTR_S) == 136, "channel attributes are 136 bytes");
static_assert(sizeof(VENC_PACK_S) == 136, "a pack is 136 bytes");
}
#else
_Static_assert(sizeof(VENC_CHN_ATTR_S) == 136, "channel attributes are 136 bytes");
_Static_assert(sizeof(VENC_PACK_S) == 136, "a pack is 136 bytes");
#endif
#endif
