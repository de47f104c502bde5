/* Video frames handed to the encoder. */
#ifndef RK_COMM_VIDEO_H
#define RK_COMM_VIDEO_H

#include "rk_comm_mb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SendFrame takes pixels from pMbBlk, not pVirAddr. The block must hold u32VirWidth * u32VirHeight
   * 3 bytes, rows being u32VirWidth pixels apart. */
typedef struct {
    MB_BLK pMbBlk;
    RK_U32 u32Width;
    RK_U32 u32Height;
    RK_U32 u32VirWidth;
    RK_U32 u32VirHeight;
    RK_U32 enField;
    PIXEL_FORMAT_E enPixelFormat;
    RK_U32 enVideoFormat;
    RK_U32 enCompressMode;
    RK_U32 enDynamicRange;
    RK_U32 enColorGamut;
    RK_VOID *pVirAddr[3];
    RK_U32 u32TimeRef;
    /* Not interpreted, just handed back in the pack made from this frame. */
    RK_U64 u64PTS;
    RK_U64 u64PrivateData;
    RK_U32 u32FrameFlag;
} VIDEO_FRAME_S;

typedef struct {
    VIDEO_FRAME_S stVFrame;
} VIDEO_FRAME_INFO_S;

#ifdef __cplusplus
}
#endif
#endif
