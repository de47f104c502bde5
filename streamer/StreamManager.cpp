/*
 * Keeps one slot for the stream and fills it on first need: track-open events move a client
 * through its waiting states, and reaching Ready builds the stream from the session's SDP and
 * starts it. Each sample then goes from the stream's callback to the listeners in turn. The slot's
 * mutex is held only to copy, set or empty the pointer, so building, starting and stopping run
 * outside it. The listener list has no lock, so listeners have to be added before the stream
 * starts.
 */
#include "StreamManager.h"

#include "Client.h"
#include "SdpSession.h"
#include "logger.h"

using nlohmann::json;
using vantor::level;
using vantor::Logger;

StreamManager::StreamManager(SdpSession& session, std::string opusDirectory)
    : m_session(session), m_opusDirectory(std::move(opusDirectory)) {}

StreamManager::~StreamManager() {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        // The slot is emptied under the lock, but the stream is ended after its release:
        // stopFromOutside waits for the current step, and a listener running in that step could
        // call stream(), which needs the same mutex.
        stream = std::move(m_stream);
    }
    if (stream) stream->stopFromOutside();
}

void StreamManager::addListener(Listener listener) { m_listeners.push_back(std::move(listener)); }

std::shared_ptr<Stream> StreamManager::createStream() {
    if (!m_session.hasVideo()) {
        Logger::log(level::warn, "No video in SDP, cannot create stream");
        return nullptr;
    }
    try {
        json sdp = m_session.parsedSdp().value();
        json media = m_session.videoMedia().value();
        // Without a connection block this is a null value; "ip" read from it is null too, and
        // get<std::string>() throws. The catch below turns that, like a port of the wrong type,
        // into a null stream.
        json connection = sdp.contains("connection") ? sdp["connection"] : json();
        std::string ip = connection["ip"].get<std::string>();
        uint16_t port = media["port"].get<uint16_t>();
        // Video time follows the RTP clock the camera announces.
        uint32_t rate = 90000;
        if (media.contains("rtp") && media["rtp"].is_array() && !media["rtp"].empty() &&
            media["rtp"][0].contains("rate") && media["rtp"][0]["rate"].is_number_unsigned())
            rate = media["rtp"][0]["rate"].get<uint32_t>();

        auto video = std::make_shared<RtpStreamSource>(ip, port, rate);
        auto audio = std::make_shared<OPUSFileParser>(m_opusDirectory, true, 50);
        auto stream = std::make_shared<Stream>(video, audio);
        // The callback holds a bare this, so no sample may arrive once the manager is gone; the
        // destructor ends the stream for that reason.
        stream->onSample([this](Stream::StreamSourceType type, uint64_t time,
                                std::vector<std::byte> sample) {
            for (const Listener& listener : m_listeners) listener(type, time, sample);
        });
        return stream;
    } catch (const std::exception& e) {
        Logger::log(level::error, "Failed to create stream: %s", e.what());
        return nullptr;
    }
}

void StreamManager::startStream() {
    std::shared_ptr<Stream> current = stream();
    if (!current) {
        current = createStream();
        if (!current) {
            Logger::log(level::error, "Failed to create stream");
            return;
        }
        // Only a finished stream enters the slot, so after a failed attempt the next ready viewer
        // tries again.
        std::lock_guard<std::mutex> lock(m_slotMutex);
        m_stream = current;
    }
    // A stopped stream stays in the slot and is started again here, without reading the SDP anew.
    if (current->isRunning()) return;
    current->start();
    Logger::log(level::info, "Stream started");
}

void StreamManager::stopStream() {
    std::shared_ptr<Stream> current = stream();
    if (current && current->isRunning()) {
        current->stop();
        Logger::log(level::info, "Stream stopped");
    }
}

void StreamManager::sendInitialUnits(const std::shared_ptr<ClientTrackData>&) {
    // The camera's RTP source keeps no initial units (parameter sets, key frame): a
    // viewer that joins a running stream waits for the camera's next key frame.
}

// The two tracks may open in either order. Video first gives Waiting, WaitingForAudio, then Ready
// once audio opens; a repeated video open in WaitingForAudio changes nothing. An open in Ready
// reaches startStream again, which returns early while the stream runs.
void StreamManager::onTrackOpen(const std::shared_ptr<Client>& client, bool isVideo) {
    Client::State state = client->getState();
    if (state == Client::State::Waiting) {
        client->setState(isVideo ? Client::State::WaitingForAudio : Client::State::WaitingForVideo);
    } else if ((state == Client::State::WaitingForAudio && !isVideo) ||
               (client->getState() == Client::State::WaitingForVideo && isVideo)) {
        std::shared_ptr<ClientTrackData> video = client->video.value();
        if (stream()) sendInitialUnits(video);
        client->setState(Client::State::Ready);
    }
    if (client->getState() == Client::State::Ready) startStream();
}

std::shared_ptr<Stream> StreamManager::stream() const {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    return m_stream;
}

bool StreamManager::isRunning() const {
    std::shared_ptr<Stream> current = stream();
    return current && current->isRunning();
}
