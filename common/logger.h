// The logging frame every program of the unit carries.
//
// All program code logs through Logger::log, a printf-style entry checked by the
// compiler. The text is formatted into a 4096-byte stack buffer under one process-wide
// mutex and handed, finished, to the installed logger; spdlog never formats it again,
// so braces and percent signs in a message stay literal. Until a program installs its
// logger, messages go to standard error as "[FALLBACK] ...".
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "vantor/defaults.h"

namespace vantor {

enum class level : int32_t { trace = 0, debug, info, warn, error, critical, off };

class LoggerI {
public:
    virtual ~LoggerI() = default;
    virtual void log(level lvl, const char* text) = 0;
    virtual void set_level(level lvl) = 0;
    virtual void flush() = 0;
    virtual void enable_backtrace(unsigned count) = 0;
    virtual void dump_backtrace() = 0;
};

class SpdLogger : public LoggerI {
public:
    static constexpr std::size_t kMaxFileSize = 524288;
    static constexpr std::size_t kMaxFiles = 3;

    SpdLogger(std::string name, std::string filePath) {
        auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
            spdlog::color_mode::automatic);
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            filePath, kMaxFileSize, kMaxFiles, false);
        spdlog::sinks_init_list sinks{console, file};
        m_logger = std::make_shared<spdlog::logger>(name, sinks);
        // A logger that replaces one of the same name takes over its registry entry.
        spdlog::drop(name);
        spdlog::initialize_logger(m_logger);
    }

    void log(level lvl, const char* text) override {
        m_logger->log(toSpd(lvl), spdlog::string_view_t(text, std::strlen(text)));
    }
    void set_level(level lvl) override { m_logger->set_level(toSpd(lvl)); }
    void flush() override { m_logger->flush(); }
    void enable_backtrace(unsigned count) override { m_logger->enable_backtrace(count); }
    void dump_backtrace() override { m_logger->dump_backtrace(); }

private:
    static spdlog::level::level_enum toSpd(level lvl) {
        return static_cast<spdlog::level::level_enum>(static_cast<int32_t>(lvl));
    }
    std::shared_ptr<spdlog::logger> m_logger;
};

class Logger {
public:
    static constexpr std::size_t kBufferSize = 4096;
    static constexpr const char* kFormatError =
        "Log message formatting error - message too long or invalid";

    // Both are defined once, in libvantor-common.
    static std::mutex m_mutex;
    static LoggerI* m_ilogger;

    static void log(level lvl, const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_ilogger)
                format_and_log(lvl, format, args);
            else
                fallback_log(format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
    }

    // Only with m_mutex held and a logger installed.
    static void format_and_log(level lvl, const char* format, va_list args)
        __attribute__((format(printf, 2, 0))) {
        char buffer[kBufferSize];
        int n = std::vsnprintf(buffer, sizeof buffer, format, args);
        m_ilogger->log(lvl, (n >= 1 && n < static_cast<int>(kBufferSize)) ? buffer : kFormatError);
    }

    static void fallback_log(const char* format, va_list args)
        __attribute__((format(printf, 1, 0))) {
        char buffer[kBufferSize];
        int n = std::vsnprintf(buffer, sizeof buffer, format, args);
        if (n >= 1 && n < static_cast<int>(kBufferSize)) {
            std::fprintf(stderr, "[FALLBACK] %s\n", buffer);
        } else {
            static const char kText[] = "[FALLBACK] Log message formatting error\n";
            std::fwrite(kText, 1, sizeof kText - 1, stderr);
        }
    }

    static void flush() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ilogger) m_ilogger->flush();
    }

    // Replaces the installed logger; the frame owns it from here on.
    static void install(LoggerI* logger) {
        std::lock_guard<std::mutex> lock(m_mutex);
        LoggerI* old = m_ilogger;
        m_ilogger = logger;
        delete old;
    }
};

// The install steps every program runs once its command line is parsed: a console and
// rotating-file logger named after the program, trace with --verbose, else off. Throws
// when the logger cannot be built; the previous one (none) stays.
inline void installLogger(const std::string& name, bool verbose,
                          const std::string& directory = Defaults::log_path) {
    std::lock_guard<std::mutex> lock(Logger::m_mutex);
    std::unique_ptr<LoggerI> logger(new SpdLogger(name, directory + "/" + name + ".log"));
    delete Logger::m_ilogger;
    Logger::m_ilogger = logger.release();
    Logger::m_ilogger->set_level(verbose ? level::trace : level::off);
    Logger::m_ilogger->enable_backtrace(10);
}

// For program entries: installs the logger or says why not on standard error.
inline bool tryInstallLogger(const std::string& name, bool verbose,
                             const std::string& directory = Defaults::log_path) {
    try {
        installLogger(name, verbose, directory);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: cannot set up logging: %s\n", name.c_str(), e.what());
        return false;
    }
}

}  // namespace vantor
