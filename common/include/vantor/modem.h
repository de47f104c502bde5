// Modem control. QMIDeviceCtl drives a QMI modem through the qmicli tool; failures to
// reach the modem throw modem_error. DummyModemCtl stands for a board without one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantor/board_config.h"

namespace vantor {

struct CardStatus {
    int32_t cardState = 0;  // 0 absent, 1 present, 2 error
    std::string appState;
};

class ModemCtlI {
public:
    virtual ~ModemCtlI() = default;
    // The IMEI, 0 when there is none.
    virtual uint64_t getIMEI() = 0;
    virtual bool setPowerState(bool on) = 0;
};

class DummyModemCtl : public ModemCtlI {
public:
    explicit DummyModemCtl(std::string wanInterface);
    // The "imei" of the board configuration.
    uint64_t getIMEI() override;
    bool setPowerState(bool on) override;

private:
    std::string m_interface;
};

class QMIDeviceCtl : public ModemCtlI {
public:
    explicit QMIDeviceCtl(std::string devicePath, std::string tool = "qmicli");

    uint64_t getIMEI() override;
    bool setPowerState(bool on) override;
    std::vector<CardStatus> getCardStatus();
    bool uimPowerOffSim(uint8_t slot);
    bool uimPowerOnSim(uint8_t slot);
    bool stopAutoconnect();
    bool startAutoconnect();

private:
    // Runs the tool with the device and the arguments; its output, or modem_error.
    std::string run(const std::vector<std::string>& args);
    bool attempt(const std::vector<std::string>& args);
    std::string m_device;
    std::string m_tool;
};

// The board's modem: a DummyModemCtl on the WAN interface when modemType is not 0,
// else a QMIDeviceCtl on the QMI device (`qmiDevice`, or the board's when empty).
std::unique_ptr<ModemCtlI> make_modem_ctl(const BoardConfig& board,
                                          const std::string& qmiDevice = "");

}  // namespace vantor
