// Shell commands. Every value reaches the shell as one single-quoted word.
#pragma once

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

// Runs the line with /bin/sh -c; the exit status (0 success), -1 when it could not run
// or ended by a signal.
int execute_command(const std::string& commandLine);
// Runs the line and returns what it wrote to standard output and standard error.
std::string execute_command_ret(const std::string& commandLine);

}  // namespace vantor
