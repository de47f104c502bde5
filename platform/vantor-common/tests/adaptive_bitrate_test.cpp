/*
 * Checks that the controller turns viewer reports into a bitrate ceiling and that the listener
 * calls back when its file is written. Callbacks may run on another thread, so results are
 * gathered under a mutex or in an atomic, and waitUntil polls for them instead of relying on fixed
 * sleeps. The controller tests run on real time with short intervals; the listener test works in a
 * temporary folder.
 */
#include "vantor/adaptive_bitrate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "test_support.h"
#include "vantor/file_lock.h"

using namespace vantor;
using namespace vantor::test;
using namespace std::chrono_literals;
using Info = AdaptiveBitrateController::BitrateInfo;
using Data = AdaptiveBitrateController::BitrateInfoData;

namespace {

// get() hands out a copy, so a test can look through the results while callbacks go on adding to
// them.
struct Results {
    std::mutex mutex;
    std::vector<Data> seen;
    void add(const Info& info) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(info.data);
    }
    std::vector<Data> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

}  // namespace

TEST(AdaptiveBitrateController, SlowestViewerSetsTheCeilingAndSmallChangesAreHeldBack) {
    Results results;
    // The one-hour refresh interval rules out plain repeats during the test, so a second result
    // has to come from a changed value.
    AdaptiveBitrateController abr(10ms, 200ms, 1h);
    abr.onCalculated([&](const Info& info) { results.add(info); });
    // If this report took part in the minimum, the first result would show -1 instead of 1000.
    abr.addBitrate(Info(Data{-1, 5}));  // ignored
    abr.addBitrate(Info(Data{3000, 2900}));
    abr.addBitrate(Info(Data{1000, 900}));
    abr.addBitrate(Info(Data{2000, 1500}));
    ASSERT_TRUE(waitUntil([&] { return !results.get().empty(); }));
    // Both numbers come from the same report, the one with the lowest `available` of 3000, 1000
    // and 2000.
    EXPECT_EQ(results.get()[0].available, 1000);
    EXPECT_EQ(results.get()[0].incoming, 900);

    // Within a tenth of the last result: held back. Then a real change comes through
    // once the old reports have left the window.
    abr.addBitrate(Info(Data{1050, 1000}));
    // The report is sent again on every poll, so a fresh one is still in the window when those of
    // 1000 and 1050 have expired and 2000 becomes the minimum.
    ASSERT_TRUE(waitUntil([&] {
        abr.addBitrate(Info(Data{2000, 1999}));
        return results.get().size() >= 2;
    }));
    auto seen = results.get();
    EXPECT_EQ(seen[1].available, 2000);
    EXPECT_EQ(seen[1].incoming, 1999);
    for (const auto& d : seen) EXPECT_NE(d.available, 1050);
}

TEST(AdaptiveBitrateController, RepeatsAfterTheRefreshIntervalAndSurvivesAThrowingCallback) {
    std::atomic<int> calls{0};
    AdaptiveBitrateController abr(10ms, 10s, 50ms);
    abr.onCalculated([&](const Info&) {
        if (++calls == 1) throw std::runtime_error("first result refused");
    });
    abr.addBitrate(Info(Data{1000, 1000}));
    // Just one report was added, so the second and third calls must be repeats. Reaching them also
    // shows that the exception of the first call did not end the calculation.
    EXPECT_TRUE(waitUntil([&] { return calls >= 3; }));
}

TEST(AdaptiveBitrateController, StopsAtOnceWithALongPeriod) {
    auto start = std::chrono::steady_clock::now();
    { AdaptiveBitrateController abr(1h, 1h, 1h); }
    // Half an hour is far beyond any scheduling delay but below the one-hour period, so the limit
    // holds only if destruction cuts the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30min);  // not a full period
}

TEST(AdaptiveBitrateListener, CallsBackOncePerWriteOfItsFile) {
    TempDir tmp;
    const std::string path = tmp / "run/abr.bin";  // the folder is made by the listener
    AdaptiveBitrateListener listener(path);
    std::mutex mutex;
    std::vector<Data> seen;
    listener.onCalculated([&](Info& info) {
        // The callback loads the record from the file itself. The size check keeps memcpy from
        // reading past the end of a short file's bytes.
        auto bytes = FileLock(path, 100, 10).readBinaryFromFile();
        if (bytes.size() >= 8) std::memcpy(&info.data, bytes.data(), 8);
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(info.data);
    });
    listener.startListen();
    listener.startListen();  // a second start changes nothing
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    };

    // A neighbour in the watched folder must not cause a call; the count of exactly one below
    // would show it.
    writeFile(tmp / "run/other", "not watched");
    // The file holds two 32-bit integers in host byte order, `available` before `incoming`,
    // matching the memcpy in the callback.
    const int32_t record[2] = {1500, 1200};
    const char* raw = reinterpret_cast<const char*>(record);
    FileLock(path, 100, 10).writeToFile(std::vector<char>(raw, raw + 8));
    ASSERT_TRUE(waitUntil([&] { return count() >= 1; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Exactly one entry also shows that the second startListen did not register a second
        // watch.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].available, 1500);
        EXPECT_EQ(seen[0].incoming, 1200);
    }
    writeFile(path, std::string(8, '\0'));  // written in place: close after write
    ASSERT_TRUE(waitUntil([&] { return count() >= 2; }));

    listener.stopListen();
    listener.stopListen();
    // Eight bytes of 1 would read as 16843009, so a late report of this write could not pass for
    // the 1500 expected at the end.
    FileLock(path, 100, 10).writeToFile(std::vector<char>(8, 1));
    // Restarting watches again; the write made while stopped is not reported late.
    listener.startListen();
    FileLock(path, 100, 10).writeToFile(std::vector<char>(raw, raw + 8));
    ASSERT_TRUE(waitUntil([&] { return count() >= 3; }));
    listener.stopListen();
    std::lock_guard<std::mutex> lock(mutex);
    // The three are the two writes before the stop and the one after the restart; a late report
    // would make a fourth.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].available, 1500);
}
