// What the fuzz targets share: quiet logs, the input as text or as a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "logger.h"

namespace fuzz {

// Every message is still formatted, as in the programs, then dropped.
class QuietLogger : public vantor::LoggerI {
public:
    void log(vantor::level, const char*) override {}
    void set_level(vantor::level) override {}
    void flush() override {}
    void enable_backtrace(unsigned) override {}
    void dump_backtrace() override {}
};

inline void quietLogs() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    vantor::Logger::install(new QuietLogger);
}

inline std::string text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A file of this process's own for the parsers that read one; its folder goes at exit.
inline const std::string& scratchFile() {
    static const std::string path = [] {
        char folder[] = "/tmp/vantor-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        static std::string dir = folder;
        std::atexit([] {
            std::remove((dir + "/input").c_str());
            std::remove((dir + "/input.tmp").c_str());
            rmdir(dir.c_str());
        });
        return dir + "/input";
    }();
    return path;
}

inline const std::string& writeScratch(const uint8_t* data, size_t size) {
    const std::string& path = scratchFile();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return path;
}

}  // namespace fuzz
