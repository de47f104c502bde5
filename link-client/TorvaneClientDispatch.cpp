// The three UDP listeners and the dispatcher of every message.
#include <cstdio>
#include <cstring>

#include "Crsf.h"
#include "LinkDispatch.h"
#include "TorvaneClient.h"
#include "logger.h"
#include "vantor/common.h"

using vantor::Globals;

namespace {
constexpr std::size_t kReceiveSize = 3000;
constexpr std::size_t kRcOverrideSize = 20;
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

        uint8_t payload[38] = {};
        std::memcpy(payload, buffer, 16);                        // chan1..chan8
        payload[16] = 1;                                         // target_system
        payload[17] = 1;                                         // target_component
        std::memcpy(payload + 18, buffer + 16, 4);               // chan9, chan10
        mavlink_message_t message;
        mav::packMessage(message, 255, 190, rcOverrideSequence++, mav::kRcChannelsOverride,
                          payload, sizeof payload);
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
    if (dispatch::needsTargetComponent(d.id)) {
        // target_component's offset in PARAM_REQUEST_READ, PARAM_REQUEST_LIST, PARAM_SET
        const std::size_t at = d.id == mav::kParamRequestRead ? 3 : d.id == mav::kParamSet ? 5 : 1;
        uint8_t record[6];
        mav::decodePayload(m, record);
        d.targetComponent = record[at];
    }
    if (dispatch::needsAuthResult(d.id)) {
        uint8_t record[1];
        mav::decodePayload(m, record);
        d.authResult = record[0];
    }

    switch (dispatch::decide(d)) {
        case dispatch::Action::Forward:
            fcUart->send(m);
            break;
        case dispatch::Action::Drop:
            break;
        case dispatch::Action::RcOverride: {
            uint8_t record[38];
            mav::decodePayload(m, record);
            uint16_t raw[crsf::kChannels];
            for (int k = 0; k < 8; ++k) raw[k] = mav::readU16(record + 2 * k);
            for (int k = 8; k < crsf::kChannels; ++k)
                raw[k] = mav::readU16(record + 18 + 2 * (k - 8));
            crsf::Frame frame = crsf::buildChannelsFrame(crsfAddress, raw, *crsfCrc);
            fcUart->send(m);
            if (rcUart) rcUart->push(frame);
            break;
        }
        case dispatch::Action::AnswerParamRead: {
            uint8_t record[20];
            mav::decodePayload(m, record);
            int16_t index = static_cast<int16_t>(mav::readU16(record));
            if (index != -1) {
                sendParamValue(static_cast<uint16_t>(index));
                break;
            }
            // A request by name answers only a name the client has.
            char name[17] = {};
            std::memcpy(name, record + 4, 16);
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
            mav::decodePayload(m, lastTimestamp);
            break;
        case dispatch::Action::AnnounceHp: {
            uint8_t record[1];
            mav::decodePayload(m, record);
            hpByte = record[0];
            std::puts("HP from GS recv");
            std::fflush(stdout);
            break;
        }
        case dispatch::Action::ResendAuth:
            sendAuth();
            break;
        case dispatch::Action::Accept:
            setStatus(2);
            break;
    }
}
