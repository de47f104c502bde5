// What the updater's tests share: a recording logger and LED, the option flags reset
// around each test, and packages made with the real tar, gzip and md5sum.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Updater.h"
#include "UpdaterFlags.h"
#include "logger.h"
#include "test_support.h"
#include "vantor/globals.h"
#include "vantor/shell.h"

namespace updater_test {

using vantor::test::readFile;
using vantor::test::TempDir;
using vantor::test::writeFile;

using vantor::test::LogLines;
using vantor::test::RecordingLogger;

// Installs a recording logger, resets the flags and the progress state; undoes it after.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        vantor::Logger::install(new RecordingLogger(&log));
        UpdaterFlags::get() = UpdaterFlags{};
        vantor::Globals::m_flash_state = -1;
    }
    void TearDown() override {
        vantor::Logger::install(nullptr);
        UpdaterFlags::get() = UpdaterFlags{};
    }
    static int64_t state() { return vantor::Globals::m_flash_state.load(); }

    LogLines log;
    TempDir tmp;
};

// Runs a shell line of quoted words; its exit status.
inline int sh(const std::vector<std::string>& words) {
    std::string line;
    if (!vantor::build_command(line, words, 1 << 16)) return -1;
    return vantor::execute_command(line);
}

// The digest the md5sum tool prints for a file.
inline std::string md5Tool(const std::string& path) {
    std::string line;
    vantor::build_command(line, {"md5sum", "--", path}, 1 << 16);
    return vantor::execute_command_ret(line).substr(0, 32);
}

// An update package at `packagePath` (a .tar.gz whose top level is package_overlay)
// holding `files` (relative path, content) below the overlay, and its hash file in the
// md5sum tool's own form, "digest  name".
inline void makePackage(const std::string& workDir, const std::string& packagePath,
                        const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string src = workDir + "/package-src";
    for (const auto& [rel, content] : files) {
        const std::string path = src + "/package_overlay/" + rel;
        ASSERT_EQ(sh({"mkdir", "-p", "--", path.substr(0, path.rfind('/'))}), 0);
        writeFile(path, content);
    }
    std::string line;
    ASSERT_TRUE(vantor::build_command(line, {"tar", "-C", src, "-cf", "-", "package_overlay"}, 1 << 16));
    std::string out;
    ASSERT_TRUE(vantor::build_command(out, {packagePath}, 1 << 16));
    ASSERT_EQ(vantor::execute_command(line + " | gzip -c > " + out), 0);
    const std::string name = packagePath.substr(packagePath.rfind('/') + 1);
    writeFile(packagePath + ".md5", md5Tool(packagePath) + "  " + name + "\n");
    ASSERT_EQ(sh({"rm", "-rf", "--", src}), 0);
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The Updater's waits, recorded instead of slept.
struct Waits {
    std::vector<long> seconds;
    Updater::Wait fn() {
        return [this](std::chrono::seconds s) { seconds.push_back(static_cast<long>(s.count())); };
    }
};

}  // namespace updater_test
