// The camera SDP file: parsed at every new viewer; its first video media is kept.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class SdpSession {
public:
    explicit SdpSession(std::string path);

    bool load();
    bool hasVideo() const;
    std::optional<nlohmann::json> videoMedia() const;
    std::optional<nlohmann::json> parsedSdp() const;

private:
    bool createPeerConnection();
    void findVideoMedia();

    std::string m_path;
    mutable std::mutex m_mutex;
    std::optional<nlohmann::json> m_parsedSdp;
    std::optional<nlohmann::json> m_videoMedia;
};
