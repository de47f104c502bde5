// IMEI, version, settings, camera frame sizes and network interfaces.
#include <civetweb.h>

#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "WebServer.h"
#include "logger.h"
#include "vantor/common.h"

using nlohmann::json;
using vantor::Globals;
using vantor::level;
using vantor::Logger;

namespace {

constexpr int kMaxBodyDepth = 16;

// The status goes both to the client and back to civetweb, where a non-zero return value means
// that the request has been handled.
int refuse(mg_connection* conn, int status, const std::string& text) {
    return WebServer::jsonReply(conn, status, json{{"error", text}});
}

// A baud rate: an unsigned JSON integer that fits 32 bits.
bool readBaud(const json& value, uint32_t& out) {
    // The parser stores non-negative integers as unsigned, so 115200 passes while -1, 9600.0 and
    // "9600" fail here. 4294967296 passes this test but fails the range test below. On failure out
    // keeps its old value.
    if (!value.is_number_unsigned()) return false;
    uint64_t v = value.get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The caller must hold the settings mutex, because the values are read one after another from the
// shared store. The five keys are the same ones handle_save_settings requires.
json settingsDocument() {
    auto& p = Globals::m_parameters;
    return json{{"cameraSettings", p.cameraSettings().asJson()},
                {"wifiSettings", p.wifiSettings().asJson()},
                {"crsfBaud", p.crsfBaud()},
                {"crsfMode", vantor::CrsfSettings::crsfModeToStr(p.crsfMode())},
                {"mavBaud", p.mavBaud()}};
}

}  // namespace

int handle_imei(mg_connection* conn, void* data) {
    Logger::log(level::debug, "handle imei");
    // 20 digits of the largest 64-bit value and the terminator fit in 24 bytes. When main could
    // not read the IMEI the text is "0".
    char text[24];
    std::snprintf(text, sizeof text, "%llu",
                  static_cast<unsigned long long>(WebServer::of(data).imei()));
    return WebServer::jsonReply(conn, 200, json{{"imei", text}});
}

int handle_version(mg_connection* conn, void*) {
    Logger::log(level::debug, "handle version");
    return WebServer::jsonReply(conn, 200, json{{"version", "1.6.4"}});
}

int handle_get_settings(mg_connection* conn, void* data) {
    json document;
    {
        // The lock covers the reload and the copy into document, and it ends before the reply is
        // written, so a slow client does not block other workers.
        std::lock_guard<std::mutex> lock(WebServer::of(data).settingsMutex());
        Globals::m_parameters.init();
        document = settingsDocument();
    }
    document["error"] = "";
    return WebServer::jsonReply(conn, 200, document);
}

int handle_save_settings(mg_connection* conn, void* data) {
    auto& p = Globals::m_parameters;
    // The body is read before the store is taken: a slow client must not hold it.
    RequestBody request = WebServer::readRequestBody(conn);
    if (request.status == 400) return 400;
    if (request.body.empty()) return refuse(conn, 400, "empty save settings body");

    // Real settings nest a few levels; a deeper body would only exhaust the worker's
    // stack when it is stored and echoed.
    bool tooDeep = false;
    auto limit = [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth > kMaxBodyDepth) tooDeep = true;
        return !tooDeep;
    };
    json body = json::parse(request.body, limit, false);
    if (tooDeep) return refuse(conn, 400, "JSON nested too deeply");
    if (body.is_discarded()) return refuse(conn, 400, "invalid JSON");
    for (const char* key : {"cameraSettings", "wifiSettings", "crsfBaud", "crsfMode", "mavBaud"})
        if (!body.is_object() || !body.contains(key))
            return refuse(conn, 400, "missing fields in JSON");

    // Everything is checked before anything is stored.
    const json& camera = body["cameraSettings"];
    const json& wifi = body["wifiSettings"];
    uint32_t crsfBaud = 0, mavBaud = 0;
    if (!camera.is_object() || !wifi.is_object())
        return refuse(conn, 400, "cameraSettings and wifiSettings must be objects");
    if (!readBaud(body["crsfBaud"], crsfBaud) || !readBaud(body["mavBaud"], mavBaud))
        return refuse(conn, 400, "crsfBaud and mavBaud must be unsigned 32-bit integers");
    if (!body["crsfMode"].is_string()) return refuse(conn, 400, "crsfMode must be a string");

    vantor::CrsfSettings::CrsfMode mode;
    try {
        mode = vantor::CrsfSettings::strToCrsfMode(body["crsfMode"].get<std::string>());
        vantor::CameraSettings::fromJson(camera);
    } catch (const std::exception& e) {
        return refuse(conn, 400, e.what());
    }

