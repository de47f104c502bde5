// The encoder channel: real encoding judged by ffprobe, the checks it makes, and a
// bitrate change from another thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rk_mpi_mb.h"
#include "rk_mpi_sys.h"
#include "rk_mpi_venc.h"

namespace {

// Small and even, as 4:2:0 requires; an unpadded BGR picture takes 320 * 240 * 3 = 230400 bytes.
constexpr int W = 320;
constexpr int H = 240;

// Leaves the frame rate fields zero, so the channel falls back to 30 fps. GOP 1 makes every
// picture a key picture. The rate is written through stH264Cbr for HEVC as well, which works
// because both CBR records have the same layout.
VENC_CHN_ATTR_S attr_for(RK_CODEC_ID_E codec, RK_U32 kbps)
{
    VENC_CHN_ATTR_S a{};
    a.stVencAttr.enType = codec;
    a.stVencAttr.enPixelFormat = RK_FMT_BGR888;
    a.stVencAttr.u32Profile = codec == RK_VIDEO_ID_AVC ? H264E_PROFILE_MAIN : H265E_PROFILE_MAIN;
    a.stVencAttr.u32PicWidth = W;
    a.stVencAttr.u32PicHeight = H;
    a.stVencAttr.u32VirWidth = W;
    a.stVencAttr.u32VirHeight = H;
    a.stVencAttr.u32BufSize = W * H * 3 / 2;
    a.stVencAttr.u32StreamBufCnt = 2;
    a.stRcAttr.enRcMode = codec == RK_VIDEO_ID_AVC ? VENC_RC_MODE_H264CBR : VENC_RC_MODE_H265CBR;
    a.stRcAttr.stH264Cbr.u32Gop = 1;
    a.stRcAttr.stH264Cbr.u32BitRate = kbps;
    return a;
}

// A running channel with one source picture, whose single block is repainted for every frame.
// stream.pstPack points at this object's own pack, so a copy would still refer to the original's.
struct Channel {
    VENC_CHN chn;
    MB_POOL pool;
    MB_BLK blk;
    VIDEO_FRAME_INFO_S frame{};
    VENC_PACK_S pack{};
    VENC_STREAM_S stream{};
    Channel(VENC_CHN c, RK_CODEC_ID_E codec, RK_U32 kbps) : chn(c)
    {
        EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
        MB_POOL_CONFIG_S cfg{};
        cfg.u64MBSize = W * H * 3;
        cfg.u32MBCnt = 1;
        pool = RK_MPI_MB_CreatePool(&cfg);
        blk = RK_MPI_MB_GetMB(pool, W * H * 3, 1);
        VENC_CHN_ATTR_S a = attr_for(codec, kbps);
        EXPECT_EQ(RK_MPI_VENC_CreateChn(c, &a), RK_SUCCESS);
        VENC_RECV_PIC_PARAM_S r{-1};
        EXPECT_EQ(RK_MPI_VENC_StartRecvFrame(c, &r), RK_SUCCESS);
        frame.stVFrame.pMbBlk = blk;
        frame.stVFrame.u32Width = frame.stVFrame.u32VirWidth = W;
        frame.stVFrame.u32Height = frame.stVFrame.u32VirHeight = H;
        frame.stVFrame.enPixelFormat = RK_FMT_BGR888;
        frame.stVFrame.u32FrameFlag = 160;
        stream.pstPack = &pack;
    }
    // The channel goes first, then the picture block, and last the pool that the block belongs to.
    ~Channel()
    {
        RK_MPI_VENC_StopRecvFrame(chn);
        RK_MPI_VENC_DestroyChn(chn);
        RK_MPI_MB_ReleaseMB(blk);
        RK_MPI_MB_DestroyPool(pool);
    }
    // Shifts three gradients by n, letting the bytes wrap, so that successive pictures differ and
    // the encoder has real content to spend bits on.
    void paint(int n)
    {
        auto* p = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(blk));
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint8_t* px = p + (y * W + x) * 3;
                px[0] = static_cast<uint8_t>(x + n * 3);
                px[1] = static_cast<uint8_t>(y * 2 + n);
                px[2] = static_cast<uint8_t>((x + y) / 2 + n * 5);
            }
    }
    // one access unit, or empty when a call fails
    std::vector<uint8_t> encode(int n)
    {
        paint(n);
        // 33333 microseconds per picture is 30 fps, matching the channel's default; the constant
        // rate is paced by these times.
        frame.stVFrame.u64PTS = static_cast<RK_U64>(n) * 33333;
        if (RK_MPI_VENC_SendFrame(chn, &frame, -1) != RK_SUCCESS)
            return {};
        if (RK_MPI_VENC_GetStream(chn, &stream, -1) != RK_SUCCESS)
            return {};
        auto* d = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(pack.pMbBlk));
        // The bytes are copied out because ReleaseStream frees the block.
        std::vector<uint8_t> au(d, d + pack.u32Len);
        EXPECT_EQ(pack.u64PTS, frame.stVFrame.u64PTS);
        EXPECT_EQ(RK_MPI_VENC_ReleaseStream(chn, &stream), RK_SUCCESS);
        return au;
    }
};

