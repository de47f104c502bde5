// Every media sample to every ready viewer; relay datagrams to every open
// "telemetry" channel.
#include "Streamer.h"
#include "logger.h"

using vantor::level;
using vantor::Logger;

void onStreamSample(Stream::StreamSourceType type, uint64_t time,
                    const std::vector<std::byte>& sample) {
    const bool isVideo = type == Stream::StreamSourceType::Video;
    std::vector<std::pair<std::string, std::shared_ptr<ClientTrackData>>> targets;
    targets.reserve(clients.size());
    clients.forEach([&](const std::string& id, std::shared_ptr<Client> client) {
        if (client->getState() != Client::State::Ready) return;
        const auto& data = isVideo ? client->video : client->audio;
        if (data && *data) targets.emplace_back(id, *data);
    });
    if (targets.empty()) {
        streamManager.stopStream();
        return;
    }
    // Video packets keep the camera's RTP timestamps, so their sender reports must
    // speak that timeline too, or the viewer cannot line audio up with video.
    const uint32_t cameraTimestamp =
        isVideo ? reinterpret_cast<const rtc::RtpHeader*>(sample.data())->timestamp() : 0;
    // The audio is numbered and timed once for every viewer, so all of them send the
    // same packets and share one retransmission store (see Client.cpp). Only this
    // thread sends audio.
    static const rtc::RtpPacketizationConfig audioBase(0, "", 0, 48000);
    static uint16_t audioSequence = audioBase.sequenceNumber;
    const uint32_t audioTimestamp =
        isVideo ? 0 : audioBase.startTimestamp + audioBase.secondsToTimestamp(static_cast<double>(time) / 1e6);
    if (!isVideo) ++audioSequence;
    for (const auto& [id, data] : targets) {
        auto config = data->sender->rtpConfig;
        if (isVideo) {
            config->timestamp = cameraTimestamp;
        } else {
            config->timestamp = audioTimestamp;
            config->sequenceNumber = audioSequence;
        }
        uint32_t sinceReport = config->timestamp - data->sender->lastReportedTimestamp();
        if (config->timestampToSeconds(sinceReport) > 1.0) data->sender->setNeedsToReport();
        try {
            // The track copies the bytes once, into the packet it protects and sends.
            data->track->send(sample);
        } catch (const std::exception& e) {
            Logger::log(level::error, "Failed to send %s sample to client %s: %s",
                        isVideo ? "video" : "audio", id.c_str(), e.what());
        }
    }
}

void telemetryOnRecvCallback(void* data, uint32_t size) {
    if (clients.empty()) return;
    clients.forEach([&](const std::string& id, std::shared_ptr<Client> client) {
        auto it = client->dataChannels.find("telemetry");
        if (it == client->dataChannels.end() || !it->second->isOpen()) return;
        try {
            it->second->send(static_cast<const std::byte*>(data), size);
        } catch (const std::exception& e) {
            Logger::log(level::error, "telemetry to '%s': %s", id.c_str(), e.what());
        }
    });
}
