/*
 * Turns bitrate reports into paced callbacks, and file changes into callbacks, with one worker
 * thread for each object. The controller collects reports in a time window and on each tick passes
 * on the one with the lowest available rate, if it has moved enough or the refresh time has
 * passed. The listener watches a folder with inotify and calls back when its file has been written
 * or renamed into place. In both, a mutex guards the state shared with the worker, and the
 * callback is copied and run without that mutex, so it may call back into the object.
 */
#include "vantor/adaptive_bitrate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs_util.h"
#include "logger.h"
#include "vantor/defaults.h"

namespace vantor {

// The period is raised to at least 1 ms so that the deadline in run always moves forward. The
// thread starts in the body, once the members it reads are initialised.
AdaptiveBitrateController::AdaptiveBitrateController(std::chrono::milliseconds period,
                                                     std::chrono::milliseconds window,
                                                     std::chrono::milliseconds refresh)
    : m_period(std::max(period, std::chrono::milliseconds(1))), m_window(window), m_refresh(refresh) {
    m_thread = std::thread([this] { run(); });
}

AdaptiveBitrateController::~AdaptiveBitrateController() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so the worker cannot miss it between testing m_stop and going to
        // sleep.
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void AdaptiveBitrateController::onCalculated(Callback callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
}

void AdaptiveBitrateController::addBitrate(const BitrateInfo& info) {
    // A negative rate would win the search for the lowest one, so it never enters the window.
    if (info.data.available < 0 || info.data.incoming < 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The time is taken under the lock, which keeps the queue in time order and lets old reports
    // be dropped from the front alone.
    const auto now = Clock::now();
    while (!m_reports.empty() && now - m_reports.front().at > m_window) m_reports.pop_front();
    m_reports.push_back({now, info.data});
}

void AdaptiveBitrateController::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto next = Clock::now() + m_period;
    for (;;) {
        if (m_cv.wait_until(lock, next, [this] { return m_stop; })) return;
        const auto now = Clock::now();
        next += m_period;
        if (next < now) next = now + m_period;  // a slow callback skips ticks, not piles them

        while (!m_reports.empty() && now - m_reports.front().at > m_window) m_reports.pop_front();
        // Leaving before m_last is touched means that a callback set later still gets its first
        // value as a change.
        if (m_reports.empty() || !m_callback) continue;
        const Report* slowest = &m_reports.front();
        for (const auto& r : m_reports)
            if (r.data.available < slowest->data.available) slowest = &r;
        // Copied because slowest points into the queue, which addBitrate may alter once the lock
        // is released.
        const BitrateInfoData result = slowest->data;

        const int64_t change = std::llabs(int64_t(result.available) - int64_t(m_last.available));
        // A change counts above one tenth of the last delivered value: after 5000, 5500 gives 5000
        // > 5000 and is held back, while 5501 gives 5010 > 5000 and goes out. After 0, any other
        // value counts.
        const bool changed = !m_haveLast || change * 10 > int64_t(m_last.available);
        if (!changed && now - m_lastAt < m_refresh) continue;
        m_haveLast = true;
        // Updated only on delivery, so small steps add up: 5000, 5300, 5600 is delivered at 5600.
        m_last = result;
        m_lastAt = now;

        Callback callback = m_callback;
        lock.unlock();
        // An exception that left the thread function would end the process.
        try {
            callback(BitrateInfo(result));
        } catch (const std::exception& e) {
            Logger::log(level::error, "Bitrate callback failed: %s", e.what());
        } catch (...) {
            Logger::log(level::error, "Bitrate callback failed");
        }
        lock.lock();
    }
}

AdaptiveBitrateListener::AdaptiveBitrateListener(std::string path)
    : m_path(path.empty() ? Defaults::abr_file_lock : std::move(path)) {}

AdaptiveBitrateListener::~AdaptiveBitrateListener() { stopListen(); }

void AdaptiveBitrateListener::onCalculated(Callback callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
}

void AdaptiveBitrateListener::startListen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A thread that ended because its callback called stopListen is still joinable, so stopListen
    // must be called from another thread before a new start takes effect.
    if (m_thread.joinable()) return;
    // The folder is watched, not the file: the file need not exist yet, and a rename over it would
    // leave a file watch on the old inode.
    const std::string dir = fs::parent_of(m_path);
    try {
        fs::make_dirs(dir);
    } catch (const std::exception& e) {
        Logger::log(level::error, "Bitrate listener: %s", e.what());
        return;
    }
    m_inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The two events cover a file written in place and one renamed into place. The error is logged
    // before the closes, which could change errno.
    if (m_inotifyFd < 0 || m_stopFd < 0 ||
        inotify_add_watch(m_inotifyFd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        Logger::log(level::error, "Bitrate listener cannot watch %s: %s", dir.c_str(),
                    std::strerror(errno));
        if (m_inotifyFd >= 0) ::close(m_inotifyFd);
        if (m_stopFd >= 0) ::close(m_stopFd);
        m_inotifyFd = m_stopFd = -1;
        return;
    }
    m_thread = std::thread([this] { run(); });
}

// Wakes the worker through the eventfd, then joins it without the mutex, because run takes that
// mutex to fetch the callback.
void AdaptiveBitrateListener::stopListen() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable()) return;
        uint64_t one = 1;
        if (::write(m_stopFd, &one, sizeof one) < 0)
            Logger::log(level::error, "Bitrate listener wake-up: %s", std::strerror(errno));
        // A callback that stops its own listener cannot join itself: the thread ends
        // once the callback returns and is joined by the next stopListen or the
        // destructor.
        if (m_thread.get_id() == std::this_thread::get_id()) return;
        thread = std::move(m_thread);
    }
    thread.join();
    // The descriptors are closed only after the join, as run polls its own copies of them.
    std::lock_guard<std::mutex> lock(m_mutex);
    ::close(m_inotifyFd);
    ::close(m_stopFd);
    m_inotifyFd = m_stopFd = -1;
}

void AdaptiveBitrateListener::run() {
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is the name.
    const std::string name = m_path.substr(m_path.find_last_of('/') + 1);
    int inotifyFd, stopFd;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        inotifyFd = m_inotifyFd;
        stopFd = m_stopFd;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Logger::log(level::error, "Bitrate listener: %s", std::strerror(errno));
            return;
        }
        // Stop is tested before the read, so events still queued at that point are dropped.
        if (fds[1].revents) return;
        ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
        // The descriptor does not block; an empty or interrupted read just goes back to poll.
        if (n <= 0) continue;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Moves on before any continue below, or a skipped event would be parsed forever. Each
            // header is followed by len bytes of NUL-padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_IGNORED)
                Logger::log(level::error, "Bitrate listener: the folder of %s is gone", m_path.c_str());
            // Events for other files in the folder, such as a temporary file, are passed over.
            if (!event->len || name != event->name) continue;
            Callback callback;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                callback = m_callback;
            }
            if (!callback) continue;
            try {
                callback(m_info);
            } catch (const std::exception& e) {
                Logger::log(level::error, "Bitrate listener callback failed: %s", e.what());
            } catch (...) {
                Logger::log(level::error, "Bitrate listener callback failed");
            }
        }
    }
}

}  // namespace vantor
