// Shared types of the WebRTC and WebSocket layer.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rtc {

using std::byte;
using binary = std::vector<byte>;
using message_variant = std::variant<binary, std::string>;

enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };
using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Routes the layer's own log to the callback, from the given level up (None: silent).
// Without a callback, messages go to standard error.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

// A callback slot that can be replaced or called from any thread; a call runs outside
// the slot's lock, on a copy, so a callback may replace itself.
template <typename... Args>
class synchronized_callback {
public:
    synchronized_callback() = default;
    synchronized_callback(const synchronized_callback&) = delete;
    synchronized_callback& operator=(const synchronized_callback&) = delete;

    synchronized_callback& operator=(std::function<void(Args...)> func) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_func = std::move(func);
        return *this;
    }
    bool call(Args... args) const {
        std::function<void(Args...)> func;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            func = m_func;
        }
        if (!func) return false;
        func(std::move(args)...);
        return true;
    }
    void operator()(Args... args) const { call(std::move(args)...); }
    explicit operator bool() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return bool(m_func);
    }

private:
    mutable std::mutex m_mutex;
    std::function<void(Args...)> m_func;
};

namespace impl {
// The layer's internal log entry; cheap when the level is filtered out.
bool logEnabled(LogLevel level);
void log(LogLevel level, const std::string& message);
}  // namespace impl

}  // namespace rtc
