// The system thread: TIMESTAMP and HEARTBEAT every 500 ms, the LED's traffic
// indication and the setup button.
#include <chrono>
#include <cstdio>
#include <memory>

#include "Button.h"
#include "SystemPoll.h"
#include "TorvaneClient.h"
#include "logger.h"
#include "vantor/common.h"
#include "vantor/sleep.h"

using vantor::Globals;
using vantor::level;
using vantor::Logger;

void TorvaneClient::systemLoop() {
    const auto& board = Globals::m_board_config;
    std::unique_ptr<Button> button;
    if (board.buttonEnabled) {
        button = std::make_unique<Button>(board.buttonGpioChip, board.buttonGpioLine,
                                          board.buttonGpioConsumer);
        // Without the button the unit still keeps its session alive.
        if (!button->available()) {
            Logger::log(level::error, "setup button unavailable on %s line %d",
                        board.buttonGpioChip.c_str(), board.buttonGpioLine);
            button.reset();
        }
    }
    serverTraffic.exchange(false);
    SystemPoll poll;
    unsigned failedRounds = 0, silentPolls = 0;

    while (Globals::m_threads_started) {
        const bool connected = status == 2;
        if (connected) {
            const bool timestampSent = sendTimestamp() > 0;
            const bool heartbeatSent = sendHeartbeat() > 0;
            failedRounds = timestampSent && heartbeatSent ? 0 : failedRounds + 1;
        }
        bool traffic = serverTraffic.exchange(false);
        silentPolls = traffic ? 0 : silentPolls + 1;
        if (connected && failedRounds >= kFailedRoundsForReopen) {
            // No route for a while: a fresh resolve and socket, as the AUTH loop does.
            reopenServerSocket();
            failedRounds = 0;
        } else if (connected && silentPolls >= kSilentPollsForRefresh) {
            serverSocket->refreshPeer();
            silentPolls = 0;
        }
        int value = button ? button->read() : 1;
        SystemPoll::Result result = poll.poll(traffic, button != nullptr, value);

        if (result.led == SystemPoll::Led::Active)
            ledCtl->showActive();
        else if (result.led == SystemPoll::Led::Error)
            ledCtl->showError();
        if (result.bind) {
            sendBind();
            std::puts("Send BIND");
            std::fflush(stdout);
            ledCtl->setColor(63, 0, 63);
        }
        if (result.reset) {
            Globals::m_parameters.resetToDefault();
            Globals::m_parameters.save();
            std::puts("RESET PARAMS");
            std::fflush(stdout);
        }
        if (result.led == SystemPoll::Led::Reset) ledCtl->setColor(63, 63, 63);
        vantor::sleepFor(std::chrono::milliseconds(500));
    }
}
