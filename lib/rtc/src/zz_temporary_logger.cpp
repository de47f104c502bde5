// Stand-in for the layer's logger until the WebSocket branch brings src/logger.cpp.
#include <cstdio>
#include <mutex>

#include "rtc/common.hpp"

namespace rtc {

namespace {
// Held for level and callback together, so a reader never sees the new level paired with the old
// callback.
std::mutex g_mutex;
LogLevel g_level = LogLevel::None;
LogCallback g_callback;
}  // namespace

void InitLogger(LogLevel level, LogCallback callback) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_level = level;
    g_callback = std::move(callback);
}

namespace impl {
bool logEnabled(LogLevel level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return level != LogLevel::None && int(level) <= int(g_level);
}
void log(LogLevel level, const std::string& message) {
    // Copied under the lock but called after it is released: the mutex is not recursive, so a
    // callback that logs or calls InitLogger would otherwise deadlock.
    LogCallback callback;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (level == LogLevel::None || int(level) > int(g_level)) return;
        callback = g_callback;
    }
    if (callback) callback(level, message);
    else std::fprintf(stderr, "rtc: %s\n", message.c_str());
}
}  // namespace impl

}  // namespace rtc
