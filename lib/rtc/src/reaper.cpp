/*
 * Teardown tasks are queued to one lazily started thread and run there in posting order, so a
 * caller never has to join a thread from that same thread. User callbacks instead run on the
 * calling thread, inside a scope that raises a thread-local depth which CallbackScope::active()
 * reads.
 */
#include "reaper.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "rtc/common.hpp"

namespace rtc::impl {

namespace {

// A depth rather than a flag, so leaving a nested scope doesn't unmark the outer one.
thread_local int t_callbackDepth = 0;

class Reaper {
public:
    ~Reaper() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_cond.notify_all();
        // Joining waits for the tasks still queued, because run() leaves only once the queue is
        // empty.
        if (m_thread.joinable()) m_thread.join();
    }
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        // The new thread blocks on m_mutex in run() until this call releases it.
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        m_cond.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            m_cond.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // Tasks run unlocked, so one may itself call reap().
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                log(LogLevel::Error, std::string("Teardown failed: ") + e.what());
            }
            // Destroys the captures before relocking, since their destructors may post too.
            task = nullptr;
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace

void reap(std::function<void()> task) {
    static Reaper reaper;
    reaper.post(std::move(task));
}

CallbackScope::CallbackScope() { ++t_callbackDepth; }
CallbackScope::~CallbackScope() { --t_callbackDepth; }
bool CallbackScope::active() { return t_callbackDepth > 0; }

void runUserCallback(const char* what, const std::function<void()>& callback) {
    CallbackScope scope;
    try {
        callback();
    } catch (const std::exception& e) {
        log(LogLevel::Error, std::string(what) + " callback threw: " + e.what());
    } catch (...) {
        log(LogLevel::Error, std::string(what) + " callback threw an unknown exception");
    }
}

}  // namespace rtc::impl
