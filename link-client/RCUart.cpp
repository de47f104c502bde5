#include "RCUart.h"

#include <chrono>

#include "vantor/globals.h"
#include "vantor/sleep.h"

RCUart::RCUart(std::string device, int baud, Clock clock)
    : vantor::UART(std::move(device), baud), m_clock(std::move(clock)) {}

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
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(frame);
    m_lastPush = m_clock();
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
            m_lastWrite = nowMs;
        }
    }
    return due;
}

void RCUart::sendLoop() {
    while (vantor::Globals::m_threads_started) {
        tick(m_clock());
        vantor::sleepFor(std::chrono::milliseconds(1));
    }
}
