/*
 * Wraps one encoder channel and the single memory block that feeds it. After sysInit, an instance
 * creates the block and the channel, then repeats send, get and release for each frame. Two flags
 * carry that order between calls: one says a frame is waiting to be fetched, the other that a
 * stream is held. Further flags and handles record how far creation got, so the destructor undoes
 * just that part. The bitrate change is static and works from the channel number alone.
 */
#include "RkEncoder.h"

#include <cstdio>

#include "rk_mpi_mb.h"
#include "rk_mpi_sys.h"
#include "rk_mpi_venc.h"

VENC_CHN_ATTR_S RkEncoder::channelAttributes(int width, int height, RK_CODEC_ID_E codec, uint32_t bitrate) {
    VENC_CHN_ATTR_S attr{};
    const bool h264 = codec == RK_VIDEO_ID_AVC;
    const auto w = static_cast<RK_U32>(width);
    const auto h = static_cast<RK_U32>(height);
    attr.stVencAttr.enType = codec;
    attr.stVencAttr.enPixelFormat = static_cast<PIXEL_FORMAT_E>(kPixelFormat);
    attr.stVencAttr.u32PicWidth = w;
    attr.stVencAttr.u32PicHeight = h;
    // Virtual size equals picture size, so rows have no padding; the input frame is described the
    // same way.
    attr.stVencAttr.u32VirWidth = w;
    attr.stVencAttr.u32VirHeight = h;
    // One and a half bytes a pixel: 1920 x 1080 gives 3110400, half of the BGR input.
    attr.stVencAttr.u32BufSize = (3 * w * h) / 2;
    attr.stVencAttr.u32StreamBufCnt = 2;
    attr.stVencAttr.u32Profile = h264 ? H264E_PROFILE_MAIN : H265E_PROFILE_MAIN;
    attr.stRcAttr.enRcMode = h264 ? VENC_RC_MODE_H264CBR : VENC_RC_MODE_H265CBR;
    // Both constant-bitrate records share one layout; frame rates 0 are the SDK's defaults.
    VENC_H264_CBR_S& cbr = h264 ? attr.stRcAttr.stH264Cbr : attr.stRcAttr.stH265Cbr;
    // A key-frame interval of 1 makes every frame decodable without earlier ones.
    cbr.u32Gop = 1;
    cbr.u32BitRate = bitrate;
    return attr;
}

// Reads the channel's attributes, changes the bitrate and writes them back, so the other settings
// stay. Without a channel the read fails and gives -1.
int RkEncoder::setBitrate(int channel, uint32_t bitrate) {
    VENC_CHN_ATTR_S attr{};
    RK_S32 ret = RK_MPI_VENC_GetChnAttr(channel, &attr);
    if (ret != RK_SUCCESS) {
        std::printf("ERROR: RK_MPI_VENC_GetChnAttr ret=%d\n", ret);
        return -1;
    }
    // Only the record of the active mode is touched; in any other mode the attributes go back
    // unchanged.
    if (attr.stRcAttr.enRcMode == VENC_RC_MODE_H264CBR)
        attr.stRcAttr.stH264Cbr.u32BitRate = bitrate;
    else if (attr.stRcAttr.enRcMode == VENC_RC_MODE_H265CBR)
        attr.stRcAttr.stH265Cbr.u32BitRate = bitrate;
    ret = RK_MPI_VENC_SetChnAttr(channel, &attr);
    if (ret != RK_SUCCESS) {
        std::printf("ERROR: RK_MPI_VENC_SetChnAttr ret=%d\n", ret);
        return -1;
    }
    return 0;
}

int RkEncoder::sysInit() { return RK_MPI_SYS_Init(); }

void RkEncoder::sysExit() { RK_MPI_SYS_Exit(); }

// The stream record points at a pack owned here; GetStream fills it and teardown deletes it.
RkEncoder::RkEncoder(int channel) : m_channel(channel), m_pack(new VENC_PACK_S{}) {
    m_stream.pstPack = m_pack;
}

RkEncoder::~RkEncoder() { teardown(); }

