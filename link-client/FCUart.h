// The MAVLink connection to the flight controller: `send` writes frames to it; a
// reader thread hands every frame it reads, unchanged, to the frame callback (the
// client relays it to the server and to the telemetry relay).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "MavlinkLink.h"
#include "vantor/uart.h"

class FCUart : public vantor::UART {
public:
    static constexpr unsigned kReadSize = 560;

    // Called on the reader thread for every complete frame, with a scratch buffer of
    // kFrameBufferSize bytes that the reader owns.
    using FrameCallback = std::function<void(const mavlink_message_t&, uint8_t* buffer)>;

    FCUart(FrameCallback onFrame, std::string device, int baud);
    ~FCUart() override;

    void send(const mavlink_message_t& message);
    // Starts the reader once; again only after a reader that ended on an exception.
    void try_start();
    void readLoop();

private:
    void readerBody();

    FrameCallback m_onFrame;
    std::mutex m_writeMutex;
    std::thread m_reader;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_failed{false};
    uint8_t m_sendBuffer[mav::kFrameBufferSize];
};
