/*
 * Turns each poll's traffic flag and button reading into an LED state and bind or reset requests;
 * its counters last from call to call, so time is measured in polls.
 */
#include "SystemPoll.h"

SystemPoll::Result SystemPoll::poll(bool traffic, bool haveButton, int button) {
    Result result;
    if (traffic)
        m_trafficSeen = true;
    else
        ++m_misses;

    if (m_misses == kMissesForLoss) {
        m_misses = 0;
        m_trafficSeen = false;
        result.led = Led::Error;
    } else {
        result.led = m_trafficSeen ? Led::Active : Led::Error;
    }

    if (haveButton) {
        // A read error (-1) counts as a release and ends the press.
        if (button != 0) {
            m_presses = 0;
            m_resetDone = false;
        } else if (m_resetDone) {
            // One reset per press; the unit goes on, showing that it happened.
            result.led = Led::Reset;
        } else {
            ++m_presses;
            // Bind is set from the 6th pressed poll up to the 121st, which sets reset as well.
            if (m_presses > kPressesForBind) {
                result.bind = true;
                if (m_presses > kPressesForReset) {
                    result.reset = true;
                    result.led = Led::Reset;
                    m_resetDone = true;
                    m_presses = 0;
                }
            }
        }
    }
    return result;
}
