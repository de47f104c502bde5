#include "Stream.h"

#include <algorithm>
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
    const uint64_t run = ++m_run;
    m_queue.dispatch([this, run] { sendSample(run); });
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
    // The stream's thread waits for a live source without the lock and for at most
    // kLiveWait, so taking the lock here ends that wait soon.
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

void Stream::deliver(StreamSourceType type, const std::shared_ptr<StreamSource>& source) {
    std::vector<std::byte> sample = source->currentSample();
    // An empty sample (no datagram yet, a missing file) is never sent to viewers.
    if (sample.empty()) return;
    std::lock_guard<std::recursive_mutex> callbackLock(m_callbackMutex);
    if (m_callback) m_callback(type, source->currentTimeUs(), std::move(sample));
}

void Stream::sendSample(uint64_t run) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A step of an earlier run (stopped and started while it waited) ends here.
    if (!m_running || run != m_run) return;
    if (m_video->isLive()) {
        sendLive(lock, run);
    } else {
        auto [source, type] = selectNextSource(lock);
        if (!m_running) return;
        deliver(type, source);
        source->advance();
    }
    if (m_running && run == m_run) m_queue.dispatch([this, run] { sendSample(run); });
}

void Stream::sendLive(std::unique_lock<std::mutex>& lock, uint64_t run) {
    // Live video goes out as it arrives while the audio keeps its own pace: the wait
    // for the camera never lasts past the next audio sample, and never holds the lock.
    const uint64_t audioDue = m_audio->currentTimeUs();
    const uint64_t elapsed = static_cast<uint64_t>(nowUs() - m_startTime);
    if (audioDue <= elapsed) {
        deliver(StreamSourceType::Audio, m_audio);
        if (m_running) m_audio->advance();
        return;
    }
    const auto wait = std::chrono::microseconds(
        static_cast<int64_t>(std::min<uint64_t>(audioDue - elapsed, kLiveWaitUs)));
    lock.unlock();
    const bool arrived = m_video->receive(wait);
    lock.lock();
    if (arrived && m_running && run == m_run) deliver(StreamSourceType::Video, m_video);
}
