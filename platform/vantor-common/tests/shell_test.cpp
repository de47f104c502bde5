#include "vantor/shell.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "test_support.h"

using vantor::build_command;
using vantor::execute_command;
using vantor::execute_command_ret;
using vantor::shell_quote;

namespace {

const std::vector<std::string> kHostileWords = {
    "two words", "it's", "$(touch PWNED)", "`touch PWNED`", "line\nbreak", "-n", "--help", "", "'", "''",
    "\\'", "a;b|c&d>e<f", "$HOME ${PATH} *", "\"quoted\"", "tab\there", "#comment", "~root",
};

// A NUL ends a word, so empty words survive and text after the last NUL is dropped: "a\0\0b" gives
// "a" and "".
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

}  // namespace

// Coreutils' printf, not the shell's, receives each word and writes it back verbatim.
TEST(Shell, EveryWordReachesTheProgramAsOneUnchangedArgument) {
    vantor::test::TempDir dir;
    // printf reuses its format until the arguments run out, so one call writes the words one after
    // another, NUL-terminated.
    std::vector<std::string> words{"/usr/bin/printf", "%s\\0"};
    words.insert(words.end(), kHostileWords.begin(), kHostileWords.end());
    std::string line;
    ASSERT_TRUE(build_command(line, words, 4096));
    std::string output = execute_command_ret("cd " + shell_quote(dir.path()) + " && " + line);
    EXPECT_EQ(splitNul(output), kHostileWords);
    // The line ran inside dir, so a substitution carried out by the shell would have left its file
    // here.
    EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
}

TEST(Shell, QuoteForm) {
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("abc"), "'abc'");
    // The quote is closed, an escaped quote is added, and the quote is opened again.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(Shell, BuildCommandRefusesLinesThatDoNotFit) {
    std::string line = "untouched";
    // "'rm' '-rf' '/run/x'" is 19 bytes, 20 with its NUL.
    EXPECT_FALSE(build_command(line, {"rm", "-rf", "/run/x"}, 19));
    EXPECT_EQ(line, "untouched");
    EXPECT_TRUE(build_command(line, {"rm", "-rf", "/run/x"}, 20));
    EXPECT_EQ(line, "'rm' '-rf' '/run/x'");
    // No limit is passed, so the default applies: 1024 + 2 quotes + NUL is 1027 and is refused,
    // while 1021 + 2 + 1 is exactly 1024.
    EXPECT_FALSE(build_command(line, {std::string(1024, 'a')}));
    EXPECT_EQ(line, "'rm' '-rf' '/run/x'");
    EXPECT_TRUE(build_command(line, {std::string(1021, 'a')}));
    EXPECT_EQ(line.size(), 1023u);
}

TEST(Shell, ExitStatus) {
    // 127 is the shell's own status for a command it can't find; a shell killed by a signal has no
    // exit status and gives -1.
    const std::pair<const char*, int> cases[] = {
        {"true", 0}, {"exit 3", 3}, {"false", 1}, {"/nonexistent/tool", 127}, {"kill -9 $$", -1}};
    for (const auto& [line, status] : cases) EXPECT_EQ(execute_command(line), status) << line;
}

TEST(Shell, ReturnCapturesStandardOutputAndError) {
    EXPECT_EQ(execute_command_ret("echo out; echo err >&2; exit 4"), "out\nerr\n");
    EXPECT_EQ(execute_command_ret("true"), "");
    // More than a Linux pipe holds by default, so the output has to be read while the command
    // still runs.
    std::string big = execute_command_ret("head -c 200000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(big, std::string(200000, 'x'));
}

// The program's blocked and ignored signals are its own; a command starts with none.
TEST(Shell, CommandsGetAnEmptySignalMaskAndDefaultDispositions) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    struct sigaction ignore {}, oldHup {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &oldHup);
    std::string status = execute_command_ret("grep -E '^Sig(Blk|Ign)' /proc/self/status");
    sigaction(SIGHUP, &oldHup, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Alive, and not a zombie waiting for its reaper.
bool running(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    return stat && close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(Shell, CommandPastItsLimitIsKilledWithItsWholeGroup) {
    vantor::test::TempDir dir;
    const std::string pidFile = dir / "grandchild";
    auto start = std::chrono::steady_clock::now();
    // The background sleeper would keep the output open; it dies with the group.
    const std::string line =
        "sh -c 'echo $$ > " + pidFile + "; exec sleep 30' & sleep 30";
    EXPECT_EQ(execute_command(line, std::chrono::milliseconds(500)), -1);
    EXPECT_EQ(execute_command_ret("echo begun; " + line, std::chrono::milliseconds(500)), "begun\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const std::string pid = vantor::test::readFile(pidFile).substr(0, vantor::test::readFile(pidFile).find('\n'));
    ASSERT_FALSE(pid.empty());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running(pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(pid));
}

TEST(Shell, StopFlagEndsARunningCommandAndShortensLaterOnes) {
    static volatile std::sig_atomic_t stop = 0;
    vantor::set_command_stop_flag(&stop);
    std::thread setter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = 1;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(execute_command("sleep 30"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    setter.join();
    // The way out still runs, for a short time.
    EXPECT_EQ(execute_command("true"), 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(execute_command("sleep 30"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    vantor::set_command_stop_flag(nullptr);
}
