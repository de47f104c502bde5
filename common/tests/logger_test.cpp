/*
 * Checks the logging frame end to end: a test redirects a standard stream with CaptureFd, logs
 * through Logger::log, then compares the captured text or the log file with what it expects. The
 * installed logger is shared by the whole process, so the fixture clears it around each test and
 * gives each a new folder. The capture starts before the install, because spdlog picks its colour
 * mode from the stream it finds then. Where standard output is captured, results are gathered
 * first and checked after stop(), since gtest prints its failures to that same stream.
 */
#include "logger.h"

#include <gtest/gtest.h>

#include "test_support.h"

using vantor::Logger;
using vantor::test::CaptureFd;
using vantor::test::readFile;
using vantor::test::TempDir;
using vantor::level;

namespace {

constexpr const char* kName = "frametest";

// Every test starts and ends without a logger; each installs into its own folder.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::install(nullptr); }
    // Deletes the test's logger, and so closes its file, before the destructor of m_dir removes
    // the folder.
    void TearDown() override { Logger::install(nullptr); }

    void install(bool verbose) { vantor::installLogger(kName, verbose, m_dir.path()); }
    std::string logPath(const std::string& suffix = ".log") const { return m_dir / (std::string(kName) + suffix); }
    std::string logText() {
        // The file sink writes through a stdio buffer, so without this flush the last messages
        // could be absent from the file that is read next.
        Logger::flush();
        return readFile(logPath());
    }

    TempDir m_dir;
};

// The text after spdlog's "[...] [name] [level] " prefix of every line.
std::vector<std::string> messages(const std::string& file) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        std::string line = file.substr(start, end - start);
        const std::string name = std::string("[") + kName + "] ";
        size_t at = line.find(name);
        // Takes "[time] [frametest] [info] kept" apart by finding the name, then the first "] "
        // after it, which leaves "kept". A later "] " inside the message is not touched, and a
        // line without the prefix is kept whole.
        size_t levelEnd = at == std::string::npos ? at : line.find("] ", at + name.size());
        out.push_back(levelEnd == std::string::npos ? line : line.substr(levelEnd + 2));
        // An unfinished last line has no newline; going on would wrap npos + 1 to 0 and read the
        // text again from its start.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

TEST_F(LoggerTest, MessageLengthLimits) {
    CaptureFd console(STDOUT_FILENO);
    install(true);
    struct Case {
        size_t length;
        bool whole;
    };
    // 4095 characters and the NUL just fill the 4096-byte buffer. At 4096 vsnprintf returns 4096,
    // which is not below the buffer size, so the whole message gives way to kFormatError instead
    // of being cut. An empty message returns 0 and ends the same way.
    const Case cases[] = {{1, true}, {4095, true}, {4096, false}, {4097, false}, {20000, false}, {0, false}};
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        std::string text(c.length, 'm');
        Logger::log(level::info, "%s", text.c_str());
        expected.push_back(c.whole ? text : Logger::kFormatError);
    }
    std::string file = logText();
    console.stop();
    EXPECT_EQ(messages(file), expected);
    EXPECT_EQ(std::string(Logger::kFormatError), "Log message formatting error - message too long or invalid");
}

TEST_F(LoggerTest, FallbackBeforeInstallWhateverTheLevel) {
    CaptureFd err(STDERR_FILENO);
    Logger::log(level::trace, "hello %d %s", 5, "there");
    // The fallback path never looks at the level, so even a message at level off is printed.
    Logger::log(level::off, "%s", "off too");
    Logger::log(level::error, "%s", std::string(4095, 'f').c_str());
    Logger::log(level::error, "%s", std::string(4096, 'f').c_str());
    Logger::log(level::error, "%s", "");
    Logger::flush();  // nothing installed: nothing to do
    EXPECT_EQ(err.stop(), "[FALLBACK] hello 5 there\n"
                          "[FALLBACK] off too\n"
                          "[FALLBACK] " + std::string(4095, 'f') + "\n"
                          "[FALLBACK] Log message formatting error\n"
                          "[FALLBACK] Log message formatting error\n");
}

TEST_F(LoggerTest, OutsideTextStaysLiteral) {
    CaptureFd console(STDOUT_FILENO);
    install(true);
    // This text goes in as a "%s" argument, so vsnprintf copies its percent signs unread, and the
    // sink gets the result as a plain string view, so the braces are not replaced either.
    const std::string outside = "100% done {} {0} {:>10} %s %n %%";
    Logger::log(level::error, "Error: %s", outside.c_str());
    std::string file = logText();
    std::string shown = console.stop();
    EXPECT_EQ(messages(file), std::vector<std::string>{"Error: " + outside});
    EXPECT_NE(shown.find("Error: " + outside), std::string::npos);
}

