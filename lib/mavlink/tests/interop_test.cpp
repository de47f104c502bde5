// Interoperability with npm node-mavlink, run as an outside program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "frames.h"

namespace {

const std::string kPeer = std::string(VANTOR_SOURCE_DIR) + "/tests/kit/mavlink_peer.js";

// Quotes a string as one shell argument. A quote inside closes the string, adds an escaped quote
// and reopens it: it's becomes 'it'\''s'.
std::string shell_word(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Each test exchanges frames with the peer through file_: one side writes it, the other reads it.
// A missing node or package fails the test in SetUp before its body runs; it is not skipped.
class NodeMavlink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system("command -v node >/dev/null 2>&1"), 0)
            << "node is not on PATH (scripts/install-deps)";
        ASSERT_EQ(
            access(
                (std::string(VANTOR_SOURCE_DIR) + "/tests/kit/node_modules/node-mavlink").c_str(),
                R_OK),
            0)
            << "node-mavlink is not installed in tests/kit (scripts/install-deps)";
        // The process id keeps test processes running at the same time from sharing a file.
        file_ = ::testing::TempDir() + "mavlink_interop_" + std::to_string(getpid()) + ".bin";
    }
    void TearDown() override { std::remove(file_.c_str()); }

    // Runs the peer; returns its standard output, fails the test on a non-zero exit.
    std::string peer(const std::string& mode) {
        // mode goes to the shell unquoted, so it must stay a plain word such as parse or write.
        const std::string cmd = "node " + shell_word(kPeer) + " " + mode + " " + shell_word(file_);
        FILE* p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        // EXPECT_NE records the failure but does not leave the function, so the null stream needs
        // its own return.
        if (!p) return {};
        std::string out;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
        // Called after the output has been read to its end; waiting first could block for good if
        // the peer filled the pipe.
        EXPECT_EQ(pclose(p), 0) << cmd;
        return out;
    }

    std::string file_;
};

TEST_F(NodeMavlink, AcceptsWhatWePack) {
    std::vector<mavlink_message_t> msgs(7);
    mavlink_msg_heartbeat_pack(1, 191, &msgs[0], MAV_TYPE_ONBOARD_CONTROLLER, MAV_AUTOPILOT_INVALID,
                               0, 0, MAV_STATE_ACTIVE);
    mavlink_msg_param_value_pack(1, 191, &msgs[1], "ZEL_DOMAIN", 0.0f, MAV_PARAM_TYPE_UINT8, 0, 1);
    mavlink_msg_statustext_pack(1, 191, &msgs[2], MAV_SEVERITY_INFO,
                                "TOR-VANE ZEL: IMEI 860000000000001", 0, 0);
    // Channels 11 to 18 are zero and end the payload, so they are trimmed from the wire and the
    // peer has to read them back as zeros.
    mavlink_msg_rc_channels_override_pack_chan(255, 190, MAVLINK_COMM_1, &msgs[3], 1, 1, 1100, 1200,
                                               1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000, 0, 0,
                                               0, 0, 0, 0, 0, 0);
    mavlink_msg_auth_pack(1, 191, &msgs[4], 860000000000001ull, 0x00010604);
    mavlink_msg_bind_pack(1, 191, &msgs[5], 1700000000123ull);
    mavlink_msg_timestamp_pack(1, 191, &msgs[6], 1700000000456ull, 2);
    {
        // The inner block closes the stream, so the data has reached the file before the peer
        // opens it.
        std::ofstream out(file_, std::ios::binary);
        for (const auto& m : msgs) {
            const Bytes b = serialise(m);
            out.write(reinterpret_cast<const char*>(b.data()),
                      static_cast<std::streamsize>(b.size()));
        }
    }

    std::istringstream lines(peer("parse"));
    std::vector<nlohmann::json> got;
    for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
    // The peer prints one JSON object per line: one for each message, then a summary, so seven
    // messages give eight lines.
    ASSERT_EQ(got.size(), msgs.size() + 1);
    EXPECT_EQ(got.back()["summary"]["valid"], 7);
    EXPECT_EQ(got.back()["summary"]["invalid"], 0);

    for (size_t i = 0; i < msgs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]["magic"], MAVLINK_STX);
        EXPECT_EQ(got[i]["msgid"], msgs[i].msgid);
        EXPECT_EQ(got[i]["seq"], msgs[i].seq);
        EXPECT_EQ(got[i]["sysid"], msgs[i].sysid);
        EXPECT_EQ(got[i]["compid"], msgs[i].compid);
        EXPECT_EQ(got[i]["len"], msgs[i].len);
        EXPECT_EQ(got[i]["known"], true);
    }
    const auto& hb = got[0]["fields"];
    // Literal numbers, so a wrong value behind one of our constants is caught instead of being
    // compared with itself.
    EXPECT_EQ(hb["type"], 18);
    EXPECT_EQ(hb["autopilot"], 8);
    EXPECT_EQ(hb["system_status"], 4);
    // Not an argument of the pack call; the packer fills it in.
    EXPECT_EQ(hb["mavlink_version"], 3);
    const auto& pv = got[1]["fields"];
    EXPECT_EQ(pv["param_id"], "ZEL_DOMAIN");
    EXPECT_EQ(pv["param_index"], 1);
    EXPECT_EQ(pv["param_type"], 1);
    EXPECT_EQ(pv["param_count"], 0);
    EXPECT_EQ(pv["param_value"], 0.0);
    EXPECT_EQ(got[2]["fields"]["text"], "TOR-VANE ZEL: IMEI 860000000000001");
    EXPECT_EQ(got[2]["fields"]["severity"], 6);
    const auto& rc = got[3]["fields"];
    EXPECT_EQ(rc["target_system"], 1);
    EXPECT_EQ(rc["target_component"], 1);
    // Channel 1 gives 1100 and channel 10 gives 2000; from 11 on, 0 is expected.
    for (int ch = 1; ch <= 18; ++ch)
        EXPECT_EQ(rc["chan" + std::to_string(ch) + "_raw"], ch <= 10 ? 1000 + 100 * ch : 0) << ch;
    // The peer reports these fields as decimal text, so they are compared as strings; 0x00010604
    // is 67076.
    EXPECT_EQ(got[4]["fields"]["imei"], "860000000000001");
    EXPECT_EQ(got[4]["fields"]["firmware"], "67076");
    EXPECT_EQ(got[5]["fields"]["time_ms"], "1700000000123");
    EXPECT_EQ(got[6]["fields"]["time_ms"], "1700000000456");
    EXPECT_EQ(got[6]["fields"]["kind"], 2);
}

