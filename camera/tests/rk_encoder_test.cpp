/*
 * Checks the encoder wrapper in two ways: the channel attributes it computes, which need no
 * running system, and its behaviour on live channels between sysInit and sysExit. The live tests
 * follow the order the wrapper expects: create the input block and the channel, send a frame, take
 * its stream, release it. They also make calls out of that order and expect an error code instead
 * of stale data.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "RkEncoder.h"
#include "rk_mpi_venc.h"

namespace {

struct AttrCase {
    RK_CODEC_ID_E codec;
    RK_U32 profile;
    VENC_RC_MODE_E mode;
};

TEST(RkEncoderAttributes, ConstantBitrateChannelPerCodec) {
    const AttrCase cases[] = {{RK_VIDEO_ID_AVC, 77, VENC_RC_MODE_H264CBR}, {RK_VIDEO_ID_HEVC, 0, VENC_RC_MODE_H265CBR}};
    for (const auto& c : cases) {
        // Odd sizes pass here because this call only fills in the structure; creating a channel of
        // odd size is what fails.
        const VENC_CHN_ATTR_S a = RkEncoder::channelAttributes(641, 359, c.codec, 1234);
        EXPECT_EQ(a.stVencAttr.enType, c.codec);
        EXPECT_EQ(a.stVencAttr.enPixelFormat, 0x10007);
        EXPECT_EQ(a.stVencAttr.u32Profile, c.profile);
        EXPECT_EQ(a.stVencAttr.u32PicWidth, 641u);
        EXPECT_EQ(a.stVencAttr.u32PicHeight, 359u);
        EXPECT_EQ(a.stVencAttr.u32VirWidth, 641u);
        EXPECT_EQ(a.stVencAttr.u32VirHeight, 359u);
        // The product comes before the division: 3 * 641 * 359 is 690357, and halving it truncates
        // to 345178.
        EXPECT_EQ(a.stVencAttr.u32BufSize, (3u * 641u * 359u) / 2u);
        EXPECT_EQ(a.stVencAttr.u32StreamBufCnt, 2u);
        EXPECT_EQ(a.stRcAttr.enRcMode, c.mode);
        const VENC_H264_CBR_S& cbr = c.codec == RK_VIDEO_ID_AVC ? a.stRcAttr.stH264Cbr : a.stRcAttr.stH265Cbr;
        EXPECT_EQ(cbr.u32Gop, 1u);
        EXPECT_EQ(cbr.u32BitRate, 1234u);
        // OR-ing the four frame rate fields gives zero only when each of them is zero, so one
        // check covers them all.
        EXPECT_EQ(cbr.u32SrcFrameRateNum | cbr.u32SrcFrameRateDen | cbr.fr32DstFrameRateNum | cbr.fr32DstFrameRateDen, 0u);
    }
}

// Each test creates its encoders as locals, so their destructors run before TearDown shuts the
// system down.
class RkEncoderChannel : public ::testing::Test {
protected:
    static constexpr int kChannel = 3;
    static constexpr int kW = 64, kH = 48;
    void SetUp() override { ASSERT_EQ(RkEncoder::sysInit(), 0); }
    void TearDown() override { RkEncoder::sysExit(); }
};

TEST_F(RkEncoderChannel, FrameDescriptionDescribesTheInputBlock) {
    RkEncoder encoder(kChannel);
    ASSERT_TRUE(encoder.createInputBlock(kW, kH));
    ASSERT_NE(encoder.inputAddress(), nullptr);
    ASSERT_TRUE(encoder.createChannel(kW, kH, RK_VIDEO_ID_AVC, 500));
    // The timestamp needs more than 32 bits, so a narrowing anywhere on its way into u64PTS would
    // show.
    ASSERT_EQ(encoder.sendFrame(7, 123456789012345ull), RK_SUCCESS);

    const VIDEO_FRAME_S& f = encoder.frame().stVFrame;
    EXPECT_NE(f.pMbBlk, MB_INVALID_HANDLE);
    EXPECT_EQ(f.u32Width, unsigned(kW));
    EXPECT_EQ(f.u32Height, unsigned(kH));
    EXPECT_EQ(f.u32VirWidth, unsigned(kW));
    EXPECT_EQ(f.u32VirHeight, unsigned(kH));
    EXPECT_EQ(f.enPixelFormat, 0x10007);
    EXPECT_EQ(f.u32FrameFlag, 0xA0u);
    EXPECT_EQ(f.u32TimeRef, 7u);
    EXPECT_EQ(f.u64PTS, 123456789012345ull);
    EXPECT_EQ(f.enField | f.enVideoFormat | f.enCompressMode | f.u64PrivateData, 0u);
}

TEST_F(RkEncoderChannel, StreamIsTakenOnlyAfterASendAndReleasedOnlyAfterATake) {
    RkEncoder encoder(kChannel);
    ASSERT_TRUE(encoder.createInputBlock(kW, kH));
    ASSERT_TRUE(encoder.createChannel(kW, kH, RK_VIDEO_ID_HEVC, 500));
    // The block holds three bytes per pixel, 64 * 48 * 3 = 9216 in all; a larger fill would run
    // past its end.
    std::memset(encoder.inputAddress(), 0x80, kW * kH * 3);

    EXPECT_NE(encoder.getStream(), RK_SUCCESS);  // nothing sent
    EXPECT_NE(encoder.releaseStream(), RK_SUCCESS);  // nothing taken
    EXPECT_EQ(encoder.packData(), nullptr);

    ASSERT_EQ(encoder.sendFrame(0, 1000), RK_SUCCESS);
    ASSERT_EQ(encoder.getStream(), RK_SUCCESS);
    // The first stream is still held at this point, so a second take must fail rather than hand
    // out the same data again.
    EXPECT_NE(encoder.getStream(), RK_SUCCESS);  // one frame, one stream
    ASSERT_NE(encoder.packData(), nullptr);
    ASSERT_GE(encoder.packLength(), 4u);
    EXPECT_EQ(std::memcmp(encoder.packData(), "\0\0\0\1", 4), 0);  // Annex B
    EXPECT_EQ(encoder.packPts(), 1000u);
    EXPECT_EQ(encoder.releaseStream(), RK_SUCCESS);
    EXPECT_NE(encoder.releaseStream(), RK_SUCCESS);
    // Release also clears the length, so a caller cannot go on using the size of a stream it has
    // given back.
    EXPECT_EQ(encoder.packLength(), 0u);


    // Two streams fill the channel's buffers; the refused third send leaves nothing to take.
    ASSERT_EQ(encoder.sendFrame(1, 2000), RK_SUCCESS);
    ASSERT_EQ(encoder.sendFrame(2, 3000), RK_SUCCESS);
    // The limit matches the stream buffer count of 2 in the channel attributes: neither earlier
    // stream was taken, so both buffers are occupied.
    EXPECT_EQ(encoder.sendFrame(3, 4000), RK_ERR_VENC_BUF_FULL);
    EXPECT_NE(encoder.getStream(), RK_SUCCESS);
}

TEST_F(RkEncoderChannel, SetUpStepsReportFailure) {
    // Has to outlive the second attempt, since it is what keeps the channel number occupied. The
    // later cases use numbers of their own, so a clash cannot be the reason they fail.
    RkEncoder first(kChannel);
    ASSERT_TRUE(first.createChannel(kW, kH, RK_VIDEO_ID_AVC, 500));
    RkEncoder second(kChannel);
    EXPECT_FALSE(second.createChannel(kW, kH, RK_VIDEO_ID_AVC, 500));  // the channel exists
    RkEncoder odd(kChannel + 1);
    EXPECT_FALSE(odd.createChannel(65, 47, RK_VIDEO_ID_AVC, 500));  // 4:2:0 needs even sizes
    RkEncoder zero(kChannel + 2);
    EXPECT_FALSE(zero.createChannel(kW, kH, RK_VIDEO_ID_AVC, 0));
}

TEST_F(RkEncoderChannel, SetBitrateRewritesOnlyTheRate) {
    RkEncoder encoder(kChannel);
    ASSERT_TRUE(encoder.createChannel(kW, kH, RK_VIDEO_ID_HEVC, 2000));
    // Addresses the channel by number, not through the encoder object, so code that knows only the
    // number can change the rate.
    ASSERT_EQ(RkEncoder::setBitrate(kChannel, 900), 0);
    VENC_CHN_ATTR_S attr{};
    ASSERT_EQ(RK_MPI_VENC_GetChnAttr(kChannel, &attr), RK_SUCCESS);
    EXPECT_EQ(attr.stRcAttr.stH265Cbr.u32BitRate, 900u);
    // The group length set at creation must survive, which shows that the other rate settings are
    // kept when the bitrate is replaced.
    EXPECT_EQ(attr.stRcAttr.stH265Cbr.u32Gop, 1u);
    EXPECT_EQ(RkEncoder::setBitrate(kChannel + 1, 900), -1);  // no such channel
}

}  // namespace
