// The CRSF output: writes the newest channels frame at a steady pace and falls silent
// half a second after the last push, so the receiver's failsafe takes over when the
// remote stops sending.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Crsf.h"
#include "vantor/uart.h"

class RCUart : public vantor::UART {
public:
    // Milliseconds of a clock that never steps back.
    using Clock = std::function<double()>;

    RCUart(std::string device, int baud, Clock clock = steadyMs);
    ~RCUart() override;

    void try_start();
    void push(const crsf::Frame& frame);
    void sendLoop();

    // One sender tick at `nowMs`: the frame that was due (written if the port is open).
    std::optional<crsf::Frame> tick(double nowMs);

    static double steadyMs();

private:
    // When the sender is next due, on the same clock; none while the output is silent.
    std::optional<double> nextTickMs(double nowMs);

    std::mutex m_queueMutex;
    std::condition_variable m_pushed;  // a push ended a silence
    bool m_idle = false;               // the sender waits for a push; under m_queueMutex
    std::thread m_sender;
    std::atomic<bool> m_started{false};
    const float m_minWriteIntervalMs = 10.0f;
    const float m_maxFrameAgeMs = 500.0f;
    std::optional<double> m_lastPush;
    const std::size_t m_maxQueueLength = 1;
    std::deque<crsf::Frame> m_queue;
    std::optional<double> m_lastWrite;
    Clock m_clock;
};
