#include "vantor/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "logger.h"

namespace vantor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kAfterStopLimit = std::chrono::seconds(3);

std::atomic<const volatile std::sig_atomic_t*> g_stopFlag{nullptr};
std::atomic<bool> g_endWithCaller{false};

bool stopRequested() {
    const volatile std::sig_atomic_t* flag = g_stopFlag.load();
    return flag && *flag;
}

// Runs /bin/sh -c line with standard output and error on `outFd` (-1: inherited), as
// the leader of a new process group. Returns the child's pid, -1 when it could not be
// started.
pid_t spawnShell(const std::string& commandLine, int outFd) {
    const bool endWithCaller = g_endWithCaller.load();
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. What the program blocked
        // or ignored for itself must not reach the tools and the daemons they start.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        ::setpgid(0, 0);
        if (endWithCaller) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
        }
        if (outFd >= 0) {
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(outFd, STDERR_FILENO);
        }
        ::execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        Logger::log(level::error, "Cannot start a shell: %s", std::strerror(errno));
        return -1;
    }
    // Both sides set the group, so that a kill of it cannot come before the child did.
    ::setpgid(pid, pid);
    return pid;
}

int statusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

// The child's status when it has ended, else false.
bool reaped(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno == EINTR) continue;
        Logger::log(level::error, "Cannot wait for a shell: %s", std::strerror(errno));
        status = -1;
        return true;
    }
}

void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A run of one command: its shell, its time limit and (optionally) its output.
class Run {
public:
    Run(const std::string& commandLine, std::chrono::milliseconds limit, bool capture)
        : m_line(commandLine), m_startedAfterStop(stopRequested()) {
        // What a program still runs on its way out gets a short time only.
        if (m_startedAfterStop) limit = std::min(limit, kAfterStopLimit);
        m_deadline = Clock::now() + limit;
        int fds[2] = {-1, -1};
        if (capture) {
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                Logger::log(level::error, "Cannot make a pipe for a shell: %s", std::strerror(errno));
                return;
            }
            m_out = fds[0];
        }
        m_pid = spawnShell(commandLine, fds[1]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    ~Run() {
        if (m_out >= 0) ::close(m_out);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Waits for the end (and the end of the output); the exit status, -1 on a failure.
    int finish() {
        if (m_pid < 0) return -1;
        int status = 0;
        bool ended = false;
        for (;;) {
            if (!ended) ended = reaped(m_pid, status);
            if (ended && m_out < 0) return statusOf(status);
            if (stoppedNow() || Clock::now() >= m_deadline) break;
            pollfd p{m_out, POLLIN, 0};
            // Short steps: the end of the child and a stop request are noticed promptly.
            int n = ::poll(&p, m_out >= 0 ? 1 : 0, 20);
            if (n > 0) readSome();
            if (ended && m_out >= 0 && m_graceEnd == Clock::time_point{})
                m_graceEnd = Clock::now() + std::chrono::seconds(1);
            // Output held open by something the command left running is not waited for.
            if (ended && m_graceEnd != Clock::time_point{} && Clock::now() >= m_graceEnd)
                return statusOf(status);
        }
        if (ended) return statusOf(status);
        // A stop the program was asked for is no failure worth a line of its own.
        if (!stoppedNow())
            Logger::log(level::error, "Command ran past its time limit and was killed: %s",
                        m_line.c_str());
        killGroup(m_pid);
        return -1;
    }

    std::string output() const { return m_output; }

private:
    bool stoppedNow() const { return !m_startedAfterStop && stopRequested(); }

    void readSome() {
        char buffer[4096];
        ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            ::close(m_out);
            m_out = -1;
            return;
        }
        m_output.append(buffer, static_cast<size_t>(n));
    }

    const std::string& m_line;
    bool m_startedAfterStop;
    Clock::time_point m_deadline;
    Clock::time_point m_graceEnd{};
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_output;
};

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

int execute_command(const std::string& commandLine, std::chrono::milliseconds limit) {
    Run run(commandLine, limit, false);
    return run.finish();
}

std::string execute_command_ret(const std::string& commandLine, std::chrono::milliseconds limit) {
    Run run(commandLine, limit, true);
    run.finish();
    return run.output();
}

void set_command_stop_flag(const volatile std::sig_atomic_t* flag) { g_stopFlag = flag; }

void set_commands_end_with_caller(bool on) { g_endWithCaller = on; }

}  // namespace vantor
