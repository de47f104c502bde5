#include "vantor/parameters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <sys/file.h>
#include <thread>

#include "fs_util.h"
#include "json_util.h"
#include "logger.h"

namespace vantor {

namespace {

using json = nlohmann::json;

// Selects the check in normalizeValue(). Camera and CrsfMode also rewrite the value in its stored
// form; the other kinds leave it as it is.
enum class Kind { Text, TextList, TurnList, Camera, Object, Uint32, CrsfMode };

// A new setting needs a row in the table and an entry in defaults(): normalize() fetches the
// default with at(), which throws for a key that is not there.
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

// Each entry needs a text "url". "username" and "password" may be absent, and turnServers() then
// gives empty texts, but a null there is refused.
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
        // Only the verdict counts here; the converted number is dropped and the JSON value stays.
        case Kind::Uint32: return detail::toUint32(value, number);
        case Kind::Camera:
            try {
                // Fields missing from the object are filled from a default CameraSettings, and the
                // codec is put in lower case, so the stored object is complete.
                value = CameraSettings::fromJson(value).asJson();
                return true;
            } catch (const std::invalid_argument&) {
                return false;
            }
        case Kind::CrsfMode:
            if (!value.is_string()) return false;
            try {
                // The round trip through the enum both checks and normalizes: "FC" is stored as
                // "fc", and an unknown mode throws and becomes false.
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
    // Only keys in the table are visited, so unknown keys stay in the document and are written out
    // again by save().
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

// The keys token and mavBaud give "token", "mavBaud", quotes included.
std::string joinKeys(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "\"" : ", \"") + k + "\"";
    return out;
}

// Holds the lock that every program saving the store shares, for one save: on its
// folder, so that the folder holds nothing but the store.
class SaveLock {
public:
    explicit SaveLock(const std::string& folder) {
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) return;
        // A save takes milliseconds; a holder that never lets go is given up on.
        for (int i = 0; i < 500; ++i) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_locked = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SaveLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing the descriptor releases the lock
    }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
    bool locked() const { return m_locked; }

private:
    int m_fd = -1;
    bool m_locked = false;
};

void remember(std::vector<std::string>& changed, const std::string& key) {
    if (std::find(changed.begin(), changed.end(), key) == changed.end()) changed.push_back(key);
}

// The update server's login is how a reset unit gets provisioned again: without it
// only local file access would repair the unit. Copies it from `from` into `to`.
void keepProvisioning(const json& from, json& to) {
    if (!from.is_object()) return;
    for (const char* kept : {"updaterPassword"}) {
        auto at = from.find(kept);
        if (at != from.end() && at->type() == to.at(kept).type()) to[kept] = *at;
    }
}
}  // namespace

// The result of init() can be dropped because each of its outcomes leaves a complete document in
// m_doc.
Parameters::Parameters(std::string path) : m_path(std::move(path)), m_doc(defaults()) { init(); }

// These values go into the document unchecked, so each must already be in the form that
// normalizeValue() would accept and store.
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
    m_changed.clear();
    m_allChanged = false;
    if (state == detail::JsonFile::Missing) {
        m_doc = defaults();
        return true;
    }
    if (state == detail::JsonFile::Damaged) {
        Logger::log(level::error, "Settings file %s %s; using the defaults, the file is kept for repair",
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
    auto fail = [&](const char* why) {
        Logger::log(level::error, "Settings not saved to %s: %s", m_path.c_str(), why);
        return false;
    };
    try {
        fs::make_dirs(fs::parent_of(m_path));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    SaveLock fileLock(fs::parent_of(m_path));
    if (!fileLock.locked()) return fail("cannot lock it against other programs");
    // Left by an interrupted save of an earlier version, possibly with another mode.
    ::unlink((m_path + ".tmp").c_str());

    // What another program saved since this one loaded stays, except where this one
    // changed a setting; settings that cannot be read are never written over with
    // defaults.
    json doc = m_doc;
    if (!m_allChanged) {
        json current;
        std::string why;
        switch (detail::readJsonFile(m_path, current, why)) {
            case detail::JsonFile::Missing: break;
            case detail::JsonFile::Damaged:
                Logger::log(level::error, "Settings file %s %s", m_path.c_str(), why.c_str());
                return fail("the file cannot be read and is kept for repair");
            case detail::JsonFile::Ok:
                for (const auto& key : m_changed) {
                    if (m_doc.contains(key))
                        current[key] = m_doc.at(key);
                    else
                        current.erase(key);
                }
                doc = std::move(current);
                break;
        }
    } else {
        // A reset keeps the provisioning as it is on disk now: another program may
        // have renewed it since this one loaded.
        json current;
        std::string why;
        if (detail::readJsonFile(m_path, current, why) == detail::JsonFile::Ok) keepProvisioning(current, doc);
    }
    const std::string text = doc.dump(2) + "\n";
    try {
        fs::write_atomically(m_path, text.data(), text.size(), 0600);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    std::vector<std::string> bad;
    normalize(doc, bad);
    m_doc = std::move(doc);
    m_changed.clear();
    m_allChanged = false;
    return true;
}

bool Parameters::merge(const std::string& jsonText) {
    json patch;
    std::string why;
    if (!detail::parseJson(jsonText, patch, why)) {
        Logger::log(level::warn, "Settings merge refused: the text %s", why.c_str());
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
    for (const auto& item : patch.items()) remember(m_changed, item.key());
    return true;
}

void Parameters::resetToDefault() {
    std::lock_guard<std::mutex> lock(m_mutex);
    json fresh = defaults();
    keepProvisioning(m_doc, fresh);
    m_allChanged = true;
    m_doc = std::move(fresh);
}

// Returns a copy, so callers convert it after the lock is released.
json Parameters::get(const char* key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_doc.at(key);
}

void Parameters::set(const char* key, json value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_doc[key] = std::move(value);
    remember(m_changed, key);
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
    remember(m_changed, "cameraSettings");
}

// Replaces the whole object, unlike merge(), which keeps the keys that the patch does not name.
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
    // Each key is judged by itself: one that does not fit, or is empty, keeps its built-in default
    // while the other is still taken.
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
