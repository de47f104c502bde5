/*
 * Runs queued tasks on worker threads that share one mutex and one condition variable. A worker
 * takes the oldest task, runs it with the mutex released and then looks for the next. Shutdown
 * outranks waiting work: once the quit flag is set, workers leave without emptying the queue.
 */
#include "DispatchQueue.h"

#include "logger.h"

DispatchQueue::DispatchQueue(std::string name, std::size_t threadCount) : m_name(std::move(name)) {
    // Workers may run at once, as all members are initialised before the constructor's body.
    for (std::size_t i = 0; i < threadCount; ++i) m_workers.emplace_back([this] { threadLoop(); });
}

DispatchQueue::~DispatchQueue() { shutdown(); }

void DispatchQueue::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so a worker about to sleep cannot miss the wake-up.
        m_quit = true;
    }
    m_wake.notify_all();
    // The joinable test makes a second shutdown, such as the destructor's, do nothing.
    for (auto& worker : m_workers)
        if (worker.joinable()) worker.join();
}

void DispatchQueue::dispatch(Task task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

std::size_t DispatchQueue::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}

void DispatchQueue::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.clear();
}

void DispatchQueue::threadLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_tasks.empty() || m_quit; });
        if (m_quit) return;
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // A task may dispatch to its own queue, which would lock up if the mutex were still held.
        lock.unlock();
        // A task that throws must not take the worker with it.
        try {
            task();
        } catch (const std::exception& e) {
            vantor::Logger::log(vantor::level::error, "%s task failed: %s", m_name.c_str(),
                                e.what());
        }
        lock.lock();
        if (m_quit) return;
    }
}
