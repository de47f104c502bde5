// The messages the client originates, and the two send paths.
#include <chrono>
#include <cstring>
#include <string>

#include "TorvaneClient.h"

namespace {
// Takes the array by reference, so sizeof sees the whole payload; a pointer would yield its own
// size. The result holds up to 255 bytes.
template <typename T>
uint8_t byteLength(const T&) {
    return static_cast<uint8_t>(sizeof(T));
}
}  // namespace

void TorvaneClient::packOwn(mavlink_message_t& message, uint32_t id, const void* payload,
                            uint8_t length) {
    // Several threads originate messages, so the number is taken atomically; it wraps from 255 to
    // 0.
    mav::packMessage(message, kSystemId, kComponentId, sequence.fetch_add(1), id, payload, length);
}

// `buffer` belongs to the caller and must have room for a whole frame. The lock also keeps sends
// off the socket while Start reopens it.
int TorvaneClient::sendToServer(const mavlink_message_t& message, uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(serverSendMutex);
    uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    return serverSocket->send(buffer, length);
}

int TorvaneClient::sendToProxy(const mavlink_message_t& message, uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(relaySendMutex);
    uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    return relaySocket->send(buffer, length);
}

// Called from Start's loop and from handleMessage, so it must not lock handlerMutex.
int TorvaneClient::sendAuth() {
    uint8_t payload[16];
    mav::writeU64(payload, imei);
    mav::writeU64(payload + 8, firmware);
    mavlink_message_t message;
    packOwn(message, mav::kAuth, payload, byteLength(payload));
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

int TorvaneClient::sendTimestamp() {
    using namespace std::chrono;
    uint64_t now =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    uint8_t payload[9];
    mav::writeU64(payload, now);
    payload[8] = 2;
    mavlink_message_t message;
    packOwn(message, mav::kTimestamp, payload, byteLength(payload));
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

// Carries the first 8 bytes of the last TIMESTAMP received, or zeros if none has come.
int TorvaneClient::sendBind() {
    uint8_t payload[8];
    {
        // A listener may be writing lastTimestamp. The lock ends before the send, so a slow send
        // does not hold up handleMessage.
        std::lock_guard<std::mutex> lock(handlerMutex);
        std::memcpy(payload, lastTimestamp, 8);
    }
    mavlink_message_t message;
    packOwn(message, mav::kBind, payload, byteLength(payload));
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

int TorvaneClient::sendHeartbeat() {
    // custom_mode, type (onboard controller), autopilot (invalid: not an autopilot),
    // base_mode, system_status (active), mavlink_version.
    uint8_t payload[9] = {0, 0, 0, 0, 18, 8, 0, 4, 3};
    mavlink_message_t message;
    packOwn(message, mav::kHeartbeat, payload, byteLength(payload));
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

int TorvaneClient::sendParamValue(int index) {
    uint8_t payload[25] = {};  // param_value 0.0f, param_count 0
    mav::writeU16(payload + 6, static_cast<uint16_t>(index));
    // handleMessage repeats this pairing of index and name in its lookup by name; both must change
    // together.
    const char* name = (index == 1) ? "ZEL_DOMAIN" : "ZEL_CAM_TYPE";
    // The name field has 16 bytes; the longer name takes 12 and the rest stays zero.
    std::memcpy(payload + 8, name, std::strlen(name));
    payload[24] = 1;  // MAV_PARAM_TYPE_UINT8
    mavlink_message_t message;
    packOwn(message, mav::kParamValue, payload, byteLength(payload));
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

void TorvaneClient::sendStatusText(const std::string& text) {
    static const char kPrefix[] = "TOR-VANE ZEL: ";
    constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
    constexpr std::size_t kTextSize = 50;
    // The prefix takes 14 of the 50 characters and leaves 36. A longer text is dropped whole, not
    // cut.
    if (kPrefixLength + text.size() > kTextSize) return;
    uint8_t payload[54] = {};
    payload[0] = 6;  // MAV_SEVERITY_INFO
    std::memcpy(payload + 1, kPrefix, kPrefixLength);
    std::memcpy(payload + 1 + kPrefixLength, text.data(), text.size());
    mavlink_message_t message;
    packOwn(message, mav::kStatusText, payload, byteLength(payload));
    uint8_t buffer[mav::kFrameBufferSize];
    sendToServer(message, buffer);
}

void TorvaneClient::sendStatusReport() {
    sendStatusText("IMEI " + std::to_string(imei));
    // 23 is the longest host that fits: 14 for the prefix, 13 for "Connected to " and 23 make 50.
    if (serverHost.size() <= 23) sendStatusText("Connected to " + serverHost);
}