TEST_F(NodeMavlink, WeFrameWhatItWritesAndRelayItUnchanged) {
    // The output is not needed here; a non-zero exit is already recorded as a failure inside peer.
    peer("write");
    std::ifstream in(file_, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(written.empty());

    Framer f;
    const auto got = f.feed(written);
    ASSERT_EQ(got.size(), 7u);
    Bytes relayed;
    for (const auto& d : got) {
        SCOPED_TRACE(d.msg.msgid);
        EXPECT_EQ(d.result, MAVLINK_FRAMING_OK);
        EXPECT_EQ(mavlink_msg_check_checksum(&d.msg), MAVLINK_CHECKSUM_VERIFIED);
        relayed = relayed + serialise(d.msg);
    }
    // Compares the whole file, so it also shows that the seven frames account for every byte
    // written.
    EXPECT_EQ(relayed, written);

    EXPECT_EQ(got[0].msg.msgid, MAVLINK_MSG_ID_HEARTBEAT);
    EXPECT_EQ(mavlink_msg_heartbeat_get_base_mode(&got[0].msg), 81);
    EXPECT_EQ(mavlink_msg_heartbeat_get_custom_mode(&got[0].msg), 4u);

    EXPECT_EQ(got[1].msg.msgid, MAVLINK_MSG_ID_PARAM_REQUEST_READ);
    mavlink_param_request_read_t read;
    mavlink_msg_param_request_read_decode(&got[1].msg, &read);
    // The index is signed; -1 asks for the parameter by name.
    EXPECT_EQ(read.param_index, -1);
    EXPECT_EQ(read.target_component, 191);
    // A name of the full 16 characters has no terminator, so the length is bounded by the field.
    EXPECT_EQ(std::string(read.param_id, strnlen(read.param_id, 16)), "ZEL_DOMAIN");

    EXPECT_EQ(got[2].msg.msgid, MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE);
    mavlink_rc_channels_override_t rc;
    mavlink_msg_rc_channels_override_decode(&got[2].msg, &rc);
    EXPECT_EQ(rc.chan1_raw, 1001);
    EXPECT_EQ(rc.chan10_raw, 1010);
    EXPECT_EQ(rc.chan11_raw, 0);

    // The run mixes versions: this frame is MAVLink 1 and the last one is signed, so the relay
    // comparison covers both layouts.
    EXPECT_EQ(got[3].msg.magic, MAVLINK_STX_MAVLINK1);
    EXPECT_EQ(got[4].msg.msgid, MAVLINK_MSG_ID_AUTH_RESULT);
    EXPECT_EQ(mavlink_msg_auth_result_get_result(&got[4].msg), 2);
    EXPECT_EQ(mavlink_msg_timestamp_get_time_ms(&got[5].msg), 1700000000123ull);
    EXPECT_EQ(got[6].msg.incompat_flags, MAVLINK_IFLAG_SIGNED);
}

}  // namespace
