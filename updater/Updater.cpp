// The Updater object and its status LED task.
#include "Updater.h"

#include "CurlClient.h"
#include "logger.h"
#include "vantor/globals.h"
#include "vantor/sleep.h"

using vantor::level;
using vantor::Logger;

// Stores into a process-wide value that the LED task polls.
void setFlashState(int64_t state) { vantor::Globals::m_flash_state.exchange(state); }

void Updater::defaultWait(std::chrono::seconds duration) { vantor::sleepFor(duration); }

Updater::Updater(std::shared_ptr<vantor::LedCtlI> led, Wait wait)
    : m_wait(std::move(wait)),
      m_clientFactory([](const std::string& url) { return std::make_unique<CurlClient>(url); }),
      // by address: a reference to a Thumb function is odd-aligned, which UBSan rejects
      m_imeiSource(&readModemImei),
      m_settings(&vantor::Globals::m_parameters) {
    m_task = std::async(std::launch::async, [this, led] { ledTask(led); });
}

Updater::~Updater() {
    m_running = false;
    // The task uses this object, so it must have ended before the members go; that takes about one
    // half-second round.
    if (m_task.valid()) m_task.wait();
    m_wait(std::chrono::seconds(3));
}

void showProgress(vantor::LedCtlI& led, int64_t state, bool& alternate) {
    bool flips = true;
    switch (state) {
        case 0: led.showOk(); flips = false; break;
        // State 1 with `alternate` false shows active, then flips, so the next round shows error.
        case 1: alternate ? led.showError() : led.showActive(); break;
        case 2: alternate ? led.showBusy() : led.showError(); break;
        case 3: led.showBusy(); flips = false; break;
        case 4: alternate ? led.showBusy() : led.showActive(); break;
        case 254: led.showError(); flips = false; break;
        default: led.setColor(0, 0, 0); flips = false; break;
    }
    if (flips) alternate = !alternate;
}

void Updater::ledTask(std::shared_ptr<vantor::LedCtlI> led) {
    if (!led) return;
    bool alternate = false;
    while (m_running) {
        try {
            // Read once a round: a state replaced within the half second may never be shown.
            int64_t state = vantor::Globals::m_flash_state.load();
            led->setColor(0, 0, 0);
            vantor::sleepFor(std::chrono::milliseconds(250));
            showProgress(*led, state, alternate);
            vantor::sleepFor(std::chrono::milliseconds(250));
        } catch (...) {
            // The LED is only a display: a failure of it must not end the update.
            vantor::sleepFor(std::chrono::milliseconds(500));
        }
    }
}
