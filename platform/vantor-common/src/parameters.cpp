#include "vantor/parameters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "json_util.h"
#include "logger.h"

namespace vantor {

namespace {

using json = nlohmann::json;

enum class Kind { Text, TextList, TurnList, Camera, Object, Uint32, CrsfMode };

struct Setting {
    const char* key;
    Kind kind;
};

// Every setting the store knows. Values are never logged: some are secrets.
const Setting kSettings[] = {
    {"token", Kind::Text},          {"wsUrl", Kind::Text},           {"stunServers", Kind::TextList},
    {"turnServers", Kind::TurnList}, {"camUrl", Kind::Text},          {"cameraSettings", Kind::Camera},
    {"wifiSettings", Kind::Object}, {"crsfBaud", Kind::Uint32},      {"crsfMode", Kind::CrsfMode},
    {"mavBaud", Kind::Uint32},      {"updaterPassword", Kind::Text},
};

bool isTextList(const json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v)
        if (!item.is_string()) return false;
    return true;
}

bool isTurnList(const json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
        if (!item.is_object()) return false;
        auto url = item.find("url");
        if (url == item.end() || !url->is_string()) return false;
        for (const char* key : {"username", "password"})
            if (auto it = item.find(key); it != item.end() && !it->is_string()) return false;
    }
    return true;
}

// Checks one value and brings it to its stored form; false when it does not fit.
bool normalizeValue(Kind kind, json& value) {
    uint32_t number = 0;
    switch (kind) {
        case Kind::Text: return value.is_string();
        case Kind::TextList: return isTextList(value);
        case Kind::TurnList: return isTurnList(value);
        case Kind::Object: return value.is_object();
        case Kind::Uint32: return detail::toUint32(value, number);
        case Kind::Camera:
            try {
                value = CameraSettings::fromJson(value).asJson();
                return true;
            } catch (const std::invalid_argument&) {
                return false;
            }
        case Kind::CrsfMode:
            if (!value.is_string()) return false;
            try {
                value = CrsfSettings::crsfModeToStr(CrsfSettings::strToCrsfMode(value.get<std::string>()));
                return true;
            } catch (const std::invalid_argument&) {
                return false;
            }
    }
    return false;
}

// Fills missing (or null) settings with defaults and checks the others. A setting
// that does not fit is named in `bad` and takes its default.
void normalize(json& doc, std::vector<std::string>& bad) {
    const json defaults = Parameters::defaults();
    for (const auto& s : kSettings) {
        auto it = doc.find(s.key);
        if (it == doc.end() || it->is_null()) {
            doc[s.key] = defaults.at(s.key);
        } else if (!normalizeValue(s.kind, *it)) {
            bad.emplace_back(s.key);
            *it = defaults.at(s.key);
        }
    }
}

std::string joinKeys(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "\"" : ", \"") + k + "\"";
    return out;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Parameters::Parameters(std::string path) : m_path(std::move(path)), m_doc(defaults()) { init(); }

json Parameters::defaults() {
    return {
        {"token", ""},
        {"wsUrl", ""},
        {"stunServers", json::array()},
        {"turnServers", json::array()},
        {"camUrl", "rtsp://127.0.0.1:554/usb/0"},
        {"cameraSettings", CameraSettings{}.asJson()},
        {"wifiSettings", json::object()},
        {"crsfBaud", 420000},
        {"crsfMode", "fc"},
        {"mavBaud", 115200},
        {"updaterPassword", ""},
    };
}

bool Parameters::init() {
    json doc;
    std::string why;
    auto state = detail::readJsonFile(m_path, doc, why);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (state == detail::JsonFile::Missing) {
        m_doc = defaults();
        return true;
    }
    if (state == detail::JsonFile::Damaged) {
        Logger::log(level::error, "Settings file %s %s; using the defaults until the next save",
                    m_path.c_str(), why.c_str());
        m_doc = defaults();
        return false;
    }
    std::vector<std::string> bad;
    normalize(doc, bad);
    m_doc = std::move(doc);
    if (!bad.empty()) {
        Logger::log(level::error, "Settings file %s: wrong type of %s; using the defaults for them",
                    m_path.c_str(), joinKeys(bad).c_str());
        return false;
    }
    return true;
}

bool Parameters::save() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string text = m_doc.dump(2) + "\n";
    const std::filesystem::path target(m_path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::string tmp = m_path + ".tmp";

    auto fail = [&](const char* step, int error) {
        Logger::log(level::error, "Settings not saved to %s: %s: %s", m_path.c_str(), step, std::strerror(error));
        ::unlink(tmp.c_str());
        return false;
    };

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("cannot create its folder", ec.value());
    // A stale temporary file from an interrupted save may carry another mode.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail("cannot remove the old temporary file", errno);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create the temporary file", errno);
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text) || ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return fail("cannot write the temporary file", error);
    }
    if (::close(fd) != 0) return fail("cannot write the temporary file", errno);
    if (::rename(tmp.c_str(), m_path.c_str()) != 0) return fail("cannot replace the file", errno);
    // The rename itself is durable only once the folder is.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
        int error = errno;
        if (dir >= 0) ::close(dir);
        Logger::log(level::error, "Settings saved to %s, but its folder was not synced: %s", m_path.c_str(),
                    std::strerror(error));
        return false;
    }
    ::close(dir);
    return true;
}

