#include "StreamSource.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "rtc/rtp.hpp"
#include "vantor/sleep.h"

FileParser::FileParser(std::string directory, std::string extension, uint32_t samplesPerSecond,
                       bool loop)
    : m_directory(std::move(directory)),
      m_extension(std::move(extension)),
      m_sampleDuration(1000000u / samplesPerSecond),
      m_loop(loop) {}

void FileParser::start() {
    m_currentTime = 0 - m_sampleDuration;
    m_readSinceStart = false;
    advance();
}

void FileParser::stop() {
    m_sample.clear();
    m_currentTime = 0;
    m_sampleNumber = -1;
}

bool FileParser::readSample(int number) {
    std::string name = m_directory + "/sample-" + std::to_string(static_cast<unsigned>(number)) +
                       m_extension;
    std::ifstream file(name, std::ios::binary);
    if (!file) return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    m_sample.resize(bytes.size());
    std::memcpy(m_sample.data(), bytes.data(), bytes.size());
    return true;
}

void FileParser::advance() {
    ++m_sampleNumber;
    if (!readSample(m_sampleNumber)) {
        if (m_loop && m_sampleNumber != 0) {
            m_sampleNumber = -1;
            advance();
            return;
        }
        m_sample.clear();
        // Files that vanished while playing keep their pace with empty samples, so the
        // stream does not spin on this source; with none ever read it stays silent.
        if (m_readSinceStart) m_currentTime += m_sampleDuration;
        return;
    }
    m_readSinceStart = true;
    m_currentTime += m_sampleDuration;
}

RtpStreamSource::RtpStreamSource(std::string ip, uint16_t port, uint32_t clockRate)
    : m_socket(std::make_unique<vantor::ServerUdp>(port, std::move(ip))),
      m_clockRate(clockRate ? clockRate : 90000) {}

RtpStreamSource::~RtpStreamSource() { m_socket->close(); }

void RtpStreamSource::start() {
    // Every run has a timeline of its own, begun by its first packet, and a packet of
    // the last run is never sent again.
    m_haveFirst = false;
    m_currentTime = 0;
    m_currentDuration = 0;
    m_sample.clear();
    m_startedAt = std::chrono::steady_clock::now();
    m_socket->open(vantor::ServerUdp::ReuseAddress | vantor::ServerUdp::ReusePort);
}

void RtpStreamSource::stop() { m_socket->close(); }

bool RtpStreamSource::isMediaPacket(const uint8_t* data, std::size_t size) {
    if (size < 12 || (data[0] >> 6) != 2) return false;
    return !(data[1] >= 200 && data[1] <= 204);
}

void RtpStreamSource::advance() {
    uint8_t buffer[kBufferSize];
    for (;;) {
        int n = m_socket->recv(buffer, sizeof buffer);
        if (n < 1) {
            std::fprintf(stderr, "recv from %s:%u with error: %i", "0.0.0.0",
                         static_cast<unsigned>(m_socket->port()), n);
            // A socket that fails at once must not make the stream spin.
            vantor::sleepFor(std::chrono::milliseconds(100));
            return;
        }
        if (isMediaPacket(buffer, static_cast<std::size_t>(n))) {
            auto* header = reinterpret_cast<rtc::RtpHeader*>(buffer);
            header->setSsrc(kSsrc);
            uint32_t timestamp = header->timestamp();
            // The stream's clock started with this source: a packet goes out at its
            // arrival, and those after it follow their timestamps. A late camera thus
            // causes no burst of audio, and a camera that restarts with another
            // timestamp base neither freezes the video nor starves the audio.
            const int64_t arrivalUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - m_startedAt)
                                          .count();
            auto timelineUs = [this] {
                return m_baseUs + m_extendedTimestamp * 1000000 / static_cast<int64_t>(m_clockRate);
            };
            if (m_haveFirst) {
                m_extendedTimestamp += static_cast<int32_t>(timestamp - m_lastTimestamp);
                int64_t drift = timelineUs() - arrivalUs;
                if (drift > kResyncUs || drift < -kResyncUs) m_haveFirst = false;
            }
            if (!m_haveFirst) {
                m_haveFirst = true;
                m_baseUs = arrivalUs;
                m_extendedTimestamp = 0;
            }
            m_lastTimestamp = timestamp;
            int64_t at = timelineUs();
            uint64_t time = at > 0 ? static_cast<uint64_t>(at) : 0;
            m_currentDuration = time - m_currentTime;
            m_currentTime = time;
            m_sample.resize(static_cast<std::size_t>(n));
            std::memcpy(m_sample.data(), buffer, static_cast<std::size_t>(n));
            return;
        }
    }
}
