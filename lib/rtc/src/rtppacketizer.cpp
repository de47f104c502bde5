/*
 * Turns each payload of a batch into an RTP packet in place: room for a fixed header is opened in
 * front of it and filled from the shared config.
 */
#include "rtc/rtppacketizer.hpp"

#include <cstring>
#include <stdexcept>

namespace rtc {

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)) {
    if (!rtpConfig) throw std::invalid_argument("RTP packetizer needs a packetization config");
}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
    for (auto& message : messages) packetize(message, false);
}

void RtpPacketizer::packetize(binary& message, bool marker) {
    const size_t payloadSize = message.size();
    message.resize(payloadSize + RtpHeader::FixedSize);
    // Source and destination overlap once the payload exceeds the header size, so memcpy would not
    // do here.
    std::memmove(message.data() + RtpHeader::FixedSize, message.data(), payloadSize);

    auto* header = reinterpret_cast<RtpHeader*>(message.data());
    header->reset();
    header->setMarker(marker);
    header->setPayloadType(rtpConfig->payloadType);
    // The packet takes the current number and the config steps on, so a batch starting at 7 gets
    // 7, 8, 9.
    header->setSeqNumber(rtpConfig->sequenceNumber++);
    header->setTimestamp(rtpConfig->timestamp);
    header->setSsrc(rtpConfig->ssrc);
}

}  // namespace rtc
