// The messages the client originates, and the two send paths.
#include <chrono>
#include <cstring>
#include <string>

#include "TorvaneClient.h"
#include "mavlink/mavlink.h"

// `buffer` belongs to the caller and must have room for a whole frame. The lock also keeps sends
// off the socket while Start reopens it.
int TorvaneClient::sendToServer(const mavlink_message_t& message, uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(serverSendMutex);
    uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    return serverSocket->send(buffer, length);
}

void TorvaneClient::relayFromFc(const mavlink_message_t& frame, uint8_t* buffer) {
    // Serialised once for both: a relayed frame is the same bytes to each peer. A failed
    // send loses the frame for that peer only.
    const uint16_t length = mavlink_msg_to_send_buffer(buffer, &frame);
    {
        std::lock_guard<std::mutex> lock(serverSendMutex);
        serverSocket->send(buffer, length);
    }
    std::lock_guard<std::mutex> lock(relaySendMutex);
    relaySocket->send(buffer, length);
}

int TorvaneClient::sendToProxy(const mavlink_message_t& message, uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(relaySendMutex);
    uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    return relaySocket->send(buffer, length);
}

// The client's own messages take their sequence numbers from one channel of their own.
constexpr uint8_t kOwnChannel = MAVLINK_COMM_0;

int TorvaneClient::sendAuth() {
    mavlink_message_t message;
    mavlink_msg_auth_pack_chan(kSystemId, kComponentId, kOwnChannel, &message, imei, firmware);
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

int TorvaneClient::sendTimestamp() {
    using namespace std::chrono;
    const uint64_t now =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    mavlink_message_t message;
    mavlink_msg_timestamp_pack_chan(kSystemId, kComponentId, kOwnChannel, &message, now, 2);
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

int TorvaneClient::sendBind() {
    uint64_t timeMs = 0;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        timeMs = lastTimestampMs;
    }
    mavlink_message_t message;
    mavlink_msg_bind_pack_chan(kSystemId, kComponentId, kOwnChannel, &message, timeMs);
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

int TorvaneClient::sendHeartbeat() {
    // An onboard controller, not an autopilot, active.
    mavlink_message_t message;
    mavlink_msg_heartbeat_pack_chan(kSystemId, kComponentId, kOwnChannel, &message,
                                    MAV_TYPE_ONBOARD_CONTROLLER, MAV_AUTOPILOT_INVALID, 0, 0,
                                    MAV_STATE_ACTIVE);
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

int TorvaneClient::sendParamValue(int index) {
    const char* name = (index == 1) ? "ZEL_DOMAIN" : "ZEL_CAM_TYPE";
    mavlink_message_t message;
    mavlink_msg_param_value_pack_chan(kSystemId, kComponentId, kOwnChannel, &message, name, 0.0f,
                                      MAV_PARAM_TYPE_UINT8, 0, static_cast<uint16_t>(index));
    uint8_t buffer[mav::kFrameBufferSize];
    return sendToServer(message, buffer);
}

void TorvaneClient::sendStatusText(const std::string& text) {
    static const std::string kPrefix = "TOR-VANE ZEL: ";
    constexpr std::size_t kTextSize = 50;
    if (kPrefix.size() + text.size() > kTextSize) return;
    char field[kTextSize + 1] = {};
    std::memcpy(field, kPrefix.data(), kPrefix.size());
    std::memcpy(field + kPrefix.size(), text.data(), text.size());
    mavlink_message_t message;
    mavlink_msg_statustext_pack_chan(kSystemId, kComponentId, kOwnChannel, &message,
                                     MAV_SEVERITY_INFO, field, 0, 0);
    uint8_t buffer[mav::kFrameBufferSize];
    sendToServer(message, buffer);
}

void TorvaneClient::sendStatusReport() {
    sendStatusText("IMEI " + std::to_string(imei));
    // 23 is the longest host that fits: 14 for the prefix, 13 for "Connected to " and 23 make 50.
    if (serverHost.size() <= 23) sendStatusText("Connected to " + serverHost);
}
