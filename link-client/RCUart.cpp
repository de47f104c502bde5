#include "RCUart.h"

#include <algorithm>
#include <chrono>

#include "vantor/globals.h"
#include "vantor/sleep.h"

RCUart::RCUart(std::string device, int baud, Clock clock)
    : vantor::UART(std::move(device), baud), m_clock(std::move(clock)) {}

// Waits for the sender, which runs until Globals::m_threads_started is cleared.
RCUart::~RCUart() {
    if (m_sender.joinable()) m_sender.join();
}

double RCUart::steadyMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void RCUart::try_start() {
    if (m_started.exchange(true)) return;
    m_sender = std::thread([this] { sendLoop(); });
}

void RCUart::push(const crsf::Frame& frame) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(frame);
        m_lastPush = m_clock();
        wake = m_idle;
        m_idle = false;
    }
    if (wake) m_pushed.notify_one();
}

std::optional<crsf::Frame> RCUart::tick(double nowMs) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_lastWrite) m_lastWrite = nowMs;
    // Only the newest values may go out: the queue is trimmed before a write, and a
    // silent output forgets its frame, so no later burst starts with old sticks.
    while (m_queue.size() > m_maxQueueLength) m_queue.pop_front();
    std::optional<crsf::Frame> due;
    if (m_lastPush && !m_queue.empty()) {
        double elapsed = nowMs - *m_lastWrite;
        double age = nowMs - *m_lastPush;
        if (age >= m_maxFrameAgeMs) {
            m_queue.clear();
        } else if (elapsed >= m_minWriteIntervalMs) {
            due = m_queue.front();
            if (isOpen()) write(due->data(), crsf::kFrameSize);
            // The pace holds to its own deadlines, so late wake-ups do not add up; after
            // a pause it starts again from now.
            m_lastWrite = elapsed < 2 * m_minWriteIntervalMs ? *m_lastWrite + m_minWriteIntervalMs
                                                             : nowMs;
        }
    }
    return due;
}

std::optional<double> RCUart::nextTickMs(double nowMs) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    const bool writing = m_lastPush && !m_queue.empty() && nowMs - *m_lastPush < m_maxFrameAgeMs;
    m_idle = !writing;
    if (!writing) return std::nullopt;
    return std::max(nowMs, *m_lastWrite + m_minWriteIntervalMs);
}

void RCUart::sendLoop() {
    using namespace std::chrono;
    // The sender sleeps until the next write is due, or, while silent, until a push.
    while (vantor::Globals::m_threads_started) {
        const double now = m_clock();
        tick(now);
        std::optional<double> next = nextTickMs(m_clock());
        std::unique_lock<std::mutex> lock(m_queueMutex);
        if (next) {
            lock.unlock();
            std::this_thread::sleep_until(steady_clock::time_point(
                duration_cast<steady_clock::duration>(duration<double, std::milli>(*next))));
        } else {
            // The run flag is looked at at least once a second.
            m_pushed.wait_for(lock, seconds(1), [this] { return !m_idle; });
        }
    }
}