// Collects what the command prints until it ends. An empty string also stands for a failed popen,
// which the callers' searches then report as missing text.
std::string run(const std::string& cmd)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

struct CodecCase {
    RK_CODEC_ID_E codec;
    const char* ffprobe_name;
    const char* format;
    const char* profile;
};

class Encode : public ::testing::TestWithParam<CodecCase> {};

TEST_P(Encode, AnnexBAccessUnitsThatFfprobeReads)
{
    const CodecCase& c = GetParam();
    Channel ch(5, c.codec, 1000);
    char path[] = "/tmp/rkmpi-XXXXXX";
    int fd = mkstemp(path);
    // From here the descriptor belongs to f, and fclose closes both. That close must come before
    // ffprobe runs, or buffered bytes would be missing from the file.
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    for (int i = 0; i < 10; i++) {
        auto au = ch.encode(i);
        // More than four bytes are required first because the next check reads au[3]. Annex B
        // allows a start code of either three or four bytes.
        ASSERT_GT(au.size(), 4u) << i;
        EXPECT_TRUE((au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1) || (au[0] == 0 && au[1] == 0 && au[2] == 1));
        fwrite(au.data(), 1, au.size(), f);
    }
    fclose(f);
    // With -count_frames ffprobe decodes the stream, so nb_read_frames=10 shows that all ten units
    // are readable. The redirect puts its error text into out, where a failed expectation prints
    // it.
    std::string out = run(std::string("ffprobe -v error -f ") + c.format +
                          " -select_streams v:0 -count_frames -show_entries stream=codec_name,profile,width,height,nb_read_frames -of "
                          "default=nw=1 " + path + " 2>&1");
    unlink(path);
    EXPECT_NE(out.find(std::string("codec_name=") + c.ffprobe_name), std::string::npos) << out;
    EXPECT_NE(out.find(c.profile), std::string::npos) << out;
    EXPECT_NE(out.find("width=320"), std::string::npos) << out;
    EXPECT_NE(out.find("height=240"), std::string::npos) << out;
    EXPECT_NE(out.find("nb_read_frames=10"), std::string::npos) << out;
}

// The newline in the profile text matters: without it, "profile=Main" would also match longer
// names such as Main 10 or Main Still Picture.
INSTANTIATE_TEST_SUITE_P(Codecs, Encode,
                         ::testing::Values(CodecCase{RK_VIDEO_ID_AVC, "h264", "h264", "profile=Main\n"},
                                           // all intra (GOP 1) and still Main, as the channel asks
                                           CodecCase{RK_VIDEO_ID_HEVC, "hevc", "hevc", "profile=Main\n"}));

// Passes -1 as the last argument throughout and expects an answer at once. The two accepted sends
// use up u32StreamBufCnt = 2, so the third is refused although the picture itself is fine.
TEST(Venc, FailsRatherThanBlocks)
{
    Channel ch(6, RK_VIDEO_ID_AVC, 800);
    EXPECT_EQ(RK_MPI_VENC_GetStream(6, &ch.stream, -1), RK_ERR_VENC_BUF_EMPTY);
    EXPECT_NE(RK_MPI_VENC_ReleaseStream(6, &ch.stream), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_MB_GetMB(ch.pool, W * H * 3, 1), MB_INVALID_HANDLE);  // the one block is taken
    ch.paint(0);
    EXPECT_EQ(RK_MPI_VENC_SendFrame(6, &ch.frame, -1), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VENC_SendFrame(6, &ch.frame, -1), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VENC_SendFrame(6, &ch.frame, -1), RK_ERR_VENC_BUF_FULL);  // two stream buffers
    EXPECT_EQ(RK_MPI_VENC_GetStream(6, &ch.stream, -1), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VENC_ReleaseStream(6, &ch.stream), RK_SUCCESS);
    EXPECT_NE(RK_MPI_VENC_ReleaseStream(6, &ch.stream), RK_SUCCESS);  // released twice
    EXPECT_EQ(RK_MPI_VENC_GetStream(6, &ch.stream, -1), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VENC_ReleaseStream(6, &ch.stream), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VENC_GetStream(9, &ch.stream, -1), RK_ERR_VENC_UNEXIST);
}

