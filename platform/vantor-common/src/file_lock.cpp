/*
 * Reads and writes a whole file under an flock, exclusive for writers and shared for readers. Each
 * operation holds a LockGuard on the path from lockPath() until it returns or throws. The lock is
 * advisory, so it only holds back those who take it too.
 */
#include "vantor/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "fs_util.h"
#include "vantor/exceptions.h"

namespace vantor {

namespace {

// Holds flock on the lock file for one operation.
class LockGuard {
public:
    // Tries without blocking and sleeps between attempts, so the wait is bounded: 5 attempts 100
    // ms apart sleep at most 4 times, 400 ms. If it throws, the destructor does not run, so it
    // closes the descriptor itself.
    LockGuard(const std::string& lockPath, int operation, int attempts, int delayMs) {
        try {
            fs::make_dirs(fs::parent_of(lockPath));
        } catch (const std::exception& e) {
            throw lockfile_error(e.what());
        }
        m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0)
            throw lockfile_error("Cannot open lock file '" + lockPath + "': " + std::strerror(errno));
        if (attempts < 1) attempts = 1;
        for (int i = 0; i < attempts; ++i) {
            if (i > 0 && delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            if (::flock(m_fd, operation | LOCK_NB) == 0) return;
            // Only a lock held elsewhere or an interrupted call is worth another attempt.
            if (errno != EWOULDBLOCK && errno != EINTR) break;
        }
        int saved = errno;
        ::close(m_fd);
        throw lockfile_error("Cannot lock '" + lockPath + "' after " + std::to_string(attempts) +
                             " attempts: " + std::strerror(saved));
    }
    ~LockGuard() { ::close(m_fd); }  // closing the descriptor releases the lock
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    int m_fd = -1;
};

}  // namespace

FileLock::FileLock(std::string path, int attempts, int delayMs)
    : m_path(std::move(path)), m_attempts(attempts), m_delayMs(delayMs) {}

void FileLock::writeToFile(const std::vector<char>& data) {
    // The lock must not sit on m_path itself: the write replaces that file by rename, and the lock
    // would stay with the old inode.
    LockGuard lock(lockPath(), LOCK_EX, m_attempts, m_delayMs);
    fs::write_atomically(m_path, data.data(), data.size());
}

std::vector<char> FileLock::readBinaryFromFile() {
    LockGuard lock(lockPath(), LOCK_SH, m_attempts, m_delayMs);
    std::vector<char> bytes;
    int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A file that does not exist yet reads as empty; other failures throw.
        if (errno == ENOENT) return bytes;
        throw std::runtime_error("Cannot open '" + m_path + "': " + std::strerror(errno));
    }
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            throw std::runtime_error("Cannot read '" + m_path + "': " + std::strerror(saved));
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace vantor
