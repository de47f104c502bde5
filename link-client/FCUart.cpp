#include "FCUart.h"

#include <chrono>
#include <cstdio>

#include "logger.h"
#include "vantor/globals.h"
#include "vantor/sleep.h"

using vantor::level;
using vantor::Logger;

FCUart::FCUart(FrameCallback onFrame, std::string device, int baud)
    : vantor::UART(std::move(device), baud), m_onFrame(std::move(onFrame)) {}

// Blocks until the reader ends, so Globals::m_threads_started must be cleared first.
FCUart::~FCUart() {
    if (m_reader.joinable()) m_reader.join();
}

void FCUart::send(const mavlink_message_t& message) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!isOpen()) return;
    uint16_t length = mavlink_msg_to_send_buffer(m_sendBuffer, &message);
    write(m_sendBuffer, length);
}

void FCUart::try_start() {
    if (m_started) return;
    // A reader that ended on an exception is joined here and started again.
    if (m_reader.joinable()) {
        if (!m_failed) return;
        m_reader.join();
        m_failed = false;
    }
    m_started = true;
    m_reader = std::thread([this] { readerBody(); });
}

void FCUart::readerBody() {
    Logger::log(level::debug, "RecvFromFC started");
    try {
        readLoop();
    } catch (const std::exception& e) {
        Logger::log(level::error, "FC connection error: %s", e.what());
        // Raised before m_started is cleared, so a try_start that sees the reader stopped by an
        // exception also sees why.
        m_failed = true;
        m_started = false;
    }
    Logger::log(level::debug, "RecvFromFC stopped");
}

void FCUart::readLoop() {
    uint8_t readBuffer[kReadSize];
    uint8_t relayBuffer[mav::kFrameBufferSize];
    MavlinkParserState parser;
    while (vantor::Globals::m_threads_started) {
        int n = read(readBuffer, kReadSize);
        if (n > 0) {
            for (int i = 0; i < n; ++i) {
                uint8_t result = mavlink_frame_char_buffer(&parser.rxmsg, &parser.status,
                                                           readBuffer[i], &parser.message,
                                                           &parser.messageStatus);
                if (result == MAVLINK_FRAMING_INCOMPLETE) continue;
                m_onFrame(parser.message, relayBuffer);
            }
        } else if (n == -1) {
            std::puts("Read ERROR");
            std::fflush(stdout);
            vantor::sleepFor(std::chrono::seconds(1));
        }
    }
    m_started = false;
    if (!isOpen()) {
        std::puts("Closed UART");
        std::fflush(stdout);
    }
}
