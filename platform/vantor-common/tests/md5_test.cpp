/*
 * Compares md5sum with the system's md5sum tool on an empty, a short and a large file, then with
 * one published digest, and checks that unreadable paths give a negative result.
 */
#include "vantor/md5.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "test_support.h"
#include "vantor/shell.h"

namespace {

std::string hex(const unsigned char* d) {
    // Room for 32 digits and the terminator. Each snprintf writes two digits and a zero byte,
    // which the next round overwrites.
    char out[33];
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

}  // namespace

TEST(Md5, MatchesTheMd5sumTool) {
    vantor::test::TempDir dir;
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>((i * 7919) & 0xFF);
    const std::pair<const char*, std::string> files[] = {{"empty", ""}, {"abc", "abc"}, {"big.bin", big}};
    for (const auto& [name, content] : files) {
        vantor::test::writeFile(dir / name, content);
        unsigned char digest[16];
        ASSERT_EQ(vantor::md5sum(dir / name, digest), 0);
        // The tool prints the digest first and the file name after it, so only the first 32
        // characters are compared.
        std::string tool = vantor::execute_command_ret("md5sum " + vantor::shell_quote(dir / name));
        EXPECT_EQ(hex(digest), tool.substr(0, 32)) << name;
    }
    unsigned char digest[16];
    vantor::md5sum(dir / "abc", digest);
    EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321 test suite
}

TEST(Md5, UnreadableFileIsAFailure) {
    vantor::test::TempDir dir;
    unsigned char digest[16];
    EXPECT_LT(vantor::md5sum(dir / "missing", digest), 0);
    EXPECT_LT(vantor::md5sum(dir.path(), digest), 0);  // a folder
}
