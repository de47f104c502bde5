// The signalling WebSocket's callbacks and the life of each viewer's peer connection.
#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>

#include "Streamer.h"
#include "logger.h"

using nlohmann::json;
using vantor::level;
using vantor::Logger;

namespace {

// Gives one line without indentation; invalid UTF-8 is replaced instead of making the dump throw.
std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <typename T>
std::string textOf(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

namespace {
std::atomic<bool> debugLog{false};
}

bool debugLogEnabled() { return debugLog.load(std::memory_order_relaxed); }
void setDebugLogEnabled(bool enabled) { debugLog = enabled; }

std::size_t nestingDepth(const std::string& text) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth) {
            --depth;
        }
    }
    return deepest;
}

std::optional<json> readSignalingMessage(const std::string& text) {
    if (nestingDepth(text) > kMaxSignalingDepth) {
        Logger::log(level::error, "WebSocket: message nested deeper than %d levels dropped",
                    static_cast<int>(kMaxSignalingDepth));
        return std::nullopt;
    }
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        // Any error of the JSON library (a number out of range too), not only syntax.
        Logger::log(level::error, "WebSocket: JSON parse error: %s", e.what());
        return std::nullopt;
    }
}

void setupWebsocketCallbacks(std::shared_ptr<rtc::WebSocket> ws) {
    ws->onOpen([] { Logger::log(level::info, "WebSocket: %s", "onOpen"); });
    ws->onClosed([] { Logger::log(level::warn, "WebSocket: %s", "onClosed"); });
    ws->onError([](std::string error) {
        Logger::log(level::error, "WebSocket: error: %s", error.c_str());
    });
    std::weak_ptr<rtc::WebSocket> weak = ws;
    ws->onMessage([weak](std::variant<rtc::binary, std::string> data) {
        if (!std::holds_alternative<std::string>(data)) return;
        std::optional<json> read = readSignalingMessage(std::get<std::string>(data));
        if (!read) return;
        Logger::log(level::debug, "WebSocket: %s", "onMessage");
        mainQueue.dispatch([message = std::move(*read), weak] {
            handleSignalingMessage(message, weak);
        });
    });
}

void handleSignalingMessage(const json& message, std::weak_ptr<rtc::WebSocket> ws) {
    try {
        if (debugLogEnabled())
            Logger::log(level::debug, "message: %s",
                        message.dump(4, ' ', false, json::error_handler_t::replace).c_str());
        if (!message.is_object() || !message.contains("id") || !message.contains("type")) {
            Logger::log(level::warn, "message missing 'id' or 'type'");
            return;
        }
        std::string id = message["id"].get<std::string>();
        std::string type = message["type"].get<std::string>();

        if (type == "ping") {
            if (auto socket = ws.lock()) {
                // The reply names the ping; it never carries back what else came with it.
                std::string reply = compact(json{{"id", id}, {"type", type}});
                Logger::log(level::debug, "pong: %s\n", reply.c_str());
                socket->send(reply);
            }
        } else if (type == "request") {
            clients.remove(id);
            std::shared_ptr<Client> client = createClientPeer(ws, id);
            clients.add(id, client);
        } else if (type == "answer") {
            if (!message.contains("sdp")) {
                Logger::log(level::warn, "message missing 'sdp' for answer");
                return;
            }
            rtc::Description description(message["sdp"].get<std::string>(), type);
            if (!clients.setRemoteDescription(id, description))
                Logger::log(level::warn, "client id '%s' not found", id.c_str());
        } else {
            Logger::log(level::warn, "Unknown message type: %s", type.c_str());
        }
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
    }
}

// The order matters: callbacks, tracks and channels must be in place before the local description
// is set, as that produces the offer and starts the gathering whose end sends it. The result of
// load is not needed, since the client setup checks for video itself.
std::shared_ptr<Client> createClientPeer(std::weak_ptr<rtc::WebSocket> ws, const std::string& id) {
    sdpSession.load();
    auto pc = std::make_shared<rtc::PeerConnection>(rtcConfig);
    auto client = std::make_shared<Client>(pc);
    setupPeerConnectionCallbacks(pc, ws, id, client);
    setupClientCallbacks(client, id);
    pc->setLocalDescription();
    return client;
}

// The client must still be alive during this call, because its serial is read through the weak
// pointer at once.
void setupPeerConnectionCallbacks(std::shared_ptr<rtc::PeerConnection> pc,
                                  std::weak_ptr<rtc::WebSocket> ws, std::string id,
                                  std::weak_ptr<Client> client) {
    // The serial tells this viewer from one that later takes over its id.
    const uint64_t owner = client.lock()->serial();
    pc->onStateChange([id, owner](rtc::PeerConnection::State state) {
        Logger::log(level::debug, "PeerConnection: %s -> '%s'", "onStateChange",
                    textOf(state).c_str());
        if (state == rtc::PeerConnection::State::Disconnected ||
            state == rtc::PeerConnection::State::Failed ||
            state == rtc::PeerConnection::State::Closed) {
            // Removal can destroy the peer connection, so it is queued instead of run inside that
            // connection's own callback. A disconnect counts as final, like a failure.
            mainQueue.dispatch([id, owner] { clients.remove(id, owner); });
        }
    });
    // The connection stores the callback, so it may refer to itself only weakly.
    std::weak_ptr<rtc::PeerConnection> weakPc = pc;
    pc->onGatheringStateChange([weakPc, id, ws](rtc::PeerConnection::GatheringState state) {
        Logger::log(level::debug, "PeerConnection: %s -> '%s'", "onGatheringStateChange",
                    textOf(state).c_str());
        // The offer waits for gathering to complete, so it carries all the candidates and none has
        // to be sent separately.
        if (state != rtc::PeerConnection::GatheringState::Complete) return;
        auto peer = weakPc.lock();
        auto socket = ws.lock();
        // If either side is gone, no offer is sent; a viewer still registered then stays
        // unanswered and is dropped by the timeout.
        if (!peer || !socket) return;
        std::optional<rtc::Description> description = peer->localDescription();
        if (!description) return;
        json offer{{"id", id},
                   {"type", description->typeString()},
                   {"sdp", std::string(*description)}};
        socket->send(compact(offer));
    });
}

// Stale viewers are collected first and removed through the main queue, as removing one inside
// forEach would lock the registry's mutex twice. The serial protects a viewer that has meanwhile
// taken over the id.
void dropUnansweredOffers() {
    std::vector<std::pair<std::string, uint64_t>> stale;
    auto now = std::chrono::steady_clock::now();
    clients.forEach([&](const std::string& id, std::shared_ptr<Client> client) {
        if (!client->answered() &&
            now - client->createdAt() > std::chrono::seconds(kOfferTimeoutSeconds))
            stale.emplace_back(id, client->serial());
    });
    for (const auto& [id, serial] : stale) {
        Logger::log(level::warn, "no answer from '%s': viewer dropped", id.c_str());
        mainQueue.dispatch([id = id, serial = serial] { clients.remove(id, serial); });
    }
}
