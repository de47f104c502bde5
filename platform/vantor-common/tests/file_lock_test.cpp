/*
 * Exercises FileLock, which guards a data file through a separate lock file and swaps in new
 * content as a whole. The tests cover plain writing and reading, a reader that still holds the old
 * file, and a lock held by another process. The constructor takes the path, the number of tries
 * and the pause between them in milliseconds, and running out of tries raises lockfile_error.
 */
#include "vantor/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "test_support.h"
#include "vantor/exceptions.h"

using namespace vantor;
using namespace vantor::test;

namespace {

std::vector<char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Sorted because readdir promises no order. Names starting with a dot, which include "." and "..",
// are left out, and a folder that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(FileLock, WritesAndReadsAllBytesCreatingTheFolder) {
    TempDir tmp;
    const std::string path = tmp / "run/vantor/abr.bin";
    FileLock lock(path, 100, 10);
    EXPECT_TRUE(lock.readBinaryFromFile().empty());  // no file yet
    // The explicit length keeps the zero bytes: built from the bare literal, the string would end
    // after two bytes.
    const std::string record("\x10\x27\x00\x00\x00\x00\xfe\xff", 8);
    lock.writeToFile(bytes(record));
    EXPECT_EQ(readFile(path), record);
    EXPECT_EQ(lock.readBinaryFromFile(), bytes(record));
    struct stat st {};
    ASSERT_EQ(stat(lock.lockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Only the file and its lock remain: no temporary file is left behind.
    EXPECT_EQ(entries(tmp / "run/vantor"), (std::vector<std::string>{"abr.bin", "abr.bin.lock"}));
}

TEST(FileLock, WriteReplacesTheFileAsAWhole) {
    TempDir tmp;
    const std::string path = tmp / "data";
    writeFile(path, "old content");
    // A reader that opened the old file keeps seeing it whole: a new file took its name.
    std::ifstream oldReader(path);
    FileLock(path, 1, 0).writeToFile(bytes("new"));
    std::string seen((std::istreambuf_iterator<char>(oldReader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "old content");
    EXPECT_EQ(readFile(path), "new");
}

TEST(FileLock, WaitsForAnotherProcessHoldingTheLock) {
    struct Case {
        const char* mode;
        bool readBlocked;
    };
    for (Case c : {Case{"-x", true}, Case{"-s", false}}) {
        SCOPED_TRACE(c.mode);
        TempDir tmp;
        const std::string path = tmp / "abr.bin";
        FileLock(path, 1, 0).writeToFile(bytes("12345678"));
        // The flock tool takes the lock first and only then runs the shell, so the "held" file
        // appears once the lock is really held. Mode -x is exclusive and -s is shared, which still
        // admits other readers but no writer.
        Child holder({"flock", c.mode, path + ".lock", "sh", "-c",
                      "touch '" + tmp.path() + "/held'; sleep 3"});
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(waitUntil([&] { return access((tmp / "held").c_str(), F_OK) == 0; }));

        // Two tries 10 ms apart are over long before the holder's three seconds end, so a blocked
        // call has to fail.
        FileLock impatient(path, 2, 10);
        EXPECT_THROW(impatient.writeToFile(bytes("x")), lockfile_error);
        if (c.readBlocked)
            EXPECT_THROW(impatient.readBinaryFromFile(), lockfile_error);
        else
            EXPECT_EQ(impatient.readBinaryFromFile(), bytes("12345678"));

        // 3000 tries 10 ms apart outlast the holder's sleep by far.
        FileLock patient(path, 3000, 10);
        EXPECT_NO_THROW(patient.writeToFile(bytes("after")));
        EXPECT_EQ(holder.wait(), 0);
        EXPECT_EQ(readFile(path), "after");
    }
}
