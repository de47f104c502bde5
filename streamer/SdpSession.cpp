#include "SdpSession.h"

#include <fstream>
#include <sstream>

#include "Streamer.h"
#include "logger.h"
#include "sdptransform/sdptransform.hpp"

using nlohmann::json;
using vantor::level;
using vantor::Logger;

SdpSession::SdpSession(std::string path) : m_path(std::move(path)) {}

bool SdpSession::load() {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool loaded = createPeerConnection();
    if (loaded) findVideoMedia();
    if (debugLogEnabled()) {
        std::string text = m_parsedSdp ? m_parsedSdp->dump(4, ' ', false, json::error_handler_t::replace) : std::string("null");
        Logger::log(level::debug, "SdpSession created: %s", text.c_str());
    }
    return loaded;
}

bool SdpSession::createPeerConnection() {
    std::ifstream file(m_path);
    if (!file) {
        Logger::log(level::error, "createPeerConnection: Cannot open file '%s'", m_path.c_str());
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    try {
        m_parsedSdp = sdptransform::parse(text.str());
    } catch (const std::exception& e) {
        Logger::log(level::error, "Failed to parse SDP file '%s': %s", m_path.c_str(), e.what());
        return false;
    }
    if (debugLogEnabled())
        Logger::log(level::debug, "createPeerConnection: %s",
                    m_parsedSdp->dump(4, ' ', false, json::error_handler_t::replace).c_str());
    return true;
}

void SdpSession::findVideoMedia() {
    const json& sdp = *m_parsedSdp;
    // The key is checked first because operator[] on a const json must not be given a missing one.
    if (!sdp.is_object() || !sdp.contains("media") || !sdp["media"].is_array()) return;
    for (const json& media : sdp["media"]) {
        if (!media.is_object() || !media.contains("type")) continue;
        if (media["type"] == "video") {
            // With audio, video, video in the list, the second entry is kept. If there is no
            // video, the previous media stays.
            m_videoMedia = media;
            return;
        }
    }
}

bool SdpSession::hasVideo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_videoMedia.has_value();
}

std::optional<json> SdpSession::videoMedia() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_videoMedia;
}

std::optional<json> SdpSession::parsedSdp() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_parsedSdp;
}
