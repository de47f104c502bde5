/*
 * Claims one GPIO line as an input in the constructor, reads its level on request and gives line
 * and chip back in the destructor.
 */
#include "Button.h"

#include <gpiod.h>

#include <cstdio>

Button::Button(const std::string& chip, int line, const std::string& consumer) {
    m_chip = gpiod_chip_open_by_name(chip.c_str());
    if (!m_chip) {
        perror("Open chip failed");
        return;
    }
    gpiod_line* handle = gpiod_chip_get_line(m_chip, static_cast<unsigned>(line));
    if (!handle) {
        perror("Get line failed");
        gpiod_chip_close(m_chip);
        m_chip = nullptr;
        return;
    }
    if (gpiod_line_request_input(handle, consumer.c_str()) < 0) {
        perror("Request input failed");
        gpiod_line_release(handle);
        gpiod_chip_close(m_chip);
        m_chip = nullptr;
        return;
    }
    // Set only after every step has worked, so available() is true exactly when read() has a
    // requested line to use.
    m_line = handle;
}

Button::~Button() {
    if (m_line) gpiod_line_release(m_line);
    if (m_chip) gpiod_chip_close(m_chip);
}

int Button::read() {
    int value = gpiod_line_get_value(m_line);
    if (value < 0) {
        perror("Get value failed");
        return -1;
    }
    return value;
}