TEST_F(LoggerTest, LevelOffWritesNothingAndTraceWritesEverything) {
    {
        CaptureFd console(STDOUT_FILENO);
        install(false);
        // Levels 0 to 5 run from trace to critical, and all lie below off (6), the threshold set
        // without verbose. The log file exists all the same, as the sink creates it when built, so
        // logText() can read it.
        for (int l = 0; l <= 5; ++l) Logger::log(static_cast<level>(l), "quiet %d", l);
        std::string file = logText();
        EXPECT_EQ(console.stop(), "");
        EXPECT_EQ(file, "");
    }
    CaptureFd console(STDOUT_FILENO);
    install(true);  // replaces the quiet one and appends to the same file
    for (int l = 0; l <= 5; ++l) Logger::log(static_cast<level>(l), "loud %d", l);
    std::string file = logText();
    std::string shown = console.stop();
    EXPECT_EQ(messages(file), (std::vector<std::string>{"loud 0", "loud 1", "loud 2", "loud 3", "loud 4", "loud 5"}));
    // These are spdlog's own level names, hence "[warning]" for level::warn.
    for (const char* name : {"[trace]", "[debug]", "[info]", "[warning]", "[error]", "[critical]"})
        EXPECT_NE(file.find(name), std::string::npos) << name;
    EXPECT_NE(shown.find("loud 0"), std::string::npos);
}

TEST_F(LoggerTest, FileRotatesAt512KiBKeepingThreeOldFiles) {
    CaptureFd console(STDOUT_FILENO);
    install(true);
    const std::string line(3000, 'r');
    // With its prefix a line takes about 3050 bytes, so roughly 171 fit into 524288. A thousand
    // lines rotate the file five times, enough to push the oldest files out and leave three beside
    // the current one.
    for (int i = 0; i < 1000; ++i) Logger::log(level::info, "%04d %s", i, line.c_str());  // ~3 MB
    Logger::flush();
    console.stop();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path())) {
        names.push_back(e.path().filename());
        EXPECT_LE(std::filesystem::file_size(e.path()), vantor::SpdLogger::kMaxFileSize) << names.back();
    }
    // A directory is listed in no fixed order. Digits sort before letters, so the numbered files
    // come ahead of "frametest.log".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"frametest.1.log", "frametest.2.log", "frametest.3.log", "frametest.log"}));
    auto last = messages(readFile(logPath()));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), "0999 " + line);
    // The oldest kept file holds messages that came just before the next one's.
    EXPECT_GT(std::filesystem::file_size(logPath(".3.log")), vantor::SpdLogger::kMaxFileSize - 4000);
}

TEST_F(LoggerTest, LoggerThatCannotBeBuiltLeavesTheOldOneOrNone) {
    // A folder that is merely missing would not fail, because the file sink creates it; a plain
    // file in the middle of the path cannot be passed even by root.
    vantor::test::writeFile(m_dir / "plain", "a file, not a folder");
    const std::string badDir = m_dir / "plain/logs";
    {
        CaptureFd err(STDERR_FILENO);
        EXPECT_FALSE(vantor::tryInstallLogger(kName, true, badDir));
        EXPECT_EQ(Logger::m_ilogger, nullptr);
        Logger::log(level::info, "%s", "still the fallback");
        std::string text = err.stop();
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.rfind(std::string(kName) + ": cannot set up logging: ", 0), 0u) << text;
        EXPECT_NE(text.find("[FALLBACK] still the fallback\n"), std::string::npos) << text;
    }
    CaptureFd console(STDOUT_FILENO);
    bool installed = vantor::tryInstallLogger(kName, true, m_dir.path());
    vantor::LoggerI* good = Logger::m_ilogger;
    bool threw = false;
    try {
        // The SpdLogger constructor throws before installLogger deletes the old logger, and
        // unwinding releases the mutex, so the log call below neither blocks nor meets a dangling
        // pointer.
        vantor::installLogger(kName, true, badDir);
    } catch (const std::exception&) {
        threw = true;
    }
    vantor::LoggerI* after = Logger::m_ilogger;
    Logger::log(level::info, "%s", "kept");
    std::string file = logText();
    console.stop();
    EXPECT_TRUE(installed);
    EXPECT_TRUE(threw);
    EXPECT_EQ(after, good);
    EXPECT_EQ(messages(file), std::vector<std::string>{"kept"});
}
