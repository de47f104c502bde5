// Shell commands. Every value reaches the shell as one single-quoted word.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

namespace vantor {

// 'text' with every ' written as '\''.
std::string shell_quote(const std::string& text);

// Joins the quoted words with spaces into `out`. False, and `out` untouched, when
// the line with its terminating NUL would not fit a buffer of `bufferSize` bytes.
bool build_command(std::string& out, const std::vector<std::string>& words,
                   std::size_t bufferSize = 1024);

// How long a command may run unless its caller gives another limit.
constexpr std::chrono::milliseconds kCommandTimeLimit = std::chrono::seconds(120);

// Runs the line with /bin/sh -c in a process group of its own, with an empty signal
// mask and default signal dispositions; the exit status (0 success), -1 when it could
// not run, ended by a signal, or ran past `limit` (its whole process group is then
// killed).
int execute_command(const std::string& commandLine,
                    std::chrono::milliseconds limit = kCommandTimeLimit);
// Runs the line as above and returns what it wrote to standard output and standard
// error until it ended or was killed.
std::string execute_command_ret(const std::string& commandLine,
                                std::chrono::milliseconds limit = kCommandTimeLimit);

// For the whole program: once *flag is set, a running command is killed at once and a
// later one (the program's way out) gets 3 s at most, so that a stop request is not
// held up by a hung tool.
void set_command_stop_flag(const volatile std::sig_atomic_t* flag);
// For the whole program: every command is killed when the thread that started it ends,
// however the program ends (kill -9 included).
void set_commands_end_with_caller(bool on);

}  // namespace vantor
