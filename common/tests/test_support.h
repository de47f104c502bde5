// Small helpers the unit tests share: a private temporary folder, whole-file reads
// and writes, and capturing one of the process's output streams.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vantor::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantor-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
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
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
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
        flushAll();
        m_saved = ::dup(m_fd);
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
        if (m_saved < 0) return;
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

}  // namespace vantor::test
