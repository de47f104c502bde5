/*
 * Quotes words into a single command line and runs such lines through /bin/sh, either for the exit
 * status alone or for the captured output. Both runners start their child with spawnShell and
 * collect it with waitStatus. They hand their text to the shell unchanged, so words holding spaces
 * or shell characters have to go through build_command or shell_quote first.
 */
#include "vantor/shell.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger.h"

namespace vantor {

namespace {

// Runs /bin/sh -c line with standard output and error on `outFd` (-1: inherited).
// Returns the child's pid, -1 when it could not be started.
pid_t spawnShell(const std::string& commandLine, int outFd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (outFd >= 0) {
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(outFd, STDERR_FILENO);
        }
        ::execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) Logger::log(level::error, "Cannot start a shell: %s", std::strerror(errno));
    return pid;
}

// Gives the shell's exit code, or -1 when the wait fails or a signal ended the shell. A child
// whose exec failed shows up here as 127, from its _exit.
int waitStatus(pid_t pid) {
    int status = 0;
    // A signal handler can interrupt waitpid; without the retry the child would stay uncollected.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            Logger::log(level::error, "Cannot wait for a shell: %s", std::strerror(errno));
            return -1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace

// Inside single quotes nothing can be escaped, so each quote ends the string, adds an escaped
// quote and starts a new string: it's becomes 'it'\''s'. Empty text becomes '', which the shell
// still counts as an argument.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool build_command(std::string& out, const std::vector<std::string>& words, std::size_t bufferSize) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += shell_quote(word);
    }
    // The extra byte is for the terminating NUL: a line of 9 characters needs a bufferSize of 10.
    // On failure `out` keeps its old value.
    if (line.size() + 1 > bufferSize) {
        Logger::log(level::error, "Command line of %zu bytes does not fit its %zu-byte buffer", line.size(),
                    bufferSize);
        return false;
    }
    out = std::move(line);
    return true;
}

int execute_command(const std::string& commandLine) {
    pid_t pid = spawnShell(commandLine, -1);
    return pid < 0 ? -1 : waitStatus(pid);
}

std::string execute_command_ret(const std::string& commandLine) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the shell; the dup2 copies do not
    // inherit the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        Logger::log(level::error, "Cannot make a pipe for a shell: %s", std::strerror(errno));
        return {};
    }
    // The parent drops its write end right after the fork; while it stayed open, the read loop
    // would never see end of file.
    pid_t pid = spawnShell(commandLine, fds[1]);
    ::close(fds[1]);
    std::string output;
    if (pid >= 0) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    // Waiting comes after reading: a child that fills the pipe blocks until it is drained, so
    // waiting first could hang both.
    if (pid >= 0) waitStatus(pid);
    return output;
}

}  // namespace vantor
