// What the fuzz targets share: quiet logs, the input as text or as a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// A new folder under $TMPDIR (scripts/fuzz points it into its own run folder) or /tmp.
inline std::string makeFolder(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (!mkdtemp(folder.data())) std::abort();
    return folder;
}

// A file of this process's own for the parsers that read one; its folder goes at exit.
inline const std::string& scratchFile() {
    static const std::string path = [] {
        static std::string dir = makeFolder("vantor-fuzz-");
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

// For targets that drive a whole server: mount and network namespaces of the process's
// own, /etc on a throwaway overlay (the settings the server saves land there) and only
// loopback, so nothing reaches the machine's files or network. Needs root; without it
// the target stops rather than write the machine's /etc.
inline void isolate() {
    auto fail = [](const char* what) {
        std::perror(what);
        std::fprintf(stderr, "this fuzz target needs root to isolate itself\n");
        std::_Exit(2);
    };
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount --make-rprivate /");
    static std::string dir = makeFolder("vantor-fuzz-etc-");
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") != 0) fail("mount tmpfs");
    mkdir((dir + "/upper").c_str(), 0755);
    mkdir((dir + "/work").c_str(), 0755);
    const std::string options = "lowerdir=/etc,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) fail("mount overlay /etc");
    std::atexit([] {
        umount2("/etc", MNT_DETACH);
        umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    });
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq lo {};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    if (sock < 0 || ioctl(sock, SIOCGIFFLAGS, &lo) != 0) fail("loopback");
    lo.ifr_flags |= IFF_UP;
    if (ioctl(sock, SIOCSIFFLAGS, &lo) != 0) fail("loopback up");
    close(sock);
}

}  // namespace fuzz
