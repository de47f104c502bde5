// The three UDP listeners and the dispatcher of every message.
#include <cstdio>
#include <cstring>

#include "Crsf.h"
#include "TorvaneClient.h"
#include "logger.h"
#include "vantor/common.h"

using vantor::Globals;

namespace {
constexpr std::size_t kReceiveSize = 3000;
constexpr std::size_t kRcOverrideSize = 20;
}  // namespace

// The parser state outlives each datagram, so a frame may be split over two, and it belongs to
// this listener alone, so bytes from other sources cannot mix in.
void TorvaneClient::serverListenerLoop() {
    uint8_t buffer[kReceiveSize];
    MavlinkParserState parser;
    while (Globals::m_threads_started) {
        int n = serverSocket->recv(buffer, sizeof buffer);
        if (n < 1) continue;
        // A non-empty datagram counts as traffic for the LED even if it holds no complete frame.
        serverTraffic = true;
        parseMavlinkDatagram(parser, buffer, n);
    }
}

void TorvaneClient::proxyListenerLoop() {
    uint8_t buffer[kReceiveSize];
    MavlinkParserState parser;
    while (Globals::m_threads_started) {
        int n = relaySocket->recv(buffer, sizeof buffer);
        if (n >= 1) parseMavlinkDatagram(parser, buffer, n);
    }
}

void TorvaneClient::rtcListenerLoop() {
    uint8_t buffer[kReceiveSize];
    while (Globals::m_threads_started) {
        sockaddr_in from{};
        // The length check below compares as int, so a negative result is dropped too; as unsigned
        // it would pass for a huge length.
        int n = rcOverrideSocket->recvFrom(buffer, sizeof buffer, from);
        // A short datagram has no values for the missing channels: it is dropped.
        if (n < static_cast<int>(kRcOverrideSize)) continue;

        // chan11 onwards stay 0, which the CRSF conversion turns into the centre value 992.
        uint8_t payload[38] = {};
        std::memcpy(payload, buffer, 16);                        // chan1..chan8
        payload[16] = 1;                                         // target_system
        payload[17] = 1;                                         // target_component
        std::memcpy(payload + 18, buffer + 16, 4);               // chan9, chan10
        mavlink_message_t message;
        mav::packMessage(message, 255, 190, rcOverrideSequence++, mav::kRcChannelsOverride,
                          payload, sizeof payload);
        handleMessage(message);
    }
}

void TorvaneClient::parseMavlinkDatagram(MavlinkParserState& state, const uint8_t* data,
                                         int length) {
    for (int i = 0; i < length; ++i) {
        // A frame with a bad checksum is passed on too: ids the MAVLink library does not know end
        // up that way, and handleMessage forwards them to the flight controller.
        uint8_t result = mavlink_frame_char_buffer(&state.rxmsg, &state.status, data[i],
                                                   &state.message, &state.messageStatus);
        if (result != MAVLINK_FRAMING_INCOMPLETE) handleMessage(state.message);
    }
}

// Holds handlerMutex to the end, so the listeners take turns. Sends made from here lock
// serverSendMutex second. sendBind must not be called from here, as it locks handlerMutex itself.
void TorvaneClient::handleMessage(const mavlink_message_t& m) {
    if (!Globals::m_threads_started) return;
    std::lock_guard<std::mutex> lock(handlerMutex);

    // The CRSF address is read once, at the first message; a later change of the parameter does
    // not reach this object.
    if (!dispatchedOnce) {
        dispatchedOnce = true;
        crsfAddress = vantor::CrsfSettings::crsfModeToDeviceAddr(Globals::m_parameters.crsfMode());
        crsfCrc = std::make_unique<vantor::GENERIC_CRC8>(crsf::kCrcPolynomial);
    }
    // The serial ports are first started here, by the first message, and not in Start.
    fcUart->try_start();
    if (rcUart) rcUart->try_start();

    // The client acts on a frame itself only when its checksum verifies against the
    // definition it knows; anything else goes on to the flight controller unchanged.
    const bool verified = mav::checksumVerifies(m);
    const uint32_t id = m.msgid;

    if (verified && id == mav::kRcChannelsOverride) {
        uint8_t record[38];
        mav::decodePayload(m, record);
        uint16_t raw[crsf::kChannels];
        for (int k = 0; k < 8; ++k) raw[k] = mav::readU16(record + 2 * k);
        // Channels 9 and up follow the two target bytes: k = 9, the tenth channel, is read at 18 +
        // 2 = 20.
        for (int k = 8; k < crsf::kChannels; ++k) raw[k] = mav::readU16(record + 18 + 2 * (k - 8));
        crsf::Frame frame = crsf::buildChannelsFrame(crsfAddress, raw, *crsfCrc);
        fcUart->send(m);
        if (rcUart) rcUart->push(frame);
    } else if (verified && id == mav::kParamRequestRead) {
        uint8_t record[20];
        mav::decodePayload(m, record);
        if (record[3] != mav::kOwnComponent) {
            fcUart->send(m);
            return;
        }
        // -1 asks for a lookup by name. The reply goes to the server, whichever listener brought
        // the request.
        int16_t index = static_cast<int16_t>(mav::readU16(record));
        if (index != -1) {
            sendParamValue(static_cast<uint16_t>(index));
            return;
        }
        // A request by name answers only a name the client has.
        char name[17] = {};
        // A 16-character name comes without a terminator; the 17th byte keeps the zero that strcmp
        // needs.
        std::memcpy(name, record + 4, 16);
        if (std::strcmp(name, "ZEL_DOMAIN") == 0)
            sendParamValue(1);
        else if (std::strcmp(name, "ZEL_CAM_TYPE") == 0)
            sendParamValue(0);
    } else if (verified && id == mav::kParamRequestList) {
        uint8_t record[2];
        mav::decodePayload(m, record);
        if (record[1] != mav::kOwnComponent) {
            fcUart->send(m);
            return;
        }
        sendParamValue(0);
        sendStatusReport();
        std::puts("Response param list");
        std::fflush(stdout);
    } else if (verified && id == mav::kParamSet) {
        // A set addressed to the client itself is dropped without a reply.
        uint8_t record[23];
        mav::decodePayload(m, record);
        // The client has no settable parameters; others' go to the flight controller.
        if (record[5] != mav::kOwnComponent) fcUart->send(m);
    } else if (verified && id == mav::kTimestamp) {
        // Kept for sendBind, which sends the first 8 of these bytes to the server.
        mav::decodePayload(m, lastTimestamp);
    } else if (verified && id == mav::kHp) {
        uint8_t record[1];
        mav::decodePayload(m, record);
        hpByte = record[0];
        std::puts("HP from GS recv");
        std::fflush(stdout);
    } else if (verified && id == mav::kAuthResult) {
        uint8_t record[1];
        mav::decodePayload(m, record);
        // Result 2 repeats the request at once; another value sets status 2, which ends the
        // authentication loop in Start.
        if (record[0] == 2)
            sendAuth();
        else
            setStatus(2);
    } else {
        // Frames that fail the checksum test land here whatever their id.
        fcUart->send(m);
    }
}
