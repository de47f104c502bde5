// The streamer's process-wide objects and the functions that tie them together.
// Threads: main (start, supervision), the "Main" queue (signalling, viewer creation
// and removal, track opens), the "StreamQueue" (samples), the telemetry relay's
// receive task, the rtc layer's threads (callbacks) and the bitrate controller's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ClientRegistry.h"
#include "DispatchQueue.h"
#include "SdpSession.h"
#include "Stream.h"
#include "StreamManager.h"
#include "TelemetryProxy.h"
#include "rtc/rtc.hpp"
#include "vantor/adaptive_bitrate.h"

// Created before main in this order, destroyed after it in reverse.
extern DispatchQueue mainQueue;
extern SdpSession sdpSession;
extern rtc::Configuration rtcConfig;
extern ClientRegistry clients;
extern StreamManager streamManager;
extern std::unique_ptr<RcOverrideClient> rcOverrideClient;
extern std::unique_ptr<TelemetryProxy> telemetryProxy;
extern vantor::AdaptiveBitrateController abrController;

// Whether debug lines are written (the logger's level is trace with -v, else off):
// what is only formatted for a debug line is not formatted at all when they are not.
bool debugLogEnabled();
void setDebugLogEnabled(bool enabled);

// Signalling and the viewers' peers.
// Real signalling is an object of texts and small objects; a message nested deeper
// than this is dropped before it is parsed.
constexpr std::size_t kMaxSignalingDepth = 32;
// The deepest nesting of arrays and objects in a JSON text.
std::size_t nestingDepth(const std::string& text);
void setupWebsocketCallbacks(std::shared_ptr<rtc::WebSocket> ws);
// A signalling message's text read as JSON; nothing (logged) when it is too deep or not JSON.
std::optional<nlohmann::json> readSignalingMessage(const std::string& text);
void handleSignalingMessage(const nlohmann::json& message, std::weak_ptr<rtc::WebSocket> ws);
std::shared_ptr<Client> createClientPeer(std::weak_ptr<rtc::WebSocket> ws, const std::string& id);
void setupPeerConnectionCallbacks(std::shared_ptr<rtc::PeerConnection> pc,
                                  std::weak_ptr<rtc::WebSocket> ws, std::string id,
                                  std::weak_ptr<Client> client);
void setupClientCallbacks(const std::shared_ptr<Client>& client, const std::string& id);
// Viewers whose offer went unanswered this long are dropped.
constexpr int kOfferTimeoutSeconds = 30;
void dropUnansweredOffers();

// Fan-out to the viewers.
void onStreamSample(Stream::StreamSourceType type, uint64_t time,
                    const std::vector<std::byte>& sample);
void telemetryOnRecvCallback(void* data, uint32_t size);

// The bitrate hand-over record: `available` then `incoming`, 32-bit little-endian.
std::vector<char> bitrateRecord(const vantor::AdaptiveBitrateController::BitrateInfo& info);
void writeBitrateFile(const vantor::AdaptiveBitrateController::BitrateInfo& info);
// A viewer's "bitrate" text into the controller; false (and logged) when unusable.
bool handleBitrateReport(const std::string& id, const std::string& text);
// The lowest `available` a report may hand on, in kbit/s: the encoder never goes to 0.
constexpr int32_t kMinAvailableKbps = 100;

// "<scheme>://<host>:<port>/connect?token=<percent-encoded token>".
std::string signalingAddress(const std::string& wsUrl, const std::string& token);
std::string percentEncode(const std::string& text);
