// The three UDP listeners and the dispatcher of every message.
#include <cstdio>
#include <cstring>

#include "Crsf.h"
#include "LinkDispatch.h"
#include "TorvaneClient.h"
#include "logger.h"
#include "mavlink/mavlink.h"
#include "vantor/common.h"

using vantor::Globals;

namespace {
constexpr std::size_t kReceiveSize = 3000;
constexpr std::size_t kRcOverrideSize = 20;
constexpr uint8_t kRcOverrideChannel = MAVLINK_COMM_1;
}  // namespace

void TorvaneClient::serverListenerLoop() {
    uint8_t buffer[kReceiveSize];
    MavlinkParserState parser;
    while (Globals::m_threads_started) {
        int n = serverSocket->recv(buffer, sizeof buffer);
        if (n < 1) continue;
        serverTraffic = true;
        parseMavlinkDatagram(parser, buffer, n, dispatch::Source::Server);
    }
}

void TorvaneClient::proxyListenerLoop() {
    uint8_t buffer[kReceiveSize];
    MavlinkParserState parser;
    while (Globals::m_threads_started) {
        int n = relaySocket->recv(buffer, sizeof buffer);
        if (n >= 1) parseMavlinkDatagram(parser, buffer, n, dispatch::Source::Relay);
    }
}

void TorvaneClient::rtcListenerLoop() {
    uint8_t buffer[kReceiveSize];
    while (Globals::m_threads_started) {
        sockaddr_in from{};
        int n = rcOverrideSocket->recvFrom(buffer, sizeof buffer, from);
        // A short datagram has no values for the missing channels: it is dropped.
        if (n < static_cast<int>(kRcOverrideSize)) continue;

        uint16_t ch[10];
        for (int k = 0; k < 10; ++k)
            ch[k] = static_cast<uint16_t>(buffer[2 * k] | (buffer[2 * k + 1] << 8));
        // Targets 1/1; channels 11 to 18 unused. The overrides number themselves on a
        // channel of their own.
        mavlink_message_t message;
        mavlink_msg_rc_channels_override_pack_chan(255, 190, kRcOverrideChannel, &message, 1, 1,
                                                   ch[0], ch[1], ch[2], ch[3], ch[4], ch[5],
                                                   ch[6], ch[7], ch[8], ch[9], 0, 0, 0, 0, 0, 0,
                                                   0, 0);
        handleMessage(message, dispatch::Source::RcOverride);
    }
}

void TorvaneClient::parseMavlinkDatagram(MavlinkParserState& state, const uint8_t* data,
                                         int length) {
    parseMavlinkDatagram(state, data, length, dispatch::Source::Server);
}

void TorvaneClient::parseMavlinkDatagram(MavlinkParserState& state, const uint8_t* data,
                                         int length, dispatch::Source source) {
    for (int i = 0; i < length; ++i) {
        uint8_t result = mavlink_frame_char_buffer(&state.rxmsg, &state.status, data[i],
                                                   &state.message, &state.messageStatus);
        if (result != MAVLINK_FRAMING_INCOMPLETE) handleMessage(state.message, source);
    }
}

void TorvaneClient::handleMessage(const mavlink_message_t& m) {
    handleMessage(m, dispatch::Source::Server);
}

void TorvaneClient::handleMessage(const mavlink_message_t& m, dispatch::Source source) {
    if (!Globals::m_threads_started) return;
    std::lock_guard<std::mutex> lock(handlerMutex);

    if (!dispatchedOnce) {
        dispatchedOnce = true;
        crsfAddress = vantor::CrsfSettings::crsfModeToDeviceAddr(Globals::m_parameters.crsfMode());
        crsfCrc = std::make_unique<vantor::GENERIC_CRC8>(crsf::kCrcPolynomial);
    }
    fcUart->try_start();
    if (rcUart) rcUart->try_start();

    dispatch::Message d{m.msgid, mav::checksumVerifies(m), source, 0, 0};
    if (d.id == mav::kParamRequestRead)
        d.targetComponent = mavlink_msg_param_request_read_get_target_component(&m);
    else if (d.id == mav::kParamRequestList)
        d.targetComponent = mavlink_msg_param_request_list_get_target_component(&m);
    else if (d.id == mav::kParamSet)
        d.targetComponent = mavlink_msg_param_set_get_target_component(&m);
    else if (d.id == mav::kAuthResult)
        d.authResult = mavlink_msg_auth_result_get_result(&m);

    switch (dispatch::decide(d)) {
        case dispatch::Action::Forward:
            fcUart->send(m);
            break;
        case dispatch::Action::Drop:
            break;
        case dispatch::Action::RcOverride: {
            mavlink_rc_channels_override_t o;
            mavlink_msg_rc_channels_override_decode(&m, &o);
            const uint16_t raw[crsf::kChannels] = {
                o.chan1_raw,  o.chan2_raw,  o.chan3_raw,  o.chan4_raw,  o.chan5_raw,  o.chan6_raw,
                o.chan7_raw,  o.chan8_raw,  o.chan9_raw,  o.chan10_raw, o.chan11_raw, o.chan12_raw,
                o.chan13_raw, o.chan14_raw, o.chan15_raw, o.chan16_raw};
            crsf::Frame frame = crsf::buildChannelsFrame(crsfAddress, raw, *crsfCrc);
            fcUart->send(m);
            if (rcUart) rcUart->push(frame);
            break;
        }
        case dispatch::Action::AnswerParamRead: {
            const int16_t index = mavlink_msg_param_request_read_get_param_index(&m);
            if (index != -1) {
                sendParamValue(static_cast<uint16_t>(index));
                break;
            }
            // A request by name answers only a name the client has.
            char name[17] = {};
            mavlink_msg_param_request_read_get_param_id(&m, name);
            if (std::strcmp(name, "ZEL_DOMAIN") == 0)
                sendParamValue(1);
            else if (std::strcmp(name, "ZEL_CAM_TYPE") == 0)
                sendParamValue(0);
            break;
        }
        case dispatch::Action::AnswerParamList:
            sendParamValue(0);
            sendStatusReport();
            std::puts("Response param list");
            std::fflush(stdout);
            break;
        case dispatch::Action::KeepTimestamp:
            lastTimestampMs = mavlink_msg_timestamp_get_time_ms(&m);
            break;
        case dispatch::Action::AnnounceHp:
            hpByte = mavlink_msg_gs_ping_get_value(&m);
            std::puts("HP from GS recv");
            std::fflush(stdout);
            break;
        case dispatch::Action::ResendAuth:
            sendAuth();
            break;
        case dispatch::Action::Accept:
            setStatus(2);
            break;
    }
}
