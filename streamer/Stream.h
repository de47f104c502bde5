// One stream: pairs a video and an audio source and hands their samples, in the
// order of their times and paced against a steady clock, to one sample callback, on
// the stream's own "StreamQueue" thread. A live video source (the camera) is handed
// on as it arrives, between the audio samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "DispatchQueue.h"
#include "StreamSource.h"
#include "rtc/common.hpp"

class Stream : public std::enable_shared_from_this<Stream> {
public:
    enum class StreamSourceType { Audio = 0, Video = 1 };
    using SampleCallback = std::function<void(StreamSourceType, uint64_t, std::vector<std::byte>)>;

    Stream(std::shared_ptr<StreamSource> video, std::shared_ptr<StreamSource> audio);
    virtual ~Stream();

    void start();
    // Takes no lock: from the stream's own thread (a sample listener).
    void stop();
    // Ends a running stream from any other thread, waiting for its current step.
    void stopFromOutside();
    void onSample(SampleCallback callback);
    bool isRunning() const { return m_running.load(); }

private:
    void sendSample(uint64_t run);
    void sendLive(std::unique_lock<std::mutex>& lock, uint64_t run);
    void deliver(StreamSourceType type, const std::shared_ptr<StreamSource>& source);
    static constexpr uint64_t kLiveWaitUs = 100000;
    std::pair<std::shared_ptr<StreamSource>, StreamSourceType> selectNextSource(
        std::unique_lock<std::mutex>& lock);
    static int64_t nowUs();

    int64_t m_startTime = 0;
    uint64_t m_run = 0;  // counts the starts, under m_mutex
    std::mutex m_mutex;
    DispatchQueue m_queue{"StreamQueue", 1};
    std::atomic<bool> m_running{false};
    std::shared_ptr<StreamSource> m_audio;
    std::shared_ptr<StreamSource> m_video;
    std::recursive_mutex m_callbackMutex;
    SampleCallback m_callback;
};
