/*
 * Shows a colour or status on an RGB LED over I2C and records it as one line in a state file.
 * RGBLedI2C keeps the two paths, and make_ctl builds a controller that opens the device. Every
 * indication goes through show, which under one mutex writes the LED and then the file. Without a
 * usable device the state file is still kept up to date.
 */
#include "vantor/led.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs_util.h"
#include "logger.h"
#include "vantor/defaults.h"

namespace vantor {

namespace {

// The LED driver's bus address and its PWM registers for red, green and blue.
constexpr int kI2cAddress = 0x30;
// In the same order as the levels array in writeChannels.
constexpr unsigned char kChannelRegisters[3] = {0x01, 0x02, 0x03};
constexpr int kMaxLevel = 63;

class I2cLedCtl final : public LedCtlI {
public:
    I2cLedCtl(const std::string& device, std::string stateFile) : m_stateFile(std::move(stateFile)) {
        // An empty name means there is no LED, so nothing is logged.
        if (device.empty()) return;
        int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            Logger::log(level::warn, "LED device %s not available: %s", device.c_str(),
                        std::strerror(errno));
            return;
        }
        // Binds the address to the descriptor; the plain write calls later go to that chip. m_fd
        // is set only once this has worked.
        if (ioctl(fd, I2C_SLAVE, kI2cAddress) < 0) {
            Logger::log(level::warn, "LED device %s: cannot select address 0x%x: %s",
                        device.c_str(), kI2cAddress, std::strerror(errno));
            ::close(fd);
            return;
        }
        m_fd = fd;
    }
    ~I2cLedCtl() {
        if (m_fd >= 0) ::close(m_fd);
    }

    void setColor(int red, int green, int blue) override {
        // Clamped before the line is built, so the file holds what the LED was given: 300 0 10 is
        // recorded as "color 63 0 10".
        red = clamp(red), green = clamp(green), blue = clamp(blue);
        show(red, green, blue,
             "color " + std::to_string(red) + " " + std::to_string(green) + " " + std::to_string(blue));
    }
    void showError() override { show(kMaxLevel, 0, 0, "error"); }
    void showOk() override { show(0, kMaxLevel, 0, "ok"); }
    void showActive() override { show(0, 0, kMaxLevel, "active"); }
    void showBusy() override { show(kMaxLevel, kMaxLevel, 0, "busy"); }

private:
    static int clamp(int v) { return std::min(std::max(v, 0), kMaxLevel); }

    void show(int red, int green, int blue, const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        writeChannels(red, green, blue);
        // The same indication again leaves the file as it is.
        if (line == m_lastLine) return;
        std::string text = line + "\n";
        try {
            fs::write_atomically(m_stateFile, text.data(), text.size());
            // Remembered only after a successful write, so the same indication tries the file
            // again after a failure. m_stateFailed limits the log to one warning per run of
            // failures.
            m_lastLine = line;
            m_stateFailed = false;
        } catch (const std::exception& e) {
            if (!m_stateFailed) Logger::log(level::warn, "LED state file: %s", e.what());
            m_stateFailed = true;
        }
    }

    // Call with m_mutex held. Each message is a register number followed by its level; the first
    // failure skips the remaining channels, and the next indication sends all three again.
    void writeChannels(int red, int green, int blue) {
        if (m_fd < 0) return;
        const int levels[3] = {red, green, blue};
        for (int i = 0; i < 3; ++i) {
            unsigned char frame[2] = {kChannelRegisters[i], static_cast<unsigned char>(levels[i])};
            if (::write(m_fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
                if (!m_writeFailed)
                    Logger::log(level::warn, "LED write failed: %s", std::strerror(errno));
                m_writeFailed = true;
                return;
            }
        }
        m_writeFailed = false;
    }

    std::mutex m_mutex;
    std::string m_stateFile;
    std::string m_lastLine;
    int m_fd = -1;
    bool m_writeFailed = false;
    bool m_stateFailed = false;
};

}  // namespace

RGBLedI2C::RGBLedI2C(std::string device, std::string stateFile)
    : m_device(std::move(device)),
      m_stateFile(stateFile.empty() ? Defaults::led_state_file : std::move(stateFile)) {}

// Each call opens the device anew, and the controllers share neither mutex nor last line.
std::shared_ptr<LedCtlI> RGBLedI2C::make_ctl() {
    return std::make_shared<I2cLedCtl>(m_device, m_stateFile);
}

}  // namespace vantor