bool RkEncoder::createInputBlock(int width, int height) {
    // Widened before multiplying, so large sizes don't overflow an int; 1920 x 1080 needs 6220800
    // bytes.
    const RK_U64 size = static_cast<RK_U64>(width) * static_cast<RK_U64>(height) * 3;
    MB_POOL_CONFIG_S config{};
    config.u64MBSize = size;
    // One block serves all frames, so the caller must be done with one frame before writing the
    // next.
    config.u32MBCnt = 1;
    m_pool = RK_MPI_MB_CreatePool(&config);
    if (m_pool == MB_INVALID_POOLID) {
        std::printf("ERROR: RK_MPI_MB_CreatePool size=%llu failed\n", static_cast<unsigned long long>(size));
        return false;
    }
    m_input = RK_MPI_MB_GetMB(m_pool, size, RK_TRUE);
    if (m_input == MB_INVALID_HANDLE) {
        std::printf("ERROR: RK_MPI_MB_GetMB size=%llu failed\n", static_cast<unsigned long long>(size));
        // The pool stays recorded in m_pool, so teardown destroys it after this failure too.
        return false;
    }
    m_inputAddr = RK_MPI_MB_Handle2VirAddr(m_input);
    if (!m_inputAddr) {
        std::puts("ERROR: RK_MPI_MB_Handle2VirAddr failed");
        return false;
    }
    // Filled once; sendFrame later changes only the time reference and the timestamp.
    VIDEO_FRAME_S& f = m_frame.stVFrame;
    f.pMbBlk = m_input;
    f.u32Width = static_cast<RK_U32>(width);
    f.u32Height = static_cast<RK_U32>(height);
    f.u32VirWidth = static_cast<RK_U32>(width);
    f.u32VirHeight = static_cast<RK_U32>(height);
    f.enPixelFormat = static_cast<PIXEL_FORMAT_E>(kPixelFormat);
    f.u32FrameFlag = kFrameFlags;
    return true;
}

bool RkEncoder::createChannel(int width, int height, RK_CODEC_ID_E codec, uint32_t bitrate) {
    std::puts("venc_init");
    const VENC_CHN_ATTR_S attr = channelAttributes(width, height, codec, bitrate);
    RK_S32 ret = RK_MPI_VENC_CreateChn(m_channel, &attr);
    if (ret != RK_SUCCESS) {
        std::printf("ERROR: RK_MPI_VENC_CreateChn ret=%x\n", static_cast<unsigned>(ret));
        return false;
    }
    // Set before receiving starts, so a failed start still gets the channel destroyed.
    m_channelCreated = true;
    VENC_RECV_PIC_PARAM_S recv{};
    // -1 puts no limit on the number of frames received.
    recv.s32RecvPicNum = -1;
    ret = RK_MPI_VENC_StartRecvFrame(m_channel, &recv);
    if (ret != RK_SUCCESS) {
        std::printf("ERROR: RK_MPI_VENC_StartRecvFrame ret=%x\n", static_cast<unsigned>(ret));
        return false;
    }
    m_receiving = true;
    return true;
}

int RkEncoder::sendFrame(uint32_t timeRef, uint64_t ptsUs) {
    m_frame.stVFrame.u32TimeRef = timeRef;
    m_frame.stVFrame.u64PTS = ptsUs;
    RK_S32 ret = RK_MPI_VENC_SendFrame(m_channel, &m_frame, -1);
    // Opens the way for one getStream; a failed send closes it.
    m_frameSent = ret == RK_SUCCESS;
    return ret;
}

int RkEncoder::getStream() {
    // The wait below has no time limit, so asking without a sent frame could block for good. A
    // stream still held must be released first.
    if (!m_frameSent || m_streamTaken) return RK_FAILURE;
    // Cleared before the call, so a failed fetch is not tried again for the same frame.
    m_frameSent = false;
    RK_S32 ret = RK_MPI_VENC_GetStream(m_channel, &m_stream, -1);
    m_streamTaken = ret == RK_SUCCESS;
    return ret;
}

int RkEncoder::releaseStream() {
    if (!m_streamTaken) return RK_FAILURE;
    // Cleared before the call, so a stream is not released twice even when the SDK reports an
    // error.
    m_streamTaken = false;
    return RK_MPI_VENC_ReleaseStream(m_channel, &m_stream);
}

// The pointer is for use only until releaseStream.
const uint8_t* RkEncoder::packData() const {
    if (!m_streamTaken) return nullptr;
    return static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(m_pack->pMbBlk));
}

uint32_t RkEncoder::packLength() const { return m_streamTaken ? m_pack->u32Len : 0; }

uint64_t RkEncoder::packPts() const { return m_streamTaken ? m_pack->u64PTS : 0; }

// A held stream goes back first, while its channel and pack still exist. The block is released
// before its pool, and receiving stops before the channel is destroyed.
void RkEncoder::teardown() {
    releaseStream();
    if (m_input != MB_INVALID_HANDLE) RK_MPI_MB_ReleaseMB(m_input);
    if (m_pool != MB_INVALID_POOLID) RK_MPI_MB_DestroyPool(m_pool);
    if (m_receiving) RK_MPI_VENC_StopRecvFrame(m_channel);
    if (m_channelCreated) RK_MPI_VENC_DestroyChn(m_channel);
    m_input = MB_INVALID_HANDLE;
    m_pool = MB_INVALID_POOLID;
    m_inputAddr = nullptr;
    m_receiving = m_channelCreated = false;
    delete m_pack;
    m_pack = nullptr;
    m_stream.pstPack = nullptr;
}
