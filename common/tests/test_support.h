// Small helpers the unit tests share: a private temporary folder, whole-file reads
// and writes, a logger that records every line, capturing one of the process's output streams, polling waits and child
// processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "logger.h"

// Handed to posix_spawnp so that a child inherits the environment of the test.
extern char** environ;

namespace vantor::test {

// Owns its folder: the destructor removes it with everything inside, so a copy would delete it
// under the other object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantor-test-XXXXXX").string();
        // mkdtemp replaces the X's in place with a unique suffix, so the real path is known only
        // after the call and test runs side by side do not collide.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream out;
    // For an empty file this insertion sets the fail bit of the string stream, but str() still
    // gives an empty string.
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        // The inner block closes the stream, and so writes the text out, before the mode is set.
        // The chmod call then gives exactly the wanted bits, whatever the umask or the mode of an
        // existing file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

// Sends a standard stream (STDOUT_FILENO or STDERR_FILENO) into a temporary file
// until stop(), which gives what was written.
class CaptureFd {
public:
    explicit CaptureFd(int fd) : m_fd(fd), m_file(m_dir / "captured") {
        // Text buffered earlier belongs to the old stream; left in the buffer, it would turn up in
        // the capture.
        flushAll();
        m_saved = ::dup(m_fd);
        // The spare descriptor is close-on-exec, but the copy dup2 makes is not, so child
        // processes write into the capture too.
        int target = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(target, m_fd);
        ::close(target);
    }
    ~CaptureFd() { restore(); }

    std::string stop() {
        restore();
        return readFile(m_file);
    }

private:
    static void flushAll() {
        std::fflush(stdout);
        std::fflush(stderr);
    }
    void restore() {
        // Makes a second call do nothing, so the destructor can follow stop().
        if (m_saved < 0) return;
        // Must come before the stream is switched back, or buffered text would go to the real
        // stream and be lost from the capture.
        flushAll();
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
    }

    int m_fd;
    TempDir m_dir;
    std::string m_file;
    int m_saved = -1;
};

// Every finished log line, "<level> <text>".
class LogLines {
public:
    std::vector<std::string> lines() const {
        // Returns a copy made under the lock. count() and contains() search such a copy and take
        // no lock of their own, as the mutex is not recursive.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    void add(vantor::level lvl, const char* text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The level is written as its number, so an error "x" is stored as "4 x".
        m_lines.push_back(std::to_string(static_cast<int>(lvl)) + " " + text);
    }
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines()) n += l == line;
        return n;
    }
    bool contains(const std::string& part) const {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class RecordingLogger : public vantor::LoggerI {
public:
    // The lines are borrowed and must outlive this logger. Logger::install takes ownership of the
    // logger and deletes it on replacement, while the recorded lines stay readable.
    explicit RecordingLogger(LogLines* lines) : m_lines(lines) {}
    void log(vantor::level lvl, const char* text) override { m_lines->add(lvl, text); }
    void set_level(vantor::level) override {}
    void flush() override {}
    void enable_backtrace(unsigned) override {}
    void dump_backtrace() override {}

private:
    LogLines* m_lines;
};

// Polls until the condition holds or the generous bound passes.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        // Looked at only after the condition has failed, so a condition that already holds
        // succeeds at once, even with a bound of zero.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A child process started from an argument list; killed and reaped when dropped.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, int stderrFd = -1) {
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which live until the spawn call returns. The
        // cast only meets the char* signature.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
        // The program is searched for in PATH. A failed start leaves -1, which started() reports
        // and stop() and wait() turn away.
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    // Kills the child (when still running) and reaps it.
    void stop() {
        // This guard matters: kill with -1 would signal every process the user may signal.
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        // Once reaped, the number can be given to another process, so it must not be used again.
        m_pid = -1;
    }
    // Waits for the child to end by itself; its exit status, -1 otherwise.
    int wait() {
        if (m_pid <= 0) return -1;
        int status = 0;
        // Blocks with no time limit. A child that a signal ended gives -1, like one that never
        // started.
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

}  // namespace vantor::test
