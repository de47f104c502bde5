// Adaptive bitrate: the streamer's controller turns viewers' reports into a ceiling
// for the camera encoder; the encoder's listener wakes when the hand-over file changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vantor {

class AdaptiveBitrateController {
public:
    struct BitrateInfoData {
        int32_t available = 0;  // kbit/s the viewer's path can take
        int32_t incoming = 0;   // kbit/s the viewer receives now
    };
    struct BitrateInfo {
        BitrateInfoData data;
        BitrateInfo() = default;
        explicit BitrateInfo(const BitrateInfoData& d) : data(d) {}
    };
    using Callback = std::function<void(const BitrateInfo&)>;

    // The rule: reports are collected over a window; once per period the controller
    // takes the lowest "available" (and the "incoming" of that report) of the
    // window, so the slowest viewer sets the ceiling. A result is passed on when it
    // differs from the last one by more than a tenth, or when the last one is older
    // than the refresh interval. No reports, no results.
    explicit AdaptiveBitrateController(
        std::chrono::milliseconds period = std::chrono::milliseconds(1000),
        std::chrono::milliseconds window = std::chrono::milliseconds(3000),
        std::chrono::milliseconds refresh = std::chrono::milliseconds(10000));
    ~AdaptiveBitrateController();
    AdaptiveBitrateController(const AdaptiveBitrateController&) = delete;
    AdaptiveBitrateController& operator=(const AdaptiveBitrateController&) = delete;

    // Called on the controller's own thread; exceptions it throws are logged.
    void onCalculated(Callback callback);
    // Thread safe; reports with a negative value are ignored.
    void addBitrate(const BitrateInfo& info);

private:
    void run();

    using Clock = std::chrono::steady_clock;
    struct Report {
        Clock::time_point at;
        BitrateInfoData data;
    };
    std::chrono::milliseconds m_period, m_window, m_refresh;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::deque<Report> m_reports;
    Callback m_callback;
    bool m_haveLast = false;
    BitrateInfoData m_last;
    Clock::time_point m_lastAt;
    std::thread m_thread;
};

class AdaptiveBitrateListener {
public:
    using Callback = std::function<void(AdaptiveBitrateController::BitrateInfo&)>;

    // Watches the hand-over file (by default Defaults::abr_file_lock).
    explicit AdaptiveBitrateListener(std::string path = "");
    ~AdaptiveBitrateListener();
    AdaptiveBitrateListener(const AdaptiveBitrateListener&) = delete;
    AdaptiveBitrateListener& operator=(const AdaptiveBitrateListener&) = delete;

    void onCalculated(Callback callback);
    // Starts the watching thread: the callback runs on it once per change of the
    // file, with the listener's record. Exceptions the callback throws are logged.
    void startListen();
    void stopListen();

private:
    void run();

    std::string m_path;
    std::mutex m_mutex;
    Callback m_callback;
    AdaptiveBitrateController::BitrateInfo m_info;
    int m_stopFd = -1;     // eventfd that stopListen() signals
    int m_inotifyFd = -1;  // watches the file's folder
    std::thread m_thread;
};

}  // namespace vantor
