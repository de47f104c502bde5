/*
 * Turns BGR pictures into H.264 or HEVC access units behind the RK_MPI_VENC calls, with one
 * software encoder per channel. CreateChn checks the attributes and puts a Channel in g_chn;
 * SendFrame converts a picture to I420, encodes it and queues the result in ready; GetStream moves
 * the block to taken, and ReleaseStream frees it. g_lock guards the table and each channel's own
 * mutex guards its state; no call holds both at once. SYS_Init has to come before CreateChn, and
 * StartRecvFrame before the first picture. A full or empty queue is reported at once instead of
 * being waited on.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "encoder.h"
#include "mb.h"
#include "rk_mpi_mb.h"
#include "rk_mpi_sys.h"
#include "rk_mpi_venc.h"

namespace {

constexpr int kDefaultFps = 30;

// One finished access unit. Whoever takes it out of ready becomes responsible for blk and must
// either release it or record it in taken.
struct Encoded {
    MB_BLK blk;
    RK_U32 len;
    RK_U64 pts;
};

// Once the channel is in g_chn, m guards everything here. Blocks in ready and in taken count
// together against u32StreamBufCnt, so a caller that holds on to streams also stops new pictures.
struct Channel {
    std::mutex m;
    VENC_CHN_ATTR_S attr{};
    bool receiving = false;
    RK_S32 frames_left = -1;  // -1: no limit
    // Set by SetChnAttr and consumed by SendFrame, so that after creation the encoder is touched
    // from SendFrame alone.
    bool rate_changed = false;
    std::unique_ptr<rkmpi::Encoder> enc;
    std::deque<Encoded> ready;
    std::set<MB_BLK> taken;  // handed out by GetStream, not yet released
    RK_U32 seq = 0;
    // Work buffers kept from frame to frame; m stops two senders from writing into them at once.
    std::vector<uint8_t> i420;
    std::vector<uint8_t> au;
    // Test seam: RKMPI_FAIL=SendFrame or GetStream makes that call fail every time, as
    // a broken encoder would.
    bool fail_send = false;
    bool fail_get = false;
};

std::mutex g_lock;
std::shared_ptr<Channel> g_chn[VENC_MAX_CHN_NUM];
std::atomic<bool> g_sys_ready{false};

// Hands back a shared owner rather than a bare pointer: a channel that DestroyChn removes
// meanwhile stays valid until the caller lets go. Null for an index out of range as well as for an
// empty slot.
std::shared_ptr<Channel> find(VENC_CHN c)
{
    if (c < 0 || c >= VENC_MAX_CHN_NUM)
        return nullptr;
    std::lock_guard<std::mutex> l(g_lock);
    return g_chn[c];
}

// A missing channel is reported before missing arguments, as the calls below expect.
RK_S32 find_with_args(VENC_CHN c, bool args_given, std::shared_ptr<Channel>& ch)
{
    ch = find(c);
    if (!ch)
        return RK_ERR_VENC_UNEXIST;
    if (!args_given)
        return RK_ERR_VENC_NULL_PTR;
    return RK_SUCCESS;
}

bool is_cbr_for(const VENC_CHN_ATTR_S& a)
{
    if (a.stVencAttr.enType == RK_VIDEO_ID_AVC)
        return a.stRcAttr.enRcMode == VENC_RC_MODE_H264CBR;
    return a.stRcAttr.enRcMode == VENC_RC_MODE_H265CBR;
}

// Both constant-bitrate records share one layout.
const VENC_H264_CBR_S& cbr(const VENC_CHN_ATTR_S& a)
{
    return a.stRcAttr.stH264Cbr;
}

// Rounds a fractional rate up to whole frames: 30000/1001 gives (30000 + 1000) / 1001 = 30, and
// 25/1 stays 25. A zero numerator or denominator means the rate was not given, which also keeps
// the division from hitting zero.
int fps_of(const VENC_H264_CBR_S& r)
{
    if (r.fr32DstFrameRateNum && r.fr32DstFrameRateDen)
        return static_cast<int>((r.fr32DstFrameRateNum + r.fr32DstFrameRateDen - 1) / r.fr32DstFrameRateDen);
    return kDefaultFps;
}

// Shared by CreateChn and SetChnAttr. Unsupported kinds (codec, pixel format, profile, rate mode)
// give NOT_SUPPORT, and bad numbers give ILLEGAL_PARAM. The codec is checked first because the
// profile and rate mode tests treat anything that is not AVC as HEVC.
RK_S32 check_attr(const VENC_CHN_ATTR_S& a)
{
    const VENC_ATTR_S& v = a.stVencAttr;
    if (v.enType != RK_VIDEO_ID_AVC && v.enType != RK_VIDEO_ID_HEVC)
        return RK_ERR_VENC_NOT_SUPPORT;
    if (v.enPixelFormat != RK_FMT_BGR888)
        return RK_ERR_VENC_NOT_SUPPORT;
    if (v.enType == RK_VIDEO_ID_AVC ? v.u32Profile != H264E_PROFILE_MAIN : v.u32Profile != H265E_PROFILE_MAIN)
        return RK_ERR_VENC_NOT_SUPPORT;
    // 4:2:0 needs even sizes
    if (v.u32PicWidth < 16 || v.u32PicHeight < 16 || v.u32PicWidth > 8192 || v.u32PicHeight > 8192 || v.u32PicWidth % 2 ||
        v.u32PicHeight % 2)
        return RK_ERR_VENC_ILLEGAL_PARAM;
    if (v.u32VirWidth < v.u32PicWidth || v.u32VirHeight < v.u32PicHeight)
        return RK_ERR_VENC_ILLEGAL_PARAM;
    if (v.u32BufSize == 0 || v.u32StreamBufCnt == 0)
        return RK_ERR_VENC_ILLEGAL_PARAM;
    if (!is_cbr_for(a))
        return RK_ERR_VENC_NOT_SUPPORT;
    if (cbr(a).u32BitRate == 0 || cbr(a).u32BitRate > 200000)
        return RK_ERR_VENC_ILLEGAL_PARAM;
    return RK_SUCCESS;
}

// Writes tightly packed Y, U and V planes one after another, so dst needs w * h * 3 / 2 bytes and
// w and h must be even. Integer weights scaled by 256 give limited range: white has 220 * 255 +
// 128 = 56228, shifted to 219, plus 16 = 235, while black gives 16.
void bgr_to_i420(const uint8_t* src, int row_bytes, int w, int h, uint8_t* dst)
{
    uint8_t* yp = dst;
    uint8_t* up = dst + w * h;
    uint8_t* vp = up + (w / 2) * (h / 2);
    for (int y = 0; y < h; y++) {
        const uint8_t* s = src + static_cast<size_t>(y) * row_bytes;
        for (int x = 0; x < w; x++) {
            int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
            yp[y * w + x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        }
    }
    // Each chroma sample comes from the rounded mean of a 2x2 block. The weights in both formulas
    // sum to zero, so any grey lands on 128.
    for (int y = 0; y < h / 2; y++) {
        for (int x = 0; x < w / 2; x++) {
            int b = 0, g = 0, r = 0;
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++) {
                    const uint8_t* p = src + static_cast<size_t>(2 * y + dy) * row_bytes + 3 * (2 * x + dx);
                    b += p[0];
                    g += p[1];
                    r += p[2];
                }
            b = (b + 2) / 4;
            g = (g + 2) / 4;
            r = (r + 2) / 4;
            up[y * (w / 2) + x] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            vp[y * (w / 2) + x] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}

}  // namespace

extern "C" {

RK_S32 RK_MPI_SYS_Init(void)
{
    g_sys_ready = true;
    return RK_SUCCESS;
}

// Existing channels are left alone; the flag only decides whether CreateChn may make new ones.
RK_S32 RK_MPI_SYS_Exit(void)
{
    g_sys_ready = false;
    return RK_SUCCESS;
}

RK_S32 RK_MPI_VENC_CreateChn(VENC_CHN c, const VENC_CHN_ATTR_S* attr)
{
    if (c < 0 || c >= VENC_MAX_CHN_NUM)
        return RK_ERR_VENC_INVALID_CHNID;
    if (!attr)
        return RK_ERR_VENC_NULL_PTR;
    if (!g_sys_ready)
        return RK_ERR_VENC_NOTREADY;
    RK_S32 ret = check_attr(*attr);
    if (ret != RK_SUCCESS)
        return ret;
    auto ch = std::make_shared<Channel>();
    ch->attr = *attr;
    if (const char* fail = std::getenv("RKMPI_FAIL")) {
        ch->fail_send = std::strcmp(fail, "SendFrame") == 0;
        ch->fail_get = std::strcmp(fail, "GetStream") == 0;
    }
    const VENC_ATTR_S& v = attr->stVencAttr;
    // A GOP of 0 is replaced by the frame rate, which is one key picture per second: 30 at the
    // default rate.
    rkmpi::EncoderConfig cfg{static_cast<int>(v.enType), static_cast<int>(v.u32PicWidth), static_cast<int>(v.u32PicHeight),
                             fps_of(cbr(*attr)), cbr(*attr).u32Gop ? static_cast<int>(cbr(*attr).u32Gop) : fps_of(cbr(*attr)),
                             cbr(*attr).u32BitRate, v.u32BufSize};
    try {
        ch->i420.resize(static_cast<size_t>(v.u32PicWidth) * v.u32PicHeight * 3 / 2);
        ch->enc = rkmpi::make_encoder(cfg);
    } catch (const std::bad_alloc&) {
        return RK_ERR_VENC_NOMEM;
    }
    if (!ch->enc)
        return RK_ERR_VENC_NOT_SUPPORT;
    // The encoder is built before g_lock is taken, so a slow start does not hold up calls on other
    // channels. The slot is therefore tested here, under the lock, and a duplicate drops the
    // freshly built channel.
    std::lock_guard<std::mutex> l(g_lock);
    if (g_chn[c])
        return RK_ERR_VENC_EXIST;
    g_chn[c] = std::move(ch);
    return RK_SUCCESS;
}

RK_S32 RK_MPI_VENC_DestroyChn(VENC_CHN c)
{
    if (c < 0 || c >= VENC_MAX_CHN_NUM)
        return RK_ERR_VENC_INVALID_CHNID;
    std::shared_ptr<Channel> ch;
    {
        // Swapping under the lock empties the slot in one step, so later lookups miss the channel
        // and of two concurrent destroyers just one gets it.
        std::lock_guard<std::mutex> l(g_lock);
        ch.swap(g_chn[c]);
    }
    if (!ch)
        return RK_ERR_VENC_UNEXIST;
    // Waits for a call that is still working on the channel. The guard is declared after ch and so
    // unlocks before ch can free the mutex. Blocks the caller has not released are freed too and
    // must not be used afterwards.
    std::lock_guard<std::mutex> l(ch->m);
    for (auto& e : ch->ready)
        RK_MPI_MB_ReleaseMB(e.blk);
    for (auto b : ch->taken)
        RK_MPI_MB_ReleaseMB(b);
    ch->ready.clear();
    ch->taken.clear();
    return RK_SUCCESS;
}

RK_S32 RK_MPI_VENC_StartRecvFrame(VENC_CHN c, const VENC_RECV_PIC_PARAM_S* p)
{
    std::shared_ptr<Channel> ch;
    if (RK_S32 ret = find_with_args(c, p != nullptr, ch))
        return ret;
    if (p->s32RecvPicNum == 0 || p->s32RecvPicNum < -1)
        return RK_ERR_VENC_ILLEGAL_PARAM;
    std::lock_guard<std::mutex> l(ch->m);
    ch->receiving = true;
    // Starting again replaces whatever was left of the previous count.
    ch->frames_left = p->s32RecvPicNum;
    return RK_SUCCESS;
}

RK_S32 RK_MPI_VENC_StopRecvFrame(VENC_CHN c)
{
    auto ch = find(c);
    if (!ch)
        return RK_ERR_VENC_UNEXIST;
    std::lock_guard<std::mutex> l(ch->m);
    ch->receiving = false;
    return RK_SUCCESS;
}

RK_S32 RK_MPI_VENC_SendFrame(VENC_CHN c, const VIDEO_FRAME_INFO_S* frame, RK_S32)
{
    std::shared_ptr<Channel> ch;
    if (RK_S32 ret = find_with_args(c, frame != nullptr, ch))
        return ret;
    std::lock_guard<std::mutex> l(ch->m);
    const VENC_ATTR_S& v = ch->attr.stVencAttr;
    const VIDEO_FRAME_S& f = frame->stVFrame;
    if (!ch->receiving || ch->frames_left == 0)
        return RK_ERR_VENC_NOT_PERM;
    if (ch->fail_send)
        return RK_FAILURE;
    if (f.enPixelFormat != v.enPixelFormat || f.u32Width != v.u32PicWidth || f.u32Height != v.u32PicHeight || f.u32VirWidth < f.u32Width ||
        f.u32VirHeight < f.u32Height)
        return RK_ERR_VENC_ILLEGAL_PARAM;
    uint8_t* src = nullptr;
    uint64_t size = 0;
    if (!rkmpi::mb_lookup(f.pMbBlk, &src, &size))
        return RK_ERR_VENC_ILLEGAL_PARAM;
    // The rows are read with the frame's own stride, so the block has to cover the padded picture:
    // 320x240 without padding needs 230400 bytes.
    if (size < static_cast<uint64_t>(f.u32VirWidth) * f.u32VirHeight * 3)
        return RK_ERR_VENC_ILLEGAL_PARAM;
    // Tested before encoding, so a refused picture does not advance the encoder.
    if (ch->ready.size() + ch->taken.size() >= v.u32StreamBufCnt)
        return RK_ERR_VENC_BUF_FULL;
    // Placed after the checks, so a refused picture leaves the change pending for the next
    // accepted one.
    if (ch->rate_changed) {
        ch->rate_changed = false;
        ch->enc->set_bitrate(cbr(ch->attr).u32BitRate);
    }

    int w = static_cast<int>(v.u32PicWidth);
    int h = static_cast<int>(v.u32PicHeight);
    bgr_to_i420(src, static_cast<int>(f.u32VirWidth) * 3, w, h, ch->i420.data());
    const uint8_t* planes[3] = {ch->i420.data(), ch->i420.data() + w * h, ch->i420.data() + w * h + (w / 2) * (h / 2)};
    if (!ch->enc->encode(planes, static_cast<int64_t>(f.u64PTS), ch->au))
        return RK_FAILURE;
    if (ch->au.size() > v.u32BufSize)
        return RK_ERR_VENC_BUF_FULL;  // the access unit does not fit the stream buffer
    MB_BLK out = rkmpi::mb_new_loose(ch->au.data(), ch->au.size());
    ch->ready.push_back({out, static_cast<RK_U32>(ch->au.size()), f.u64PTS});
    ch->seq++;
    // Counts accepted pictures only; -1 is left as it is. With a limit of 2, the second success
    // brings it to 0 and the third call gets NOT_PERM.
    if (ch->frames_left > 0)
        ch->frames_left--;
    return RK_SUCCESS;
}

RK_S32 RK_MPI_VENC_GetStream(VENC_CHN c, VENC_STREAM_S* stream, RK_S32)
{
    std::shared_ptr<Channel> ch;
    if (RK_S32 ret = find_with_args(c, stream && stream->pstPack, ch))
        return ret;
    std::lock_guard<std::mutex> l(ch->m);
    if (ch->ready.empty())
        return RK_ERR_VENC_BUF_EMPTY;
    Encoded e = ch->ready.front();
    ch->ready.pop_front();
    if (ch->fail_get) {
        RK_MPI_MB_ReleaseMB(e.blk);
        return RK_FAILURE;
    }
    ch->taken.insert(e.blk);
    std::memset(stream->pstPack, 0, sizeof *stream->pstPack);
    stream->pstPack->pMbBlk = e.blk;
    stream->pstPack->u32Len = e.len;
    stream->pstPack->u64PTS = e.pts;
    stream->pstPack->bFrameEnd = RK_TRUE;
    stream->u32PackCount = 1;
    // Rebuilds the number of the popped unit from the total: after three sends seq is 3, the first
    // GetStream leaves two in ready, and 3 - 1 - 2 gives 0.
    stream->u32Seq = ch->seq - 1 - static_cast<RK_U32>(ch->ready.size());
    return RK_SUCCESS;
}

RK_S32 RK_MPI_VENC_ReleaseStream(VENC_CHN c, VENC_STREAM_S* stream)
{
    std::shared_ptr<Channel> ch;
    if (RK_S32 ret = find_with_args(c, stream && stream->pstPack, ch))
        return ret;
    std::lock_guard<std::mutex> l(ch->m);
    MB_BLK blk = stream->pstPack->pMbBlk;
    // Membership in taken is what proves that the block came from GetStream on this channel; a
    // foreign or already released handle erases nothing and is refused.
    if (stream->u32PackCount == 0 || !ch->taken.erase(blk))
        return RK_ERR_VENC_NOT_PERM;  // nothing taken by GetStream
    RK_MPI_MB_ReleaseMB(blk);
    stream->pstPack->pMbBlk = MB_INVALID_HANDLE;
    stream->u32PackCount = 0;
    return RK_SUCCESS;
}

RK_S32 RK_MPI_VENC_GetChnAttr(VENC_CHN c, VENC_CHN_ATTR_S* attr)
{
    std::shared_ptr<Channel> ch;
    if (RK_S32 ret = find_with_args(c, attr != nullptr, ch))
        return ret;
    std::lock_guard<std::mutex> l(ch->m);
    *attr = ch->attr;
    return RK_SUCCESS;
}

RK_S32 RK_MPI_VENC_SetChnAttr(VENC_CHN c, const VENC_CHN_ATTR_S* attr)
{
    std::shared_ptr<Channel> ch;
    if (RK_S32 ret = find_with_args(c, attr != nullptr, ch))
        return ret;
    RK_S32 ret = check_attr(*attr);
    if (ret != RK_SUCCESS)
        return ret;
    std::lock_guard<std::mutex> l(ch->m);
    // The whole stVencAttr record is compared byte by byte, so callers should start from
    // GetChnAttr and alter just the rate.
    if (std::memcmp(&attr->stVencAttr, &ch->attr.stVencAttr, sizeof attr->stVencAttr) != 0 ||
        attr->stRcAttr.enRcMode != ch->attr.stRcAttr.enRcMode)
        return RK_ERR_VENC_NOT_PERM;  // only the rate may change on a live channel
    if (cbr(*attr).u32BitRate != cbr(ch->attr).u32BitRate)
        ch->rate_changed = true;
    ch->attr.stRcAttr = attr->stRcAttr;
    return RK_SUCCESS;
}

}  // extern "C"
