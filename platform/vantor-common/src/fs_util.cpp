/*
 * Splits paths, creates folders and replaces files so that a reader sees either the old content or
 * the new. Errors leave as exceptions whose text comes from errno, so errno is kept intact up to
 * the throw.
 */
#include "fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vantor::fs {

namespace {

// Reads errno, so nothing that may change it can come between the failed call and this one.
std::runtime_error failure(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " '" + path + "': " + std::strerror(errno));
}

}  // namespace

std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void make_dirs(const std::string& dir) {
    if (dir.empty() || dir == "." || dir == "/") return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        errno = ENOTDIR;
        throw failure("Not a folder", dir);
    }
    // Recurses until a folder exists or the path is down to "/" or ".".
    make_dirs(parent_of(dir));
    // EEXIST is accepted because another process may create the folder after the stat above.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw failure("Cannot create folder", dir);
}

void write_atomically(const std::string& path, const char* data, std::size_t size, unsigned mode) {
    std::string dir = parent_of(path);
    make_dirs(dir);
    // The temporary file shares the target's folder because rename cannot cross file systems.
    std::string tmpl = path + ".tmpXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw failure("Cannot create temporary file for", path);
    const std::string tmp(name.data());
    auto fail = [&](const char* what) {
        int saved = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        return failure(what, path);
    };
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail("Cannot write");
        }
        // A write may take only part of the data, so the loop continues from there.
        done += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600, hence the explicit mode.
    if (::fchmod(fd, mode) != 0) throw fail("Cannot set the mode of");
    // Synced before the rename, or a power cut could leave the name on incomplete data.
    if (::fsync(fd) != 0) throw fail("Cannot sync");
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        throw failure("Cannot close", path);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        throw failure("Cannot replace", path);
    }
    // The rename itself must survive a power cut too.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace vantor::fs
