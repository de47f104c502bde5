// The board's fixed configuration: which devices the programs drive.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vantor {

struct BoardConfig {
    std::string ledI2cDevice = "/dev/i2c-1";
    std::string fcUartPath = "/dev/ttyS1";
    std::string rcUartPath = "/dev/ttyS2";
    bool rcUartEnabled = true;
    std::string buttonGpioConsumer = "vantor";
    std::string buttonGpioChip = "gpiochip0";
    int buttonGpioLine = 0;
    bool buttonEnabled = true;
    std::string wanInterface = "wwan0";
    int modemType = 0;  // 0: QMI modem; other values: none (254: no modem steps at all)
    std::string qmiDevicePath = "/dev/cdc-wdm0";
    bool localUpdateEnabled = false;

    // The IMEI a DummyModemCtl reports.
    uint64_t imei = 0;
    // Service bit -> name of its script in the init script directory.
    std::map<uint32_t, std::string> services = defaultServices();

    static std::map<uint32_t, std::string> defaultServices();

    // Reads the JSON file; a missing file gives the defaults, a damaged one is logged
    // and gives the defaults. Keys missing from the file keep their defaults.
    static BoardConfig load(const std::string& path);
};

}  // namespace vantor
