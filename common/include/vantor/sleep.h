#pragma once

#include <cerrno>
#include <chrono>
#include <ctime>

namespace vantor {

// A sleep that a signal does not cut short: it goes on for the time that remains.
inline void sleepFor(std::chrono::nanoseconds duration) {
    timespec request{static_cast<time_t>(duration.count() / 1000000000),
                     static_cast<long>(duration.count() % 1000000000)};
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

}  // namespace vantor
