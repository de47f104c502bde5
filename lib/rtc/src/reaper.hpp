// A process-wide thread that runs final teardowns which may not run where they were
// dropped (for example on the very thread a teardown has to join).
#pragma once

#include <functional>

namespace rtc::impl {

void reap(std::function<void()> task);

// Marks the current thread as running a user callback of the layer.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    static bool active();
};

// Runs a user callback: marks the thread and logs what it throws instead of letting
// it end the layer's thread.
void runUserCallback(const char* what, const std::function<void()>& callback);

}  // namespace rtc::impl