bool Parameters::merge(const std::string& jsonText) {
    json patch;
    try {
        patch = json::parse(jsonText);
    } catch (const json::parse_error& e) {
        Logger::log(level::warn, "Settings merge refused: not valid JSON (at byte %zu)", e.byte);
        return false;
    }
    if (!patch.is_object()) {
        Logger::log(level::warn, "Settings merge refused: not a JSON object");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    json doc = m_doc;
    doc.merge_patch(patch);
    std::vector<std::string> bad;
    normalize(doc, bad);
    if (!bad.empty()) {
        Logger::log(level::warn, "Settings merge refused: wrong type of %s", joinKeys(bad).c_str());
        return false;
    }
    m_doc = std::move(doc);
    return true;
}

void Parameters::resetToDefault() {
    std::lock_guard<std::mutex> lock(m_mutex);
    json fresh = defaults();
    // The update server's login is how a reset unit gets provisioned again: without it
    // only local file access would repair the unit.
    for (const char* kept : {"updaterPassword"}) {
        auto at = m_doc.find(kept);
        if (at != m_doc.end() && at->type() == fresh.at(kept).type()) fresh[kept] = *at;
    }
    m_doc = std::move(fresh);
}

json Parameters::get(const char* key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_doc.at(key);
}

void Parameters::set(const char* key, json value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_doc[key] = std::move(value);
}

std::string Parameters::token() const { return get("token").get<std::string>(); }
std::string Parameters::wsUrl() const { return get("wsUrl").get<std::string>(); }
std::vector<std::string> Parameters::stunServers() const {
    return get("stunServers").get<std::vector<std::string>>();
}

std::vector<TurnServerInfo> Parameters::turnServers() const {
    std::vector<TurnServerInfo> out;
    for (const auto& item : get("turnServers")) {
        TurnServerInfo info;
        info.url = item.at("url").get<std::string>();
        info.password = item.value("password", "");
        info.username = item.value("username", "");
        out.push_back(std::move(info));
    }
    return out;
}

std::string Parameters::camUrl() const { return get("camUrl").get<std::string>(); }
CameraSettings Parameters::cameraSettings() const { return CameraSettings::fromJson(get("cameraSettings")); }
WifiSettings Parameters::wifiSettings() const { return WifiSettings{get("wifiSettings")}; }
uint32_t Parameters::crsfBaud() const { return get("crsfBaud").get<uint32_t>(); }
CrsfSettings::CrsfMode Parameters::crsfMode() const {
    return CrsfSettings::strToCrsfMode(get("crsfMode").get<std::string>());
}
uint32_t Parameters::mavBaud() const { return get("mavBaud").get<uint32_t>(); }
std::string Parameters::updaterPassword() const { return get("updaterPassword").get<std::string>(); }

void Parameters::setCameraSettings(const json& settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto current = CameraSettings::fromJson(m_doc.at("cameraSettings"));
    m_doc["cameraSettings"] = CameraSettings::fromJson(settings, current).asJson();
}

void Parameters::setWifiSettings(const json& settings) {
    if (!settings.is_object()) throw std::invalid_argument("wifi settings: not an object");
    set("wifiSettings", settings);
}

void Parameters::setCrsfBaud(uint32_t baud) { set("crsfBaud", baud); }
void Parameters::setCrsfMode(CrsfSettings::CrsfMode mode) { set("crsfMode", CrsfSettings::crsfModeToStr(mode)); }
void Parameters::setMavBaud(uint32_t baud) { set("mavBaud", baud); }

ParametersConstants::ParametersConstants(std::string path)
    : m_serverUrl("vantor-server.local"), m_probeHosts{"google.com", "cloudflare.com"} {
    json doc;
    std::string why;
    auto state = detail::readJsonFile(path, doc, why);
    if (state == detail::JsonFile::Missing) return;
    if (state == detail::JsonFile::Damaged) {
        Logger::log(level::error, "Constants file %s %s; using the defaults", path.c_str(), why.c_str());
        return;
    }
    if (auto it = doc.find("serverUrl"); it != doc.end()) {
        if (it->is_string() && !it->get<std::string>().empty())
            m_serverUrl = it->get<std::string>();
        else
            Logger::log(level::error, "Constants file %s: \"serverUrl\" is not a host name; using the default",
                        path.c_str());
    }
    if (auto it = doc.find("probeHosts"); it != doc.end()) {
        if (isTextList(*it) && !it->empty())
            m_probeHosts = it->get<std::vector<std::string>>();
        else
            Logger::log(level::error, "Constants file %s: \"probeHosts\" is not a list of host names; using the default",
                        path.c_str());
    }
}

std::string ParametersConstants::serverUrl() const { return m_serverUrl; }
std::vector<std::string> ParametersConstants::probeHosts() const { return m_probeHosts; }

}  // namespace vantor
