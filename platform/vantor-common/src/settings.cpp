/*
 * Converts camera and CRSF settings between typed values and their JSON or text forms.
 * CameraSettings::fromJson() copies a base, overrides the fields that are present and throws
 * std::invalid_argument at the first that does not fit, so the caller never receives a partly
 * applied result. The text parsers differ in strictness: strToCodecType() and
 * resolutionFromPreset() fall back to a value, while strToCrsfMode() throws.
 */
#include "vantor/settings.h"

#include "json_util.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vantor {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "WIDTHxHEIGHT" with two positive decimal numbers and nothing else.
bool parsePreset(const std::string& preset, int& width, int& height) {
    auto number = [](const std::string& text, int& out) {
        // Five digits at most keep std::stoi within int. "1280x720" gives 1280 and 720;
        // "1280x720x2" fails because its second part, "720x2", contains a letter.
        if (text.empty() || text.size() > 5) return false;
        for (char c : text)
            if (c < '0' || c > '9') return false;
        out = std::stoi(text);
        return out > 0;
    };
    auto x = preset.find('x');
    if (x == std::string::npos) return false;
    return number(preset.substr(0, x), width) && number(preset.substr(x + 1), height);
}

}  // namespace

nlohmann::json CameraSettings::asJson() const {
    return {{"codec", codecTypeToStr(codec)}, {"bitrate", bitrate}, {"resolutionPreset", resolutionPreset}};
}

CameraSettings CameraSettings::fromJson(const nlohmann::json& j) { return fromJson(j, CameraSettings{}); }

// Keys other than the three read here are ignored. A null codec or resolutionPreset is refused,
// not treated as absent.
CameraSettings CameraSettings::fromJson(const nlohmann::json& j, const CameraSettings& base) {
    if (!j.is_object()) throw std::invalid_argument("camera settings: not an object");
    CameraSettings out = base;
    if (auto it = j.find("codec"); it != j.end()) {
        if (!it->is_string()) throw std::invalid_argument("camera settings: codec is not a text");
        std::string name = lower(it->get<std::string>());
        // Checked before the conversion, because strToCodecType() turns every text but "h264" into
        // H265.
        if (name != "h264" && name != "h265")
            throw std::invalid_argument("camera settings: unknown codec");
        out.codec = strToCodecType(name);
    }
    if (auto it = j.find("bitrate"); it != j.end()) {
        uint32_t bitrate = 0;
        if (!detail::toUint32(*it, bitrate) || bitrate == 0)
            throw std::invalid_argument("camera settings: bitrate is not a positive whole number");
        out.bitrate = bitrate;
    }
    if (auto it = j.find("resolutionPreset"); it != j.end()) {
        int width = 0, height = 0;
        if (!it->is_string() || !parsePreset(it->get<std::string>(), width, height))
            throw std::invalid_argument("camera settings: resolutionPreset is not WIDTHxHEIGHT");
        out.resolutionPreset = it->get<std::string>();
    }
    return out;
}

std::string CameraSettings::codecTypeToStr(CodecType codec) { return codec == H264 ? "h264" : "h265"; }

CameraSettings::CodecType CameraSettings::strToCodecType(const std::string& text) {
    return lower(text) == "h264" ? H264 : H265;
}

std::pair<int, int> CameraSettings::resolutionFromPreset(const std::string& preset) {
    int width = 0, height = 0;
    // The parse may have set width before failing, as with "640x", so the fallback is a fixed pair
    // and not the two variables.
    if (!parsePreset(preset, width, height)) return {1280, 720};
    return {width, height};
}

// Device addresses of the CRSF protocol.
uint8_t CrsfSettings::crsfModeToDeviceAddr(CrsfMode mode) {
    switch (mode) {
        case Receiver: return 0xEC;
        case Transmitter: return 0xEE;
        case FlightController:
        default: return 0xC8;
    }
}

// These texts are what the settings store keeps, so strToCrsfMode() must go on accepting each of
// them.
std::string CrsfSettings::crsfModeToStr(CrsfMode mode) {
    switch (mode) {
        case Receiver: return "rx";
        case Transmitter: return "tx";
        case FlightController:
        default: return "fc";
    }
}

CrsfSettings::CrsfMode CrsfSettings::strToCrsfMode(const std::string& text) {
    std::string name = lower(text);
    if (name == "fc") return FlightController;
    if (name == "rx") return Receiver;
    if (name == "tx") return Transmitter;
    throw std::invalid_argument("unknown CRSF mode");
}

}  // namespace vantor
