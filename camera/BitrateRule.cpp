/*
 * Turns the ceiling in a small binary record into an encoder bitrate. The record is read under its
 * file lock, decoded into two words and stored in the caller's info, then the limited bitrate goes
 * to the encoder channel. A failed read or a short record changes neither the info nor the
 * encoder.
 */
#include "BitrateRule.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "RkEncoder.h"
#include "logger.h"
#include "vantor/file_lock.h"

namespace bitrate {

namespace {
constexpr std::size_t kRecordSize = 8;

// Low byte first: F4 01 00 00 gives 500. The caller must have checked that four bytes follow `at`.
int32_t wordAt(const std::vector<char>& bytes, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; i++)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return static_cast<int32_t>(v);
}
}  // namespace

uint32_t next(uint32_t configured, int32_t available) {
    // Compared unsigned, so a negative ceiling counts as no ceiling.
    if (configured <= static_cast<uint32_t>(available)) return configured;
    const auto lowered = static_cast<uint32_t>(static_cast<double>(available) * 0.9);
    // With 2000 configured, a ceiling of 1000 gives 900 and one of 50 gives kFloor.
    return std::min(configured, std::max(lowered, kFloor));
}

void follow(const std::string& path, int channel, uint32_t configured,
            vantor::AdaptiveBitrateController::BitrateInfo& info) {
    std::vector<char> bytes;
    try {
        vantor::FileLock lock(path, 100, 10);
        bytes = lock.readBinaryFromFile();
    } catch (const std::exception& e) {
        vantor::Logger::log(vantor::level::error, "%s", e.what());
        return;
    }
    if (bytes.size() < kRecordSize) {
        vantor::Logger::log(vantor::level::error,
                            "Insufficient data in file: expected %zu bytes, got %zu bytes",
                            kRecordSize, bytes.size());
        return;
    }
    info.data.available = wordAt(bytes, 0);
    info.data.incoming = wordAt(bytes, 4);
    RkEncoder::setBitrate(channel, next(configured, info.data.available));
}

}  // namespace bitrate
