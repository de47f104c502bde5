// A named first-in-first-out task queue served by a fixed number of worker threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DispatchQueue {
public:
    using Task = std::function<void()>;

    DispatchQueue(std::string name, std::size_t threadCount = 1);
    // Waits for a running task; waiting tasks are discarded. Never called from a worker.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    void dispatch(Task task);
    // Tasks waiting, without the one being run.
    std::size_t size() const;
    // Discards the waiting tasks.
    void clear();
    // Ends the workers (a running task finishes first); the destructor does the same.
    void shutdown();
    const std::string& name() const { return m_name; }

private:
    void threadLoop();

    std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::deque<Task> m_tasks;
    std::condition_variable m_wake;
    bool m_quit = false;
};