TEST(Venc, ChecksSizesAndFormat)
{
    Channel ch(7, RK_VIDEO_ID_AVC, 800);
    // One deviation per row: width, height, a stride below the width, the format. The last row has
    // a valid shape, but a stride of 384 needs 384 * 240 * 3 = 276480 bytes and the block holds
    // 230400.
    struct {
        RK_U32 w, h, vw;
        PIXEL_FORMAT_E fmt;
    } bad[] = {{W + 2, H, W + 2, RK_FMT_BGR888}, {W, H - 2, W, RK_FMT_BGR888}, {W, H, W - 2, RK_FMT_BGR888}, {W, H, W, RK_FMT_YUV420P},
               {W, H, W + 64, RK_FMT_BGR888}};
    for (auto& b : bad) {
        VIDEO_FRAME_INFO_S f = ch.frame;
        f.stVFrame.u32Width = b.w;
        f.stVFrame.u32Height = b.h;
        f.stVFrame.u32VirWidth = b.vw;
        f.stVFrame.enPixelFormat = b.fmt;
        EXPECT_EQ(RK_MPI_VENC_SendFrame(7, &f, -1), RK_ERR_VENC_ILLEGAL_PARAM) << b.w << "x" << b.h << " " << b.vw;
    }
    VIDEO_FRAME_INFO_S f = ch.frame;
    // A pointer that is no block at all must be turned down by the lookup, not followed.
    int not_a_block = 0;
    f.stVFrame.pMbBlk = &not_a_block;
    EXPECT_EQ(RK_MPI_VENC_SendFrame(7, &f, -1), RK_ERR_VENC_ILLEGAL_PARAM);

    VENC_CHN_ATTR_S a = attr_for(RK_VIDEO_ID_AVC, 800);
    a.stVencAttr.u32PicWidth = 321;
    EXPECT_NE(RK_MPI_VENC_CreateChn(8, &a), RK_SUCCESS);
    a = attr_for(RK_VIDEO_ID_AVC, 800);
    a.stVencAttr.enPixelFormat = RK_FMT_YUV420P;
    EXPECT_NE(RK_MPI_VENC_CreateChn(8, &a), RK_SUCCESS);
    a = attr_for(RK_VIDEO_ID_AVC, 800);
    EXPECT_EQ(RK_MPI_VENC_CreateChn(7, &a), RK_ERR_VENC_EXIST);
    // The virtual width moves along so that the attributes are valid in themselves; the refusal
    // then comes from the comparison with the live channel.
    a.stVencAttr.u32PicWidth = a.stVencAttr.u32VirWidth = 640;
    EXPECT_EQ(RK_MPI_VENC_SetChnAttr(7, &a), RK_ERR_VENC_NOT_PERM);  // only the rate may change
    // Pins the size of the attribute record, so an accidental layout change in the header shows up
    // here.
    EXPECT_EQ(sizeof(VENC_CHN_ATTR_S), 136u);
}

// A lower bitrate set from another thread shows in the next frames' sizes.
TEST(Venc, BitrateChangeFromAnotherThreadAppliesAtTheNextFrame)
{
    for (RK_CODEC_ID_E codec : {RK_VIDEO_ID_AVC, RK_VIDEO_ID_HEVC}) {
        Channel ch(10, codec, 8000);
        size_t high = 0;
        for (int i = 0; i < 10; i++)
            high += ch.encode(i).size();
        // Reads the attributes back and alters just the bitrate, since any other difference in the
        // encoder record is refused. Joining before the next encode makes sure the change is
        // pending when that picture arrives.
        std::thread t([] {
            VENC_CHN_ATTR_S a{};
            ASSERT_EQ(RK_MPI_VENC_GetChnAttr(10, &a), RK_SUCCESS);
            a.stRcAttr.stH264Cbr.u32BitRate = 200;
            ASSERT_EQ(RK_MPI_VENC_SetChnAttr(10, &a), RK_SUCCESS);
        });
        t.join();
        for (int i = 10; i < 15; i++)
            ch.encode(i);  // the rate control settles
        size_t low = 0;
        for (int i = 15; i < 25; i++)
            low += ch.encode(i).size();
        // At 30 fps, 8000 kbps is about 33 KB a picture and 200 kbps about 830 bytes, so a factor
        // of three leaves a wide margin.
        EXPECT_LT(low * 3, high) << "codec " << codec << " high " << high << " low " << low;
    }
}

// The board's encoder in CBR mode: every second carries the channel's bits, and a new
// rate holds from about a second after it was set, down and up.
TEST(Venc, ConstantBitrateFollowsEachChange)
{
    for (RK_CODEC_ID_E codec : {RK_VIDEO_ID_AVC, RK_VIDEO_ID_HEVC}) {
        Channel ch(11, codec, 2000);
        int n = 0;
        // Thirty pictures cover one second of capture time, so their bits are the rate: 250000
        // bytes give 2000 kbps. n runs on across calls to keep the timestamps rising.
        auto second_kbps = [&] {
            size_t bytes = 0;
            for (int i = 0; i < 30; i++)
                bytes += ch.encode(n++).size();
            return bytes * 8 / 1000.0;
        };
        // The first entry equals the starting rate and checks the steady state; the others step
        // down, up and down again. Within 10 % means 1080 to 1320 for 1200 kbps.
        for (RK_U32 kbps : {2000u, 1200u, 6000u, 2000u}) {
            VENC_CHN_ATTR_S a{};
            ASSERT_EQ(RK_MPI_VENC_GetChnAttr(11, &a), RK_SUCCESS);
            a.stRcAttr.stH264Cbr.u32BitRate = kbps;
            ASSERT_EQ(RK_MPI_VENC_SetChnAttr(11, &a), RK_SUCCESS);
            second_kbps();  // the rate control settles
            for (int s = 0; s < 2; s++) {
                double got = second_kbps();
                EXPECT_NEAR(got, kbps, kbps * 0.1) << "codec " << codec << " second " << s;
            }
        }
    }
}

}  // namespace
