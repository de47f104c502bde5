// Builds the one stream of the process from the camera SDP when the first viewer is
// ready, starts and stops it, and hands every sample to the listeners.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Stream.h"

class Client;
class SdpSession;
struct ClientTrackData;

class StreamManager {
public:
    using Listener = std::function<void(Stream::StreamSourceType, uint64_t, std::vector<std::byte>)>;

    explicit StreamManager(SdpSession& session, std::string opusDirectory = "");
    ~StreamManager();

    void addListener(Listener listener);
    std::shared_ptr<Stream> createStream();
    void startStream();
    void stopStream();
    void sendInitialUnits(const std::shared_ptr<ClientTrackData>& video);
    void onTrackOpen(const std::shared_ptr<Client>& client, bool isVideo);
    std::shared_ptr<Stream> stream() const;
    bool isRunning() const;

private:
    SdpSession& m_session;
    std::string m_opusDirectory;
    mutable std::mutex m_slotMutex;
    std::shared_ptr<Stream> m_stream;
    std::vector<Listener> m_listeners;
};
