/*
 * Tests the value types behind the settings, together with the CRC-8 helper and the exception
 * classes, without files or threads. The conversions come in two manners: fromJson and
 * strToCrsfMode throw std::invalid_argument for what they do not know, while strToCodecType and
 * resolutionFromPreset answer with a fallback. The tables below fix which input gets which
 * treatment.
 */
#include "vantor/settings.h"

#include <gtest/gtest.h>

#include "vantor/crc8.h"
#include "vantor/exceptions.h"

using nlohmann::json;
using vantor::CameraSettings;
using vantor::CrsfSettings;

TEST(CameraSettings, JsonRoundTrip) {
    CameraSettings s;
    s.codec = CameraSettings::H265;
    s.bitrate = 3500;
    s.resolutionPreset = "1920x1080";
    json j = s.asJson();
    EXPECT_EQ(j, json::parse(R"({"codec":"h265","bitrate":3500,"resolutionPreset":"1920x1080"})"));
    EXPECT_EQ(CameraSettings::fromJson(j).asJson(), j);
}

TEST(CameraSettings, FromJsonRefusesWrongTypesAndValues) {
    // One fault for each text: no object, a wrong type, an unknown codec, a number that is
    // negative, zero, fractional or 2^32, and a preset lacking a side or having three.
    const char* bad[] = {R"([])",
                         R"({"codec":264})",
                         R"({"codec":"vp9"})",
                         R"({"bitrate":"2000"})",
                         R"({"bitrate":-1})",
                         R"({"bitrate":0})",
                         R"({"bitrate":2000.5})",
                         R"({"bitrate":4294967296})",
                         R"({"resolutionPreset":1280})",
                         R"({"resolutionPreset":"1280x"})",
                         R"({"resolutionPreset":"x720"})",
                         R"({"resolutionPreset":"1280x720x1"})"};
    for (const char* text : bad) EXPECT_THROW(CameraSettings::fromJson(json::parse(text)), std::invalid_argument) << text;
    CameraSettings base;
    base.bitrate = 777;
    // Keys absent from the JSON come from base: the codec changes and the bitrate stays 777.
    // Capital letters in the codec name are accepted.
    auto merged = CameraSettings::fromJson(json::parse(R"({"codec":"H265"})"), base);
    EXPECT_EQ(merged.codec, CameraSettings::H265);
    EXPECT_EQ(merged.bitrate, 777u);
}

TEST(CameraSettings, CodecNamesAndPresets) {
    EXPECT_EQ(CameraSettings::codecTypeToStr(CameraSettings::H264), "h264");
    EXPECT_EQ(CameraSettings::codecTypeToStr(CameraSettings::H265), "h265");
    // The lenient conversion: empty text gives H265 here, although a new camera object starts with
    // H264 in the settings tests.
    const std::pair<const char*, CameraSettings::CodecType> codecs[] = {
        {"h264", CameraSettings::H264}, {"H264", CameraSettings::H264}, {"h265", CameraSettings::H265},
        {"hevc", CameraSettings::H265}, {"", CameraSettings::H265}};
    for (const auto& [text, codec] : codecs) EXPECT_EQ(CameraSettings::strToCodecType(text), codec) << text;

    // What is not two plain positive numbers around an "x" gives 1280x720. That covers zero, a
    // minus sign, spaces and a width as large as 99999999, so callers get a usable size even from
    // bad text.
    const std::pair<const char*, std::pair<int, int>> presets[] = {
        {"1280x720", {1280, 720}}, {"1920x1080", {1920, 1080}}, {"640x480", {640, 480}},
        {"", {1280, 720}},         {"0x0", {1280, 720}},        {"axb", {1280, 720}},
        {"-640x480", {1280, 720}}, {"640 x 480", {1280, 720}},  {"99999999x1", {1280, 720}}};
    for (const auto& [text, size] : presets) EXPECT_EQ(CameraSettings::resolutionFromPreset(text), size) << text;
}

TEST(CrsfSettings, ModesTextsAndDeviceAddresses) {
    struct Case {
        CrsfSettings::CrsfMode mode;
        const char* text;
        uint8_t address;
    };
    // Each row is checked in both text directions and against its one-byte device address, so the
    // three stay in step.
    const Case cases[] = {{CrsfSettings::FlightController, "fc", 0xC8},
                          {CrsfSettings::Receiver, "rx", 0xEC},
                          {CrsfSettings::Transmitter, "tx", 0xEE}};
    for (const auto& c : cases) {
        EXPECT_EQ(CrsfSettings::crsfModeToStr(c.mode), c.text);
        EXPECT_EQ(CrsfSettings::strToCrsfMode(c.text), c.mode);
        EXPECT_EQ(CrsfSettings::crsfModeToDeviceAddr(c.mode), c.address);
    }
    // Only the exact short texts count; "fcx" shows that a matching beginning is not enough.
    for (const char* unknown : {"", "xx", "fcx", "flight"})
        EXPECT_THROW(CrsfSettings::strToCrsfMode(unknown), std::invalid_argument) << unknown;
}

// Published check values of the CRC-8 catalogue (input "123456789").
TEST(GenericCrc8, CheckValues) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const std::pair<uint8_t, uint8_t> cases[] = {{0xD5, 0xBC} /* DVB-S2 */, {0x07, 0xF4} /* SMBUS */,
                                                 {0x1D, 0x37} /* GSM-A */};
    for (const auto& [poly, value] : cases) {
        // The polynomial is fixed at construction, so each one needs an object of its own.
        vantor::GENERIC_CRC8 crc(poly);
        EXPECT_EQ(crc.calc(check, sizeof check), value) << int(poly);
        // No input leaves the start value 0. Coming after a full calculation, it also shows that
        // calc carries nothing over from the call before.
        EXPECT_EQ(crc.calc(check, 0), 0);
    }
}

TEST(Exceptions, TextsAndCodes) {
    vantor::http_error e(401);
    EXPECT_STREQ(e.what(), "HTTP error 401");
    EXPECT_EQ(e.code(), 401);
    EXPECT_STREQ(vantor::update_error("Hashsum not ok (md5sum)").what(), "Hashsum not ok (md5sum)");
    // Binding to the base class compiles only if modem_error derives publicly from std::exception,
    // and the const reference keeps the temporary alive for the next line.
    const std::exception& base = vantor::modem_error("Empty IMEI");
    EXPECT_STREQ(base.what(), "Empty IMEI");
}
