// The RGB status LED on its I2C bus. The last indication is also written to
// Defaults::led_state_file, so the unit's state can be seen without the LED.
// Nothing here throws: an LED that cannot be driven is no reason to stop.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace vantor {

// The slot order is the board library's: setColor first, three slots nothing here
// uses, then the indications. No virtual destructor comes before them; controllers are
// released through the shared pointer that make_ctl gives, which knows their type.
class LedCtlI {
public:
    // Channel values 0 to 63.
    virtual void setColor(int red, int green, int blue) = 0;
    virtual void reserved1() {}
    virtual void reserved2() {}
    virtual void reserved3() {}
    virtual void showError() = 0;   // red
    virtual void showOk() = 0;      // green
    virtual void showActive() = 0;  // blue
    virtual void showBusy() = 0;    // yellow

protected:
    LedCtlI() = default;
    LedCtlI(const LedCtlI&) = default;
    LedCtlI& operator=(const LedCtlI&) = default;
    ~LedCtlI() = default;
};

class RGBLedI2C {
public:
    explicit RGBLedI2C(std::string device, std::string stateFile = "");
    std::shared_ptr<LedCtlI> make_ctl();

private:
    std::string m_device;
    std::string m_stateFile;
};

}  // namespace vantor
