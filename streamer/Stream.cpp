/*
 * Merges an audio and a video source into one real-time flow of samples. Each queued task picks
 * the source that is due first, waits for its time, hands the sample to the callback, advances the
 * source and queues the next task. The callback runs with the stream's lock held, so stop, which
 * takes no lock, is the one to call from it; other threads use stopFromOutside.
 */
#include "Stream.h"

#include <chrono>

#include "vantor/sleep.h"

Stream::Stream(std::shared_ptr<StreamSource> video, std::shared_ptr<StreamSource> audio)
    : m_audio(std::move(audio)), m_video(std::move(video)) {}

Stream::~Stream() {
    stopFromOutside();
    // The thread ends before the sources and the callback it uses.
    m_queue.shutdown();
}

int64_t Stream::nowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void Stream::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return;
    m_running = true;
    m_startTime = nowUs();
    m_audio->start();
    m_video->start();
    m_queue.dispatch([this] { sendSample(); });
}

void Stream::stop() {
    // The exchange lets one caller through, so the sources are stopped once per run.
    if (!m_running.exchange(false)) return;
    m_queue.clear();
    m_audio->stop();
    m_video->stop();
}

void Stream::stopFromOutside() {
    if (!m_running.exchange(false)) return;
    // Closing the sources wakes a receive that holds the stream's lock.
    m_video->stop();
    // Waits for a running start or sendSample. Either may have queued a task, and start may have
    // opened the video after the stop above, hence the clear and the second stop.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_audio->stop();
    m_video->stop();
}

void Stream::onSample(SampleCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
    m_callback = std::move(callback);
}

std::pair<std::shared_ptr<StreamSource>, Stream::StreamSourceType> Stream::selectNextSource(
    std::unique_lock<std::mutex>& lock) {
    uint64_t a = m_audio->currentTimeUs();
    uint64_t v = m_video->currentTimeUs();
    // A tie goes to video: at 20000 for both video is next, while audio at 20000 beats video at
    // 33000.
    auto chosen = (a >= v) ? std::make_pair(m_video, StreamSourceType::Video)
                           : std::make_pair(m_audio, StreamSourceType::Audio);
    uint64_t w = chosen.first->currentTimeUs();
    uint64_t elapsed = static_cast<uint64_t>(nowUs() - m_startTime);
    // Source times count from the stream's start. A sample due at 250000 with nothing elapsed
    // takes steps of about 100, 100 and 50 ms; a late one is not delayed.
    if (w > elapsed) {
        // Sleep in short steps, so that a stop is seen soon.
        lock.unlock();
        constexpr uint64_t kStepUs = 100000;
        while (m_running && w > elapsed) {
            uint64_t wait = w - elapsed < kStepUs ? w - elapsed : kStepUs;
            vantor::sleepFor(std::chrono::microseconds(static_cast<int64_t>(wait)));
            elapsed = static_cast<uint64_t>(nowUs() - m_startTime);
        }
        lock.lock();
    }
    return chosen;
}

void Stream::sendSample() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running) return;
    auto [source, type] = selectNextSource(lock);
    // The lock was free during the wait, so a stop may have come in between.
    if (!m_running) return;
    std::vector<std::byte> sample = source->currentSample();
    uint64_t time = source->currentTimeUs();
    // An empty sample (no datagram yet, a missing file) is never sent to viewers.
    if (!sample.empty()) {
        std::lock_guard<std::recursive_mutex> callbackLock(m_callbackMutex);
        if (m_callback) m_callback(type, time, std::move(sample));
    }
    source->advance();
    // If the callback stopped the stream, this task still gets queued, but it sees the cleared
    // flag and returns.
    m_queue.dispatch([this] { sendSample(); });
}
