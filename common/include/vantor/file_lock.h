// A file shared between processes under an advisory lock (flock on "<path>.lock").
// Each operation takes the lock, trying `attempts` times `delayMs` apart, and throws
// lockfile_error when it cannot. Writes replace the file atomically.
#pragma once

#include <string>
#include <vector>

namespace vantor {

class FileLock {
public:
    FileLock(std::string path, int attempts, int delayMs);

    void writeToFile(const std::vector<char>& data);
    // All bytes of the file; an empty vector when it does not exist.
    std::vector<char> readBinaryFromFile();

    const std::string& path() const { return m_path; }
    std::string lockPath() const { return m_path + ".lock"; }

private:
    std::string m_path;
    int m_attempts;
    int m_delayMs;
};

}  // namespace vantor
