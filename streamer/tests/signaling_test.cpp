/*
 * Checks the signalling address, the bitrate record, the parsing of viewers' bitrate reports and
 * the client registry by calling them directly, with no signalling server. The first and third use
 * tables of cases and print the failing input, so a new case is one more row. The registry test
 * builds real peer connections but never connects them.
 */
#include <gtest/gtest.h>

#include "Streamer.h"

namespace {

// Path and query of the configured URL are dropped, and a missing port becomes 80 for ws and 443
// for wss. Encoding works on bytes: é is two bytes in UTF-8 and gives %C3%A9.
TEST(SignalingAddress, UsesSchemeHostAndPortAndEncodesTheToken) {
    struct Case {
        const char* url;
        const char* token;
        const char* address;
    } cases[] = {
        {"wss://signal.example:8443", "abc", "wss://signal.example:8443/connect?token=abc"},
        {"wss://signal.example:8443/some/path?x=1", "abc",
         "wss://signal.example:8443/connect?token=abc"},
        {"ws://10.0.0.1", "a b&c=d/é", "ws://10.0.0.1:80/connect?token=a%20b%26c%3Dd%2F%C3%A9"},
        {"wss://h", "", "wss://h:443/connect?token="},
    };
    for (const auto& c : cases) EXPECT_EQ(signalingAddress(c.url, c.token), c.address) << c.url;
    EXPECT_THROW(signalingAddress("not a url", "t"), std::invalid_argument);
}

// 0x01020304 is stored lowest byte first as 4, 3, 2, 1, and -2 in two's complement is 0xFFFFFFFE,
// so its first byte is 0xFE.
TEST(BitrateRecord, IsTwoLittleEndianWords) {
    vantor::AdaptiveBitrateController::BitrateInfo info(
        vantor::AdaptiveBitrateController::BitrateInfoData{0x01020304, -2});
    std::vector<char> record = bitrateRecord(info);
    // Compared as unsigned, since a plain char may be signed and would then hold 0xFE as -2.
    std::vector<unsigned char> bytes(record.begin(), record.end());
    EXPECT_EQ(bytes, (std::vector<unsigned char>{4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF}));
}

// Both fields must be present and be numbers within range: fractions and extra fields pass, while
// a number in quotes, or 1e12, which exceeds 32 bits, is refused.
TEST(BitrateReport, AcceptsNumbersAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {R"({"available": 1500, "incoming": 1200})", true},
        {R"({"available": 1500.7, "incoming": 1200, "extra": "x"})", true},
        {R"({"available": 0, "incoming": 0})", true},  // taken, raised to the floor
        {R"({"available": 1500})", false},
        {R"([1500, 1200])", false},
        {R"(1500)", false},
        {R"({"available": "1500", "incoming": 1})", false},
        {R"({"available": 1e12, "incoming": 1})", false},
        {R"(not json)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(handleBitrateReport("viewer", c.text), c.accepted) << c.text;
}

TEST(ClientRegistry, ALateEndOfAReplacedViewerLeavesItsSuccessor) {
    ClientRegistry registry;
    auto first = std::make_shared<Client>(std::make_shared<rtc::PeerConnection>());
    auto second = std::make_shared<Client>(std::make_shared<rtc::PeerConnection>());
    registry.add("v", first);
    registry.remove("v");
    registry.add("v", second);
    // The first viewer's end arrives after its id was given to another client. The serial does not
    // match the entry now stored under "v", so the entry must stay.
    registry.remove("v", first->serial());
    EXPECT_EQ(registry.size(), 1u);
    registry.remove("v", second->serial());
    EXPECT_TRUE(registry.empty());
}

}  // namespace
