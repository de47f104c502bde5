/*
 * Tests the keeper's passes without a network or a modem. FakeOps answers the probes from two
 * flags, fails the step named in failStep and records each call; RecordingLogger turns log lines
 * and flushes into strings. The fixture installs the logger, and its pass() builds a keeper over
 * the shared fake and runs one pass. The tests then compare the recorded calls and lines with the
 * expected sequences, so a changed order of steps fails them as well as a missing step.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ConnectionKeeper.h"
#include "logger.h"
#include "vantor/exceptions.h"

namespace {

// Records every finished log line.
struct RecordingLogger : vantor::LoggerI {
    // Not owned: it points at the fixture's vector, which must outlive the logging.
    std::vector<std::string>* lines;
    explicit RecordingLogger(std::vector<std::string>* l) : lines(l) {}
    void log(vantor::level lvl, const char* text) override {
        // The level is stored as its number, so the expected lines start with 3 for warn, 4 for
        // error and 5 for critical.
        lines->push_back(std::to_string(static_cast<int>(lvl)) + " " + text);
    }
    void set_level(vantor::level) override {}
    // Recorded among the lines, which lets the tests check that the flush comes last.
    void flush() override { lines->push_back("flush"); }
    void enable_backtrace(unsigned) override {}
    void dump_backtrace() override {}
};

struct FakeOps : NetworkOps {
    bool addressesUp = true, namesUp = true;
    std::string failStep;  // "down", "raw", "up", "modem"
    std::vector<std::string> calls;

    int isConnected(const std::vector<std::string>& hosts, const std::string&) override {
        bool addresses = hosts.front() == "8.8.8.8";
        calls.push_back(addresses ? "probe addresses" : "probe names");
        return addresses ? addressesUp : namesUp;
    }
    int acquireDhcpLease(const std::string& iface) override {
        calls.push_back("dhcp " + iface);
        return 0;
    }
    int setLinkState(const std::string& iface, int up) override {
        // Recorded before the result is chosen, so a failing step also shows up in calls.
        calls.push_back("link " + iface + (up ? " up" : " down"));
        // Only the matching direction fails: with failStep "up", the down call returns 0 and the
        // up call -1.
        return failStep == (up ? "up" : "down") ? -1 : 0;
    }
    int setRawIp(const std::string& iface) override {
        calls.push_back("raw_ip " + iface);
        return failStep == "raw" ? -1 : 0;
    }
    void resetModem(const std::string& device) override {
        calls.push_back("modem " + device);
        if (failStep == "modem") throw vantor::modem_error("Failed to modem stop autoconnection");
    }
};

struct KeeperTest : ::testing::Test {
    std::vector<std::string> lines;
    FakeOps ops;
    void SetUp() override { vantor::Logger::install(new RecordingLogger(&lines)); }
    // Takes the recorder out of use while the vector it points at still exists.
    void TearDown() override { vantor::Logger::install(nullptr); }
    // Each call builds a new keeper, but calls and lines add up in the fixture until a test clears
    // them.
    void pass(int modemType = 0) {
        ConnectionKeeper keeper(ops, "wwan0", "/dev/cdc-wdm0",
                                {"8.8.8.8", "1.1.1.1", "8.8.4.4", "1.0.0.1"},
                                {"google.com", "cloudflare.com"}, modemType);
        keeper.pass();
    }
};

TEST_F(KeeperTest, AllReachableLogsNothingButFlushes) {
    pass();
    EXPECT_EQ(lines, std::vector<std::string>{"flush"});
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"probe addresses", "probe names"}));
}

TEST_F(KeeperTest, NamesFailingOnlyRenewsTheLease) {
    ops.namesUp = false;
    pass();
    // Renewing for failed names is silent: no warning is logged, unlike the loss of the addresses.
    EXPECT_EQ(lines, std::vector<std::string>{"flush"});
    EXPECT_EQ(ops.calls.back(), "dhcp wwan0");
}

TEST_F(KeeperTest, AddressesLostResetsInOrderThenRenews) {
    ops.addressesUp = false;
    pass();
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"probe addresses", "link wwan0 down",
                                                   "raw_ip wwan0", "link wwan0 up",
                                                   "modem /dev/cdc-wdm0", "dhcp wwan0"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"3 Connection lost, reconnecting...", "flush"}));
}

TEST_F(KeeperTest, AFailingStepSkipsTheRestAndTheRenewal) {
    using Calls = std::vector<std::string>;
    // The "raw" and "up" cases expect the same calls, since the restore after a raw_ip failure
    // looks like the normal third step; only the logged text tells them apart.
    struct Case {
        const char* step;
        const char* text;
        Calls calls;  // after the address probe
    } cases[] = {
        {"down", "Failed to bring down interface", {"link wwan0 down"}},
        // The link it took down is brought back up before the failure is reported.
        {"raw", "Failed to set raw_ip", {"link wwan0 down", "raw_ip wwan0", "link wwan0 up"}},
        {"up", "Failed to bring up interface", {"link wwan0 down", "raw_ip wwan0", "link wwan0 up"}},
        {"modem",
         "Failed to modem stop autoconnection",
         {"link wwan0 down", "raw_ip wwan0", "link wwan0 up", "modem /dev/cdc-wdm0"}},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, so the records of the previous case are dropped first.
        lines.clear();
        ops.calls.clear();
        ops.addressesUp = false;
        ops.failStep = c.step;
        pass();
        EXPECT_EQ(lines, (std::vector<std::string>{"3 Connection lost, reconnecting...",
                                                   std::string("5 ") + c.text,
                                                   "4 Skipped dhcp resolve. Not connected...",
                                                   "flush"}))
            << c.step;
        // Every case begins with the address probe; the name probe never runs, because the
        // addresses are down.
        Calls expected{"probe addresses"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(ops.calls, expected) << c.step;
    }
}

TEST_F(KeeperTest, ModemKind254OnlyRenews) {
    ops.addressesUp = false;
    pass(254);
    // No link or raw_ip call may appear here, not just no modem call.
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"probe addresses", "dhcp wwan0"}));
}

TEST_F(KeeperTest, PercentInAnErrorIsLoggedLiterally) {
    struct PercentOps : FakeOps {
        // Used as a format, this text would make the logger look for arguments that were not
        // passed.
        void resetModem(const std::string&) override { throw std::runtime_error("50% %s %n"); }
    } percent;
    percent.addressesUp = false;
    ConnectionKeeper keeper(percent, "wwan0", "/dev/x", {"8.8.8.8"}, {"google.com"}, 0);
    keeper.pass();
    // Ends the test when there are too few lines, so that lines[1] below is not read past the end.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "5 50% %s %n");
}

}  // namespace
