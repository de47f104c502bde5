/*
 * Checks how an eight-byte record in the hand-over file becomes the bitrate of an encoder channel.
 * The table test calls bitrate::next on its own, with no file or encoder. The fixture tests write
 * a record to a temporary file, pass it to bitrate::follow with a configured rate of 2000, then
 * read the result back from the channel, the caller's info and the recorded log.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "BitrateRule.h"
#include "RkEncoder.h"
#include "rk_mpi_venc.h"
#include "test_support.h"

namespace {

using vantor::test::CaptureFd;
using vantor::test::LogLines;
using vantor::test::RecordingLogger;
using vantor::test::TempDir;
using vantor::test::writeFile;

// Lays the pair out low byte first, available before incoming: 1000 is 0x3E8 and becomes E8 03 00
// 00. Shifting the unsigned copy keeps negative values well defined.
std::string record(int32_t available, int32_t incoming) {
    std::string bytes;
    for (int32_t v : {available, incoming})
        for (int i = 0; i < 4; i++) bytes.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
    return bytes;
}

// The HEVC test reads its rate through stH264Cbr too, so this relies on both codecs' rate settings
// sharing storage.
uint32_t channelBitrate(int channel) {
    VENC_CHN_ATTR_S attr{};
    EXPECT_EQ(RK_MPI_VENC_GetChnAttr(channel, &attr), RK_SUCCESS);
    return attr.stRcAttr.stH264Cbr.u32BitRate;
}

struct RuleCase {
    uint32_t configured;
    int32_t available;
    uint32_t expected;
};

// The last row needs arithmetic wider than 32 bits: nine tenths of 2147483647 is 1932735282 after
// truncation, but the product before dividing exceeds 32 bits. Read as unsigned, -5 becomes
// 4294967291, which lies above 2000 and so lowers nothing.
TEST(BitrateRule, CeilingBelowConfiguredLowersToNinetyPercentWithAFloor) {
    const RuleCase cases[] = {
        {2000, 1000, 900},                 // 90 % of the ceiling
        {2000, 1999, 1799},                // truncated toward zero
        {2000, 2000, 2000},                // an equal ceiling restores
        {2000, 5000, 2000},                // never above the configured bitrate
        {2000, 1, bitrate::kFloor},        // held at the floor, never 0
        {2000, 0, bitrate::kFloor},
        {2000, -5, 2000},                  // compared unsigned: no ceiling
        {50, 10, 50},                      // the floor never lifts above the configured
        {4294967295u, 2147483647, 1932735282},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bitrate::next(c.configured, c.available), c.expected)
            << c.configured << " with ceiling " << c.available;
}

class BitrateFollow : public ::testing::Test {
protected:
    static constexpr int kChannel = 5;
    void SetUp() override {
        vantor::Logger::install(new RecordingLogger(&log));
        ASSERT_EQ(RkEncoder::sysInit(), 0);
    }
    // Encoders are locals of the test bodies, so they are gone before sysExit runs. The logger
    // writes into log and is detached here, while that member still exists.
    void TearDown() override {
        RkEncoder::sysExit();
        vantor::Logger::install(nullptr);
    }
    void follow(vantor::AdaptiveBitrateController::BitrateInfo& info) {
        bitrate::follow(file, kChannel, 2000, info);
    }

    LogLines log;
    TempDir tmp;
    // Must stay declared after tmp, because members are initialised in declaration order and this
    // path is built from it.
    std::string file = tmp / "abr.bin";
};

TEST_F(BitrateFollow, RecordsLowerAndRestoreTheChannelsBitrate) {
    RkEncoder encoder(kChannel);
    ASSERT_TRUE(encoder.createChannel(64, 48, RK_VIDEO_ID_AVC, 2000));
    vantor::AdaptiveBitrateController::BitrateInfo info;

    // Bytes after the record are ignored.
    writeFile(file, record(1000, 750) + "tail");
    follow(info);
    EXPECT_EQ(channelBitrate(kChannel), 900u);
    EXPECT_EQ(info.data.available, 1000);
    EXPECT_EQ(info.data.incoming, 750);

    // The channel now runs at 900, so getting 2000 back shows that the rule starts from the
    // configured rate, not from the current one.
    writeFile(file, record(2000, 1800));
    follow(info);
    EXPECT_EQ(channelBitrate(kChannel), 2000u);

    writeFile(file, record(1, 1));
    follow(info);
    EXPECT_EQ(channelBitrate(kChannel), bitrate::kFloor);
}

TEST_F(BitrateFollow, ShortOrMissingFileChangesNothing) {
    RkEncoder encoder(kChannel);
    ASSERT_TRUE(encoder.createChannel(64, 48, RK_VIDEO_ID_HEVC, 2000));
    vantor::AdaptiveBitrateController::BitrateInfo info;
    // A marker found in neither record, so a partly parsed file would show up in the last check.
    info.data.available = 77;

    writeFile(file, record(1000, 750).substr(0, 7));
    follow(info);
    EXPECT_EQ(log.count("4 Insufficient data in file: expected 8 bytes, got 7 bytes"), 1);

    ::unlink(file.c_str());
    follow(info);
    EXPECT_EQ(log.count("4 Insufficient data in file: expected 8 bytes, got 0 bytes"), 1);

    EXPECT_EQ(channelBitrate(kChannel), 2000u);
    EXPECT_EQ(info.data.available, 77);
}

TEST_F(BitrateFollow, LockFailureIsLoggedNotThrown) {
    // A plain file stands where the lock's folder would be.
    writeFile(tmp / "plain", "");
    // The lock path becomes plain/abr.bin.lock, which cannot be created beneath a regular file, so
    // locking fails whatever the user's rights.
    const std::string nowhere = tmp / "plain/abr.bin";
    vantor::AdaptiveBitrateController::BitrateInfo info;
    EXPECT_NO_THROW(bitrate::follow(nowhere, kChannel, 2000, info));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("4 ", 0), 0u);
}

TEST_F(BitrateFollow, RecordBeforeTheChannelExistsOnlyPrintsTheAttributeError) {
    writeFile(file, record(1000, 750));
    vantor::AdaptiveBitrateController::BitrateInfo info;
    CaptureFd out(STDOUT_FILENO);
    follow(info);
    const std::string printed = out.stop();
    EXPECT_NE(printed.find("ERROR: RK_MPI_VENC_GetChnAttr ret="), std::string::npos) << printed;
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
