#include "dcep.hpp"

#include <chrono>

#include "rtc/rtp.hpp"

namespace rtc::impl {

std::optional<DcepOpenRequest> readDcepOpen(const std::vector<uint8_t>& data, std::string& problem) {
    if (data.size() < 12 || data[0] != DcepOpen) {
        problem = "Ignoring a malformed data channel control message";
        return std::nullopt;
    }
    uint8_t type = data[1];
    uint32_t parameter = loadBe32(&data[4]);
    size_t labelLength = loadBe16(&data[8]);
    size_t protocolLength = loadBe16(&data[10]);
    if (12 + labelLength + protocolLength > data.size()) {
        problem = "Ignoring a truncated data channel open request";
        return std::nullopt;
    }
    DcepOpenRequest request;
    auto& init = request.init;
    init.reliability.unordered = (type & ChannelUnorderedBit) != 0;
    if ((type & 0x7F) == ChannelPartialRexmit) init.reliability.maxRetransmits = parameter;
    else if ((type & 0x7F) == ChannelPartialTimed) init.reliability.maxPacketLifeTime = std::chrono::milliseconds(parameter);
    init.protocol.assign(data.begin() + 12 + long(labelLength), data.begin() + 12 + long(labelLength + protocolLength));
    request.label.assign(data.begin() + 12, data.begin() + 12 + long(labelLength));
    return request;
}

}  // namespace rtc::impl
