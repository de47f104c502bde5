// Temporary bodies of functions another branch implements, so this branch links.
#include <cstdio>
#include <sys/wait.h>

#include "vantor/board_config.h"
#include "vantor/parameters.h"
#include "vantor/shell.h"

namespace vantor {

std::map<uint32_t, std::string> BoardConfig::defaultServices() { return {}; }
// Ignores the path and returns a default-constructed configuration, so a missing file goes
// unnoticed here.
BoardConfig BoardConfig::load(const std::string&) { return BoardConfig{}; }
// Stores the path without reading the file.
Parameters::Parameters(std::string path) : m_path(std::move(path)) {}
ParametersConstants::ParametersConstants(std::string) {}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A line that does not fit gives false without a log message, and `out` stays unchanged.
bool build_command(std::string& out, const std::vector<std::string>& words, std::size_t bufferSize) {
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + shell_quote(w);
    if (line.size() + 1 > bufferSize) return false;
    out = line;
    return true;
}

int execute_command(const std::string& commandLine) {
    int status = std::system(commandLine.c_str());
    // -1 means std::system itself failed and is not a wait status, so it is tested before
    // WIFEXITED. Death by a signal also gives -1.
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

std::string execute_command_ret(const std::string& commandLine) {
    std::string out;
    // The parentheses make the redirection cover the whole line: with "a; b" and no subshell, only
    // b's error output would be captured.
    FILE* p = popen(("(" + commandLine + ") 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace vantor