    std::unique_lock<std::mutex> lock(WebServer::of(data).settingsMutex());
    p.init();
    p.setCameraSettings(camera);
    p.setWifiSettings(wifi);
    p.setCrsfBaud(crsfBaud);
    p.setCrsfMode(mode);
    p.setMavBaud(mavBaud);
    if (!p.save()) {
        // What the file holds stays the truth for the next reader.
        p.init();
        lock.unlock();
        return refuse(conn, 500, "failed to save settings");
    }
    // The echo shows the values as the store now holds them.
    json echo = settingsDocument();
    lock.unlock();
    echo["error"] = "";
    return WebServer::jsonReply(conn, 200, echo);
}

int handle_get_usb_camera_resolutions(mg_connection* conn, void* data) {
    static const char kName[] = "handle_get_usb_camera_resolutions";
    Logger::log(level::debug, "Handle begin: %s", kName);
    {
        // Only the reload is locked. The device scan below runs without the mutex, so it does not
        // hold up the settings handlers.
        std::lock_guard<std::mutex> lock(WebServer::of(data).settingsMutex());
        Globals::m_parameters.init();
    }
    json resolutions;
    try {
        // The devices are scanned anew on each request, and the first path of the first USB device
        // is the one that is opened. A missing device or format is thrown, so that it shares the
        // logged 400 reply of the catch block.
        auto usb = vantor::V4L2DeviceScanner::find_devices_bus(
            "usb", vantor::V4L2DeviceScanner::scan_devices());
        if (usb.empty() || usb.front().devicePaths.empty())
            throw std::runtime_error("USB devices not found!");
        vantor::V4L2Device device(usb.front().devicePaths.front());
        auto formats = device.get_formats_extended("YUYV");
        if (formats.empty()) throw std::runtime_error("YUYV format not found");
        for (const vantor::FrameSize& size : formats.front().frameSizes) {
            // Two 32-bit numbers with signs, the "x" and the terminator need at most 24 bytes. A
            // frame of 1280 by 720 gives "1280x720" as both value and label.
            char text[64];
            std::snprintf(text, sizeof text, "%dx%d", size.width, size.height);
            resolutions.push_back(json{{"value", text}, {"label", text}});
        }
    } catch (const std::exception& e) {
        Logger::log(level::error, "Error: %s", e.what());
        return refuse(conn, 400, e.what());
    }
    int status = WebServer::jsonReply(conn, 200, json{{"resolutions", resolutions}});
    Logger::log(level::debug, "Handle end: %s", kName);
    return status;
}

int handle_get_network_interfaces(mg_connection* conn, void*) {
    static const char kName[] = "handle_get_network_interfaces";
    Logger::log(level::debug, "Handle begin: %s", kName);
    vantor::interface_info records[16] = {};
    int count = vantor::get_network_interfaces(records, 16);
    json document;
    // A failed query is still answered with 200: the error text goes into the document, and the
    // zero count skips the loop below.
    if (count < 0) {
        Logger::log(level::error, "Error retrieving network interface information");
        document["error"] = "Error retrieving network interface information";
        count = 0;
    }
    Logger::log(level::debug, "Network interfaces:");
    Logger::log(level::debug, "%-10s\t%-15s\t%-15s\t%-5s\t%s", "Interface", "IP address", "Mask",
                "CIDR", "Status");
    // An empty line closes the header row; the logging frame writes its stand-in text.
    Logger::log(level::debug, "%s", "");
    // This starts as null and becomes an array at the first push_back, so without records the
    // reply carries null.
    json interfaces;
    // The second bound keeps the index inside records even if the reported count is larger than
    // the array.
    for (int i = 0; i < count && i < 16; ++i) {
        const vantor::interface_info& r = records[i];
        int cidr = vantor::netmask_to_cidr(r.netmask);
        const char* state = r.up ? "UP" : "DOWN";
        interfaces.push_back(json{{"name", r.name},
                                  {"ip", r.ip},
                                  {"netmask", r.netmask},
                                  {"cidr", cidr},
                                  {"status", state}});
        Logger::log(level::debug, "%-10s\t%-15s\t%-15s\t/%-4d\t%s", r.name, r.ip, r.netmask, cidr,
                    state);
    }
    document["interfaces"] = interfaces;
    int status = WebServer::jsonReply(conn, 200, document);
    Logger::log(level::debug, "Handle end: %s", kName);
    return status;
}
