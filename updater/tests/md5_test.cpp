// check_md5 and write_md5 against digests of the md5sum tool.
#include <algorithm>
#include <cctype>
#include <optional>

#include "updater_test_support.h"

namespace {

using namespace updater_test;

// Runs check_md5 and write_md5 on files in a temporary directory and compares the return value,
// the progress state and the log with what is expected. A table drives the check_md5 cases: the
// row's lambda turns the digest printed by md5sum for the file just written into the hash file's
// content, so no real digest is hard coded. Result 0 means equal, 1 not equal, nothing to compare
// with, or forced, and 2 that the file is missing. The write_md5 tests then cover replacing a hash
// file and a missing input.
struct HashCase {
    const char* name;
    bool fileExists;
    // The hash file's content from the file's real digest; nullopt: no hash file.
    std::optional<std::string> (*hashFile)(const std::string& digest);
    bool force;
    int expected;
    int64_t state;  // -1: left as the hash check set it (1)
};
void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

// The lambda takes unsigned char because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// In the Md5sumToolForm row the content is 48 characters, 32 digits and 16 more, and still counts
// as equal; 31 digits do not.
const HashCase kHashCases[] = {
    {"Equal", true, [](const std::string& d) -> std::optional<std::string> { return d; }, false, 0, 0},
    {"EqualWithLineEnd", true, [](const std::string& d) -> std::optional<std::string> { return d + "\n"; }, false, 0, 0},
    {"Md5sumToolForm", true, [](const std::string& d) -> std::optional<std::string> { return d + "  update.tar.gz\n"; }, false, 0, 0},
    {"Uppercase", true, [](const std::string& d) -> std::optional<std::string> { return upper(d); }, false, 1, 1},
    {"ShorterThan32", true, [](const std::string& d) -> std::optional<std::string> { return d.substr(0, 31); }, false, 1, 1},
    {"Different", true, [](const std::string&) -> std::optional<std::string> { return std::string(32, '0'); }, false, 1, 1},
    {"MissingHashFile", true, [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, false, 1, 1},
    {"MissingFile", false, [](const std::string&) -> std::optional<std::string> { return std::string(32, '0'); }, false, 2, 254},
    {"ForceSkipsEqual", true, [](const std::string& d) -> std::optional<std::string> { return d; }, true, 1, 1},
    {"ForceSkipsDifferent", true, [](const std::string&) -> std::optional<std::string> { return std::string(32, 'f'); }, true, 1, 1},
    {"ForceStillNeedsTheFile", false, [](const std::string& d) -> std::optional<std::string> { return d; }, true, 2, 254},
};

class CheckMd5 : public UpdaterTest, public ::testing::WithParamInterface<HashCase> {};

TEST_P(CheckMd5, ComparesTheFirst32CharactersOfTheHashFile) {
    const HashCase& c = GetParam();
    const std::string file = tmp / "update.tar.gz";
    // Stands in as the digest for rows without a file, where md5sum has nothing to read.
    std::string digest(32, 'a');
    if (c.fileExists) {
        writeFile(file, "package bytes \x01\x02 and more");
        digest = md5Tool(file);
        ASSERT_EQ(digest.size(), 32u);
    }
    // A nullopt row writes nothing here, so check_md5 finds no hash file at all.
    if (auto content = c.hashFile(digest)) writeFile(file + ".md5", *content);
    UpdaterFlags::get().force = c.force;

    EXPECT_EQ(check_md5(file), c.expected);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(log.count("4 Failed to hash file: " + file), c.expected == 2 ? 1 : 0);
    // With force and a missing file the skip line must be absent: the failure wins over the flag.
    EXPECT_EQ(log.count("3 Skipping md5 check"), c.force && c.expected != 2 ? 1 : 0);
    EXPECT_EQ(log.count("3 MD5 is equal... skip"), c.expected == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckMd5, ::testing::ValuesIn(kHashCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, WriteMd5ReplacesTheHashFileWithExactly32Digits) {
    const std::string file = tmp / "sysimage-nand.img";
    writeFile(file, std::string(100000, '\x5a'));
    // The old content is longer than 32 characters, so a write that did not truncate would leave a
    // tail and fail the comparison below.
    writeFile(file + ".md5", std::string(32, '0') + "  an older and longer line\n");
    ASSERT_TRUE(write_md5(file));
    EXPECT_EQ(readFile(file + ".md5"), md5Tool(file));
    // What it wrote is what the next check accepts.
    EXPECT_EQ(check_md5(file), 0);
}

TEST_F(UpdaterTest, WriteMd5OfAMissingFileWritesNothing) {
    const std::string file = tmp / "missing.img";
    EXPECT_FALSE(write_md5(file));
    EXPECT_FALSE(exists(file + ".md5"));
    EXPECT_EQ(state(), 254);
    EXPECT_EQ(log.count("4 Failed to hash " + file), 1);
}

}  // namespace
