// A viewer's tracks and data channels, and the bridges behind the channels.
#include <cmath>
#include <limits>

#include "Streamer.h"
#include "logger.h"
#include "vantor/file_lock.h"
#include "vantor/globals.h"

using nlohmann::json;
using vantor::level;
using vantor::Logger;

namespace {

// A binary message in a log line: its bytes in hexadecimal, bounded.
std::string printable(const rtc::binary& data) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // At most 64 bytes are shown: a 65-byte message becomes 128 hex digits and "...".
    std::size_t n = data.size() < 64 ? data.size() : 64;
    for (std::size_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        // High half first: 0x3F gives "3f".
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    if (n < data.size()) out += "...";
    return out;
}

void logMessage(const std::string& id, const std::string& text) {
    Logger::log(level::debug, "DataChannel: %s from '%s' -> %s", "onMessage", id.c_str(),
                text.c_str());
}

// The handler is stored in a track the client owns, so it holds the client weakly; a shared
// pointer here would form a cycle and keep the viewer alive. The stream manager is told on the
// main queue, and not at all if the client has gone by then.
std::function<void()> trackOpenHandler(const std::string& id, std::weak_ptr<Client> weak,
                                       bool isVideo) {
    return [id, weak, isVideo] {
        mainQueue.dispatch([weak, isVideo] {
            if (auto client = weak.lock()) streamManager.onTrackOpen(client, isVideo);
        });
        Logger::log(level::debug, isVideo ? "Video from '%s' opened" : "Audio from '%s' opened",
                    id.c_str());
    };
}

// Reads a report value as a 32-bit integer; fractions are cut, the rest refused.
bool readInt32(const json& value, int32_t& out) {
    if (!value.is_number()) return false;
    // A double holds every 32-bit integer exactly, so the range test is exact. 2.9 becomes 2,
    // 3000000000 is refused, and a refusal leaves the output untouched.
    double v = value.get<double>();
    if (!std::isfinite(v) || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// Returns true only once the report has reached the controller. Both values must be usable; one
// bad value rejects the whole report.
bool handleBitrateReport(const std::string& id, const std::string& text) {
    logMessage(id, text);
    // With exceptions switched off, bad JSON comes back as a discarded value.
    json report = json::parse(text, nullptr, false);
    if (report.is_discarded()) {
        Logger::log(level::error, "bitrate report is not JSON");
        return false;
    }
    if (!report.is_object() || !report.contains("available") || !report.contains("incoming")) {
        Logger::log(level::error, "json missing 'available' or 'incoming'");
        return false;
    }
    int32_t available = 0, incoming = 0;
    if (!readInt32(report["available"], available) || !readInt32(report["incoming"], incoming)) {
        Logger::log(level::error, "bitrate report values out of range");
        return false;
    }
    // Only the available rate is raised to the floor, so zero or a negative number also ends up
    // there; the incoming rate passes unchanged.
    if (available < kMinAvailableKbps) available = kMinAvailableKbps;
    abrController.addBitrate(vantor::AdaptiveBitrateController::BitrateInfo(
        vantor::AdaptiveBitrateController::BitrateInfoData{available, incoming}));
    return true;
}

// Packs the two rates into eight bytes, available first, each with its lowest byte first whatever
// the host's byte order. An available rate of 1000 (0x3E8) is stored as E8 03 00 00.
std::vector<char> bitrateRecord(const vantor::AdaptiveBitrateController::BitrateInfo& info) {
    std::vector<char> record(8);
    // Unsigned words keep the bit pattern of a negative value, so -1 becomes four FF bytes.
    uint32_t words[2] = {static_cast<uint32_t>(info.data.available),
                         static_cast<uint32_t>(info.data.incoming)};
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i)
            record[4 * w + i] = static_cast<char>((words[w] >> (8 * i)) & 0xFF);
    return record;
}

// A standard exception from locking or writing ends as an error line; the caller is not told of
// it.
void writeBitrateFile(const vantor::AdaptiveBitrateController::BitrateInfo& info) {
    try {
        vantor::FileLock lock(vantor::Defaults::abr_file_lock, 100, 10);
        lock.writeToFile(bitrateRecord(info));
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
    }
}

// Gives a new client its two tracks and three channels. Without a video media in the SDP it adds
// nothing, not even the channels.
void setupClientCallbacks(const std::shared_ptr<Client>& client, const std::string& id) {
    if (!sdpSession.hasVideo()) return;
    // The check and this read lock separately, but no code in the session clears a media once it
    // is found, so value() has one to return.
    json media = sdpSession.videoMedia().value();
    std::weak_ptr<Client> weak = client;
    // The two tracks need different SSRCs and mids, while the shared "stream1" lets the viewer
    // play them as one stream. Video takes its payload type from the camera; audio is packetized
    // here, so 111 can be fixed.
    client->addVideoTrack(media, 42, "video-send", "stream1", trackOpenHandler(id, weak, true));
    client->addAudioTrack(111, 2, "audio-stream", "stream1", trackOpenHandler(id, weak, false));

    auto onOpen = [id] { Logger::log(level::debug, "DataChannel: %s from '%s'", "onOpen", id.c_str()); };
    // Text and binary messages are forwarded alike as raw bytes. The handlers use
    // rcOverrideClient, and telemetryProxy below, directly, so both must be set before a message
    // arrives.
    client->addDataChannel(
        "joystick", onOpen,
        [id](rtc::binary data) {
            logMessage(id, printable(data));
            rcOverrideClient->send(data.data(), data.size());
        },
        [id](std::string text) {
            logMessage(id, text);
            rcOverrideClient->send(text.data(), text.size());
        });
    // The label matters beyond this function: the relay's datagrams return to the viewer through
    // the channel found under "telemetry".
    client->addDataChannel(
        "telemetry", onOpen,
        [id](rtc::binary data) {
            logMessage(id, printable(data));
            telemetryProxy->send(data.data(), data.size());
        },
        [id](std::string text) {
            logMessage(id, text);
            telemetryProxy->send(text.data(), text.size());
        });
    // Reports count only as text; a binary message is just logged. The catch keeps a failing
    // report from throwing into the library's callback.
    client->addDataChannel(
        "bitrate", onOpen, [id](rtc::binary data) { logMessage(id, printable(data)); },
        [id](std::string text) {
            try {
                handleBitrateReport(id, text);
            } catch (const std::exception& e) {
                Logger::log(level::error, "%s", e.what());
            }
        });
}
