// The setup button on a GPIO line (libgpiod 1.x). The line is pulled low when pressed.
#pragma once

#include <string>

struct gpiod_chip;
struct gpiod_line;

class Button {
public:
    // Opens the chip and requests the line as an input; failures go to standard error
    // through perror and leave the button unavailable.
    Button(const std::string& chip, int line, const std::string& consumer);
    ~Button();
    Button(const Button&) = delete;
    Button& operator=(const Button&) = delete;

    bool available() const { return m_line != nullptr; }
    // 1 released, 0 pressed, -1 read error ("Get value failed" through perror).
    int read();

private:
    gpiod_chip* m_chip = nullptr;
    gpiod_line* m_line = nullptr;
};
