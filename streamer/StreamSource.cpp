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
    // A packet of the last run is never sent again.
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

void RtpStreamSource::advance() { receive(std::chrono::seconds(1)); }

void RtpStreamSource::renumber(uint8_t* packet, int64_t arrivalUs) {
    auto* header = reinterpret_cast<rtc::RtpHeader*>(packet);
    const uint32_t ssrc = header->ssrc();
    const uint16_t sequence = header->seqNumber();
    const uint32_t timestamp = header->timestamp();
    const int delta = static_cast<int16_t>(static_cast<uint16_t>(sequence - m_lastInSequence));
    const bool newSource = !m_haveInput || ssrc != m_inSsrc || delta > kSequenceJump ||
                     delta < -kSequenceJump;
    // The outgoing timestamps go on from the last packet by the time that passed.
    auto rebaseTimestamps = [&] {
        const int64_t passed = (arrivalUs - m_lastInArrivalUs) * static_cast<int64_t>(m_clockRate) / 1000000;
        m_timestampOffset = m_lastInTimestamp + m_timestampOffset + static_cast<uint32_t>(passed) - timestamp;
    };
    uint16_t outSequence;
    if (newSource) {
        if (m_haveInput) {
            outSequence = static_cast<uint16_t>(m_lastOutSequence + 1);
            rebaseTimestamps();
        } else {
            outSequence = sequence;
            m_timestampOffset = 0;
        }
        m_haveInput = true;
        m_inSsrc = ssrc;
    } else {
        outSequence = static_cast<uint16_t>(m_lastOutSequence + delta);
        if (delta > 0) {
            const int64_t byTimestamp =
                static_cast<int64_t>(static_cast<int32_t>(timestamp - m_lastInTimestamp)) * 1000000 /
                static_cast<int64_t>(m_clockRate);
            const int64_t drift = byTimestamp - (arrivalUs - m_lastInArrivalUs);
            // A new timestamp base under the same numbering: only the timestamps start
            // anew. Packets late for their timestamps (a stalled camera catching up)
            // keep theirs, so the viewer plays them late rather than the rest early.
            if (byTimestamp < 0 || drift > kResyncUs) rebaseTimestamps();
        }
    }
    // A late (reordered) packet keeps its place but moves nothing on.
    if (newSource || delta > 0) {
        m_lastInSequence = sequence;
        m_lastInTimestamp = timestamp;
        m_lastInArrivalUs = arrivalUs;
        m_lastOutSequence = outSequence;
    }
    header->setSsrc(kSsrc);
    header->setSeqNumber(outSequence);
    header->setTimestamp(timestamp + m_timestampOffset);
}

bool RtpStreamSource::receive(std::chrono::microseconds wait) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + wait;
    uint8_t buffer[kBufferSize];
    for (;;) {
        // Whole milliseconds, rounded up: a wait under one must not become a spin.
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now() + microseconds(999));
        if (left.count() <= 0) return false;
        m_socket->setRecvTimeout(static_cast<int>(left.count()));
        int n = m_socket->recv(buffer, sizeof buffer);
        if (n == 0) return false;  // nothing in time
        if (n < 0) {
            std::fprintf(stderr, "recv from %s:%u with error: %i\n", "0.0.0.0",
                         static_cast<unsigned>(m_socket->port()), n);
            // A socket that fails at once must not make the stream spin.
            vantor::sleepFor(deadline - steady_clock::now());
            return false;
        }
        if (!isMediaPacket(buffer, static_cast<std::size_t>(n))) continue;
        const auto now = steady_clock::now();
        renumber(buffer, duration_cast<microseconds>(now.time_since_epoch()).count());
        const auto sinceStart = duration_cast<microseconds>(now - m_startedAt).count();
        const uint64_t time = sinceStart > 0 ? static_cast<uint64_t>(sinceStart) : 0;
        m_currentDuration = time - m_currentTime;
        m_currentTime = time;
        m_sample.resize(static_cast<std::size_t>(n));
        std::memcpy(m_sample.data(), buffer, static_cast<std::size_t>(n));
        return true;
    }
}
