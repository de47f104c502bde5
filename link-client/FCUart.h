// The MAVLink connection to the flight controller: `send` writes frames to it; a
// reader thread relays every frame it reads, unchanged, to the server and to the
// telemetry relay.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "MavlinkLink.h"
#include "vantor/uart.h"

class TorvaneClient;

class FCUart : public vantor::UART {
public:
    static constexpr unsigned kReadSize = 560;

    FCUart(TorvaneClient* owner, std::string device, int baud);
    ~FCUart() override;

    void send(const mavlink_message_t& message);
    // Starts the reader once; again only after a reader that ended on an exception.
    void try_start();
    void readLoop();

private:
    void readerBody();

    TorvaneClient* m_owner;
    std::mutex m_writeMutex;
    std::thread m_reader;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_failed{false};
    uint8_t m_sendBuffer[mav::kFrameBufferSize];
};
