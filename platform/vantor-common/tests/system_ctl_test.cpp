/*
 * Drives the service control through small scripts instead of the board's real ones. The fixture
 * fills a temporary folder with a script for each service in the board's table and points
 * SystemCtl there; the scripts append to one "calls" file. Tests then compare returned statuses
 * with the scripts' own and read the log to see what ran and in which order.
 */
#include "vantor/system_ctl.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "vantor/globals.h"

using vantor::SystemCtl;
using vantor::test::readFile;
using vantor::test::TempDir;
using vantor::test::writeFile;

namespace {

// Scripts for every service of the board's table that record "<name> <action>" and
// exit with the status written in "<name>.status" (0 without one).
class SystemCtlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests take begin() of this table without looking, so an empty one must stop here.
        if (vantor::Globals::m_board_config.services.empty()) GTEST_SKIP() << "the board maps no service";
        for (const auto& [bit, name] : vantor::Globals::m_board_config.services) {
            writeFile(m_dir / name,
                      "#!/bin/sh\n"
                      "echo \"$(basename \"$0\") $*\" >> '" + m_dir / "calls" + "'\n"
                      "[ -f \"$0.status\" ] && exit $(cat \"$0.status\")\n"
                      "exit 0\n",
                      0755);
        }
        SystemCtl::setScriptDirForTesting(m_dir.path());
    }
    // The folder is set through a static call and would outlive the fixture. This runs before
    // m_dir's destructor removes the scripts.
    void TearDown() override { SystemCtl::setScriptDirForTesting(""); }

    std::string name(uint32_t bit) const { return vantor::Globals::m_board_config.services.at(bit); }
    // The file appears with the first script run, so a missing file means that nothing ran.
    std::string calls() const {
        return std::filesystem::exists(m_dir / "calls") ? readFile(m_dir / "calls") : std::string();
    }
    void setStatus(uint32_t bit, int status) { writeFile(m_dir / (name(bit) + ".status"), std::to_string(status)); }

    TempDir m_dir;
};

}  // namespace

TEST_F(SystemCtlTest, RestartAndStopRunTheScriptAndGiveItsStatus) {
    uint32_t bit = vantor::Globals::m_board_config.services.begin()->first;
    EXPECT_EQ(SystemCtl::restart(bit), 0);
    setStatus(bit, 3);
    EXPECT_EQ(SystemCtl::stop(bit), 3);
    EXPECT_EQ(calls(), name(bit) + " restart\n" + name(bit) + " stop\n");
}

TEST_F(SystemCtlTest, RestartCamerasRestartsTheCameraService) {
    if (!vantor::Globals::m_board_config.services.count(SystemCtl::kCameraService)) GTEST_SKIP();
    EXPECT_EQ(SystemCtl::restartCameras(), 0);
    EXPECT_EQ(calls(), name(SystemCtl::kCameraService) + " restart\n");
}

TEST_F(SystemCtlTest, MaskActsOnEachMappedBitLowestFirst) {
    std::string expected;
    uint32_t mask = 0x80000000u;  // a bit no board maps
    for (const auto& [bit, script] : vantor::Globals::m_board_config.services) {
        mask |= bit;
        // Built in the table's own order, so the comparison below checks the order of the stops as
        // well as their number.
        expected += script + " stop\n";
    }
    // The unmapped bit is passed over when others in the mask are mapped; alone it gives -1, as
    // the last test shows.
    EXPECT_EQ(SystemCtl::stopByMask(mask), 0);
    EXPECT_EQ(calls(), expected);

    // The first failing script's status is the result; the others still run.
    auto second = std::next(vantor::Globals::m_board_config.services.begin());
    if (second == vantor::Globals::m_board_config.services.end()) return;
    setStatus(second->first, 5);
    // The scripts append, so the stops logged above would otherwise be counted with the restarts.
    std::filesystem::remove(m_dir / "calls");
    EXPECT_EQ(SystemCtl::restart(mask), 5);
    const std::string ran = calls();
    // One line per service shows that the failure of the second script held back none of those
    // after it.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'),
              static_cast<long>(vantor::Globals::m_board_config.services.size()));
}

TEST_F(SystemCtlTest, UnmappedBitOrMissingScriptGivesMinusOne) {
    vantor::test::CaptureFd err(STDERR_FILENO);
    EXPECT_EQ(SystemCtl::restart(0x80000000u), -1);
    EXPECT_EQ(SystemCtl::stop(0), -1);
    uint32_t bit = vantor::Globals::m_board_config.services.begin()->first;
    // The bit stays mapped but has no script to run, which is the other way to get -1.
    std::filesystem::remove(m_dir / name(bit));
    EXPECT_EQ(SystemCtl::restart(bit), -1);
    std::string log = err.stop();
    EXPECT_NE(log.find("0x80000000"), std::string::npos) << log;
    EXPECT_NE(log.find(name(bit)), std::string::npos) << log;
    EXPECT_EQ(calls(), "");
}
