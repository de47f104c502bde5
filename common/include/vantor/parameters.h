// The settings store: one JSON file, mode 0600, saved atomically. Safe to use from
// several threads; every getter returns a copy.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantor/settings.h"

namespace vantor {

class Parameters {
public:
    explicit Parameters(std::string path);

    // Reloads the file. A missing file gives the defaults; a damaged one is logged,
    // gives the defaults and is left as it is. False when damaged.
    bool init();
    // Writes the settings changed here since the last load over what the file holds
    // now (other programs save it too), under a lock file shared by all of them: own
    // temporary file, fsync, rename. A file that cannot be read is kept for repair and
    // the save refused, unless everything was reset. False on failure (logged).
    bool save();
    // Takes the members of a JSON object text over the settings (a merge patch: null
    // removes a setting, objects are merged). False, and nothing changed, when the
    // text is not a JSON object or a known setting would get a wrong type.
    bool merge(const std::string& jsonText);
    // The user's settings back to their defaults in memory, keeping the unit's
    // provisioning (the updater's login password); the file changes only with save().
    void resetToDefault();

    std::string token() const;
    std::string wsUrl() const;
    std::vector<std::string> stunServers() const;
    std::vector<TurnServerInfo> turnServers() const;
    std::string camUrl() const;
    CameraSettings cameraSettings() const;
    WifiSettings wifiSettings() const;
    uint32_t crsfBaud() const;
    CrsfSettings::CrsfMode crsfMode() const;
    uint32_t mavBaud() const;
    // The update server's login password: a secret, never logged.
    std::string updaterPassword() const;

    // Throws std::invalid_argument (nothing stored) when the object does not fit.
    void setCameraSettings(const nlohmann::json& settings);
    void setWifiSettings(const nlohmann::json& settings);
    void setCrsfBaud(uint32_t baud);
    void setCrsfMode(CrsfSettings::CrsfMode mode);
    void setMavBaud(uint32_t baud);

    const std::string& path() const { return m_path; }
    static nlohmann::json defaults();

private:
    nlohmann::json get(const char* key) const;
    void set(const char* key, nlohmann::json value);

    std::string m_path;
    mutable std::mutex m_mutex;
    nlohmann::json m_doc;  // always a full object: defaults merged with the file
    std::vector<std::string> m_changed;  // top-level keys changed since the last load
    bool m_allChanged = false;           // a reset: every key is this program's
};

// Constants of the unit that come with its software, not with its setup.
class ParametersConstants {
public:
    explicit ParametersConstants(std::string path);

    // The server's bare host name.
    std::string serverUrl() const;
    // Well-known public host names that should always resolve and answer.
    std::vector<std::string> probeHosts() const;

private:
    std::string m_serverUrl;
    std::vector<std::string> m_probeHosts;
};

}  // namespace vantor
