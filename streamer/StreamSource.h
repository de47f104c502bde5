// The media sources a Stream paces: the camera's RTP packets and the Opus sample files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantor/udp.h"

class StreamSource {
public:
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void advance() = 0;
    virtual uint64_t currentTimeUs() = 0;
    virtual uint64_t currentDurationUs() = 0;
    virtual std::vector<std::byte> currentSample() = 0;
    // A live source's samples are due when they arrive, not at their times: the stream
    // hands each one on at once and asks for the next with `receive`, which waits at
    // most `wait` and tells whether a sample came.
    virtual bool isLive() const { return false; }
    virtual bool receive(std::chrono::microseconds) { return false; }

protected:
    ~StreamSource() = default;
};

// One sample per numbered file "<directory>/sample-<n><extension>", at a fixed rate.
class FileParser : public StreamSource {
public:
    FileParser(std::string directory, std::string extension, uint32_t samplesPerSecond,
               bool loop);
    virtual ~FileParser() = default;

    void start() override;
    void stop() override;
    void advance() override;
    uint64_t currentTimeUs() override { return m_currentTime; }
    uint64_t currentDurationUs() override { return m_sampleDuration; }
    std::vector<std::byte> currentSample() override { return m_sample; }

private:
    bool readSample(int number);

    std::string m_directory;
    std::string m_extension;
    uint64_t m_sampleDuration;
    uint64_t m_currentTime = 0;
    int32_t m_sampleNumber = -1;
    bool m_loop;
    bool m_readSinceStart = false;
    std::vector<std::byte> m_sample;
};

class OPUSFileParser : public FileParser {
public:
    OPUSFileParser(std::string directory, bool loop, uint32_t samplesPerSecond = 50)
        : FileParser(std::move(directory), ".opus", samplesPerSecond, loop) {}
};

// The camera's RTP packets, one per datagram, on the port (and address) of the SDP.
// Live: each packet is current from its arrival, timed by the stream's clock. The
// packets leave with SSRC 42 and a sequence and timestamps of their own that run on
// across a restart of the camera, so a viewer's SRTP context never sees them go back.
class RtpStreamSource final : public StreamSource {
public:
    static constexpr std::size_t kBufferSize = 2048;
    static constexpr uint32_t kSsrc = 42;

    RtpStreamSource(std::string ip, uint16_t port, uint32_t clockRate);
    ~RtpStreamSource();

    void start() override;
    void stop() override;
    // Waits for the next media packet (up to a second).
    void advance() override;
    uint64_t currentTimeUs() override { return m_currentTime; }
    uint64_t currentDurationUs() override { return m_currentDuration; }
    std::vector<std::byte> currentSample() override { return m_sample; }
    bool isLive() const override { return true; }
    bool receive(std::chrono::microseconds wait) override;

    // RTP version 2, at least the fixed header, not RTCP.
    static bool isMediaPacket(const uint8_t* data, std::size_t size);

private:
    // Rewrites the packet's SSRC, sequence number and timestamp into the outgoing ones.
    void renumber(uint8_t* packet, int64_t arrivalUs);

    std::unique_ptr<vantor::ServerUdp> m_socket;
    uint32_t m_clockRate;
    std::vector<std::byte> m_sample;
    uint64_t m_currentTime = 0;
    uint64_t m_currentDuration = 0;
    std::chrono::steady_clock::time_point m_startedAt;
    // A packet whose timestamp strays this far from its arrival, a sequence jump of
    // more than kSequenceJump or another SSRC: the camera started anew.
    static constexpr int64_t kResyncUs = 3000000;
    static constexpr int kSequenceJump = 1000;
    // Kept across runs of the stream: the outgoing numbering never goes back.
    bool m_haveInput = false;
    uint32_t m_inSsrc = 0;
    uint16_t m_lastInSequence = 0;
    uint32_t m_lastInTimestamp = 0;
    int64_t m_lastInArrivalUs = 0;
    uint16_t m_lastOutSequence = 0;
    uint32_t m_timestampOffset = 0;
};
