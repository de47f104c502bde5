// The one place that touches the board media interface's records: the input block
// pool, the frame description, the encoder channel and its encoded-stream record.
// Results are checked here so the program can never take a stream it was not given
// or release one it never took.
#pragma once

#include <cstdint>

#include "rk_comm_venc.h"

class RkEncoder {
public:
    static constexpr RK_U32 kPixelFormat = RK_FMT_BGR888;
    static constexpr RK_U32 kFrameFlags = 0xA0;

    // The attribute record of a constant-bitrate channel for w x h BGR frames.
    static VENC_CHN_ATTR_S channelAttributes(int width, int height, RK_CODEC_ID_E codec, uint32_t bitrate);
    // Rewrites the constant bitrate of a live channel (it applies from the next frame).
    // 0 or -1; callable from any thread, also before the channel exists.
    static int setBitrate(int channel, uint32_t bitrate);

    static int sysInit();
    static void sysExit();

    explicit RkEncoder(int channel);
    ~RkEncoder();
    RkEncoder(const RkEncoder&) = delete;
    RkEncoder& operator=(const RkEncoder&) = delete;

    // The pool of one w x h x 3 block, the block and its address; false when any step fails.
    bool createInputBlock(int width, int height);
    void* inputAddress() const { return m_inputAddr; }
    const VIDEO_FRAME_INFO_S& frame() const { return m_frame; }

    // Creates the channel and starts it receiving; false when either fails.
    bool createChannel(int width, int height, RK_CODEC_ID_E codec, uint32_t bitrate);

    // One captured frame to the encoder; the SDK's result.
    int sendFrame(uint32_t timeRef, uint64_t ptsUs);
    // The encoded frame of the last sent one; the SDK's result. Refused (-1) unless
    // the last send succeeded and its stream was not taken yet.
    int getStream();
    // Gives the taken stream back; -1 when none is taken, else the SDK's result.
    int releaseStream();

    // The taken stream's first pack; nullptr / 0 while none is taken.
    const uint8_t* packData() const;
    uint32_t packLength() const;
    uint64_t packPts() const;

private:
    void teardown();

    int m_channel;
    MB_POOL m_pool = MB_INVALID_POOLID;
    MB_BLK m_input = MB_INVALID_HANDLE;
    void* m_inputAddr = nullptr;
    bool m_channelCreated = false;
    bool m_receiving = false;
    bool m_frameSent = false;
    bool m_streamTaken = false;
    VIDEO_FRAME_INFO_S m_frame{};
    VENC_STREAM_S m_stream{};
    VENC_PACK_S* m_pack = nullptr;
};
