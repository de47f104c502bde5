// A viewer's RTCP through a video track's handler chain, after RTP went out through it.
// The first byte splits the input: the packet that went out (RTP from the camera), then
// the compound RTCP packet that came back.
#include <memory>

#include "fuzz_support.h"
#include "rtc/rtc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t split = std::min(size - 1, size_t(data[0]));
    const auto* bytes = reinterpret_cast<const rtc::byte*>(data + 1);

    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x01020304, "video", 96, 90000, 0);
    auto chain = std::make_shared<rtc::MediaHandler>();
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    chain->addToChain(reporter);
    chain->addToChain(std::make_shared<rtc::RtcpNackResponder>(16));
    reporter->setNeedsToReport();

    rtc::message_vector out{rtc::binary(bytes, bytes + split)};
    chain->outgoingChain(out, [](const rtc::binary&) {});
    rtc::message_vector in{rtc::binary(bytes + split, bytes + (size - 1))};
    chain->incomingChain(in, [](const rtc::binary&) {});
    return 0;
}
