// The layer's own log: filtered by level, handed to the program's callback.
//
// Callers never pass a URL query, a header, a token or a password in a message.
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "rtc/common.hpp"

namespace rtc {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::None)};
std::mutex g_mutex;  // guards g_callback only, never held while it runs
std::shared_ptr<const LogCallback> g_callback;

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Fatal: return "FATAL";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warning: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Verbose: return "VERBOSE";
        case LogLevel::None: break;
    }
    return "NONE";
}

}  // namespace

void InitLogger(LogLevel level, LogCallback callback) {
    std::shared_ptr<const LogCallback> next;
    if (callback) next = std::make_shared<const LogCallback>(std::move(callback));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_callback.swap(next);
    }
    g_level.store(static_cast<int>(level));
    // The previous callback is released here, outside the lock.
}

namespace impl {

bool logEnabled(LogLevel level) {
    return level != LogLevel::None && static_cast<int>(level) <= g_level.load();
}

void log(LogLevel level, const std::string& message) {
    if (!logEnabled(level)) return;
    std::shared_ptr<const LogCallback> callback;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        callback = g_callback;
    }
    if (!callback) {
        std::fprintf(stderr, "rtc %s: %s\n", levelName(level), message.c_str());
        return;
    }
    try {
        (*callback)(level, message);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rtc: log callback failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "rtc: log callback failed\n");
    }
}

}  // namespace impl
}  // namespace rtc
