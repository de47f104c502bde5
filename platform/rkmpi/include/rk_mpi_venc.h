#ifndef RK_MPI_VENC_H
#define RK_MPI_VENC_H
#include "rk_comm_venc.h"
#ifdef __cplusplus
extern "C" {
#endif
RK_S32 RK_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S *pstAttr);
RK_S32 RK_MPI_VENC_DestroyChn(VENC_CHN VeChn);
RK_S32 RK_MPI_VENC_StartRecvFrame(VENC_CHN VeChn, const VENC_RECV_PIC_PARAM_S *pstRecvParam);
RK_S32 RK_MPI_VENC_StopRecvFrame(VENC_CHN VeChn);
/* Encodes the frame into one access unit. Never waits: a full stream queue gives
 * RK_ERR_VENC_BUF_FULL whatever the time-out. */
RK_S32 RK_MPI_VENC_SendFrame(VENC_CHN VeChn, const VIDEO_FRAME_INFO_S *pstFrame, RK_S32 s32MilliSec);
/* The oldest encoded access unit in pstPack[0]; RK_ERR_VENC_BUF_EMPTY at once when no
 * frame is pending, whatever the time-out. */
RK_S32 RK_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream, RK_S32 s32MilliSec);
/* Only for a stream taken with a successful GetStream. */
RK_S32 RK_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream);
RK_S32 RK_MPI_VENC_GetChnAttr(VENC_CHN VeChn, VENC_CHN_ATTR_S *pstAttr);
/* Only the rate control may change; it applies from the next frame on. */
RK_S32 RK_MPI_VENC_SetChnAttr(VENC_CHN VeChn, const VENC_CHN_ATTR_S *pstAttr);
#ifdef __cplusplus
}
#endif
#endif
