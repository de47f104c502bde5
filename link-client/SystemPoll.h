// What one poll of the system thread decides, apart from the clock and the hardware:
// the traffic indication of the LED and the setup button's long presses.
#pragma once

#include <cstdint>

class SystemPoll {
public:
    static constexpr uint8_t kMissesForLoss = 20;
    static constexpr uint8_t kPressesForBind = 5;    // more than this: bind
    static constexpr uint8_t kPressesForReset = 120; // more than this: settings reset

    // Reset: the white "settings were reset" colour, held until the button is released.
    enum class Led { Active, Error, Reset };
    struct Result {
        Led led = Led::Error;
        bool bind = false;
        bool reset = false;
    };

    // `traffic`: a server datagram arrived since the last poll. `button`: the line's
    // value (1 released, 0 pressed, -1 read error), or no button at all.
    Result poll(bool traffic, bool haveButton, int button);

    bool trafficSeen() const { return m_trafficSeen; }
    uint8_t misses() const { return m_misses; }
    uint8_t presses() const { return m_presses; }

private:
    bool m_trafficSeen = false;
    uint8_t m_misses = 0;
    uint8_t m_presses = 0;
    bool m_resetDone = false;  // the current press has already reset the settings
};
