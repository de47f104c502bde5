// Value types of the settings store.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vantor {

struct TurnServerInfo {
    std::string url;
    std::string password;
    std::string username;
};

struct CameraSettings {
    enum CodecType : int { H264 = 0, H265 = 1 };

    CodecType codec = H264;
    uint32_t bitrate = 2000;  // kbit/s
    std::string resolutionPreset = "1280x720";

    nlohmann::json asJson() const;
    // Takes the known keys of an object over `base` (the defaults without one); throws
    // std::invalid_argument on a wrong type or value.
    static CameraSettings fromJson(const nlohmann::json& j);
    static CameraSettings fromJson(const nlohmann::json& j, const CameraSettings& base);

    static std::string codecTypeToStr(CodecType codec);
    // "h264" (any case) gives H264; every other text H265.
    static CodecType strToCodecType(const std::string& text);
    // "WIDTHxHEIGHT"; a text that is not one gives 1280 x 720.
    static std::pair<int, int> resolutionFromPreset(const std::string& preset);
};

// The Wi-Fi settings are kept as the object the setup client gave.
struct WifiSettings {
    nlohmann::json value = nlohmann::json::object();
    nlohmann::json asJson() const { return value; }
};

struct CrsfSettings {
    // Who the CRSF frames are addressed to on the RC serial link.
    enum CrsfMode : int { FlightController = 0, Receiver = 1, Transmitter = 2 };

    static uint8_t crsfModeToDeviceAddr(CrsfMode mode);
    static std::string crsfModeToStr(CrsfMode mode);
    // Throws std::invalid_argument for a text that names no mode.
    static CrsfMode strToCrsfMode(const std::string& text);
};

}  // namespace vantor
