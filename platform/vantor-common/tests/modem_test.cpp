// QMIDeviceCtl against a fake qmicli: a script that records its arguments one a line
// and answers with the text and exit status the test lays out.
#include "vantor/modem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "test_support.h"
#include "vantor/exceptions.h"
#include "vantor/globals.h"

using namespace vantor;
using namespace vantor::test;

namespace {

class FakeQmicli : public ::testing::Test {
protected:
    void SetUp() override {
        // The script appends its arguments to "args", prints "answer" if that file exists, and
        // exits with the number in "status", or 0 if there is none. Quoting "$@" and "$a" keeps an
        // argument with spaces on one line, which the device-name test relies on.
        writeFile(tool, "#!/bin/sh\n"
                        "dir='" + tmp.path() + "'\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$dir/args\"; done\n"
                        "[ -f \"$dir/answer\" ] && cat \"$dir/answer\"\n"
                        "exit \"$(cat \"$dir/status\" 2>/dev/null || echo 0)\"\n");
        // Without the execute bit the script could not be started by its path.
        chmod(tool.c_str(), 0755);
    }
    // Overwrites both files, so a later call in the same test fully replaces the earlier reply.
    void answer(const std::string& text, int status = 0) {
        writeFile(tmp / "answer", text);
        writeFile(tmp / "status", std::to_string(status));
    }
    // The record grows over several runs of the tool; a test that looks at one call at a time has
    // to delete the file in between.
    std::string args() { return readFile(tmp / "args"); }

    // Has to stay above tool: members are initialised in the order of their declaration, and tool
    // is built from tmp.
    TempDir tmp;
    const std::string tool = tmp / "qmicli";
};

// One slot for each card state under test. Only the first has an application, so the parser must
// not carry its 'ready' over to the slots after it.
const char kCardStatus[] =
    "[/dev/cdc-wdm0] Successfully got card status\n"
    "Provisioning applications:\n"
    "\tPrimary GW:   slot '1', application '1'\n"
    "Slot [1]:\n"
    "\tCard state: 'present'\n"
    "\tUPIN state: 'not-initialized'\n"
    "\tApplication [1]:\n"
    "\t\tApplication type:  'usim (2)'\n"
    "\t\tApplication state: 'ready'\n"
    "Slot [2]:\n"
    "\tCard state: 'error'\n"
    "\tError: 'no-atr-received'\n"
    "Slot [3]:\n"
    "\tCard state: 'absent'\n";

}  // namespace

TEST_F(FakeQmicli, ReadsTheImeiWithTheDeviceAsItsOwnWord) {
    answer("[/dev/cdc-wdm0] Device IDs retrieved:\n\t ESN: '0'\n\tIMEI: '359876543210987'\n"
           "\tMEID: 'unknown'\n");
    QMIDeviceCtl modem("/dev/cdc wdm'0", tool);  // a space and a quote stay in the word
    EXPECT_EQ(modem.getIMEI(), 359876543210987u);
    EXPECT_EQ(args(), "-d\n/dev/cdc wdm'0\n--dms-get-ids\n");
}

TEST_F(FakeQmicli, NoImeiInTheAnswerGivesZero) {
    // The tool succeeds here but prints no IMEI line. That gives 0, whereas a failing tool raises
    // modem_error.
    answer("[/dev/cdc-wdm0] Device IDs retrieved:\n\t ESN: '0'\n");
    EXPECT_EQ(QMIDeviceCtl("/dev/cdc-wdm0", tool).getIMEI(), 0u);
}

TEST_F(FakeQmicli, CardStatePerSlot) {
    answer(kCardStatus);
    auto cards = QMIDeviceCtl("/dev/cdc-wdm0", tool).getCardStatus();
    ASSERT_EQ(cards.size(), 3u);
    // The states map to numbers: 'present' is 1, 'error' is 2 and 'absent' is 0. The result keeps
    // the slot order of the text.
    EXPECT_EQ(cards[0].cardState, 1);
    EXPECT_EQ(cards[0].appState, "ready");
    EXPECT_EQ(cards[1].cardState, 2);
    EXPECT_EQ(cards[1].appState, "");
    EXPECT_EQ(cards[2].cardState, 0);
    EXPECT_EQ(args(), "-d\n/dev/cdc-wdm0\n--uim-get-card-status\n");
}

TEST_F(FakeQmicli, BoolOperationsPassTheirArgumentAndReportTheStatus) {
    struct Case {
        std::function<bool(QMIDeviceCtl&)> call;
        const char* argument;
    };
    const Case cases[] = {
        {[](QMIDeviceCtl& m) { return m.setPowerState(true); }, "--dms-set-operating-mode=online"},
        {[](QMIDeviceCtl& m) { return m.setPowerState(false); }, "--dms-set-operating-mode=low-power"},
        {[](QMIDeviceCtl& m) { return m.uimPowerOffSim(2); }, "--uim-sim-power-off=2"},
        {[](QMIDeviceCtl& m) { return m.uimPowerOnSim(1); }, "--uim-sim-power-on=1"},
        {[](QMIDeviceCtl& m) { return m.stopAutoconnect(); }, "--wds-set-autoconnect-settings=disabled"},
        {[](QMIDeviceCtl& m) { return m.startAutoconnect(); }, "--wds-set-autoconnect-settings=enabled"},
    };
    QMIDeviceCtl modem("/dev/cdc-wdm0", tool);
    for (const auto& c : cases) {
        for (int status : {0, 1}) {
            SCOPED_TRACE(std::string(c.argument) + " status " + std::to_string(status));
            ::unlink((tmp / "args").c_str());
            answer("whatever\n", status);
            // Only the exit status decides the result; the printed text is not one a parser would
            // know.
            EXPECT_EQ(c.call(modem), status == 0);
            EXPECT_EQ(args(), std::string("-d\n/dev/cdc-wdm0\n") + c.argument + "\n");
        }
    }
}

TEST_F(FakeQmicli, AFailingOrMissingToolThrowsForReadings) {
    answer("error: couldn't open the QmiDevice\n", 1);
    QMIDeviceCtl failing("/dev/cdc-wdm0", tool);
    EXPECT_THROW(failing.getIMEI(), modem_error);
    EXPECT_THROW(failing.getCardStatus(), modem_error);
    // A tool that cannot be run counts as a failed one: readings throw, while the yes-or-no
    // operations return false.
    QMIDeviceCtl missing("/dev/cdc-wdm0", tmp / "no-such-tool");
    EXPECT_THROW(missing.getIMEI(), modem_error);
    EXPECT_FALSE(missing.stopAutoconnect());
}

TEST(DummyModem, ReportsTheBoardImeiAndPowersOn) {
    DummyModemCtl modem("wwan0");
    // The dummy asks no device; its IMEI is the one in the global board configuration.
    EXPECT_EQ(modem.getIMEI(), Globals::m_board_config.imei);
    EXPECT_TRUE(modem.setPowerState(true));
}
