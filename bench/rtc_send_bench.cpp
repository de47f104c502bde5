// The viewer send path without the network: the video track's handler chain (pass
// through, sender reports, NACK store) and the SRTP protect of each packet.
#include <benchmark/benchmark.h>

#include <cstring>

#include "allocation_counter.h"
#include "rtc/mediahandler.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/rtp.hpp"
#include "rtc/rtppacketizationconfig.hpp"
#include "srtpsession.hpp"

namespace {

// Each pass sends one packet through the handler chain and then protects each packet the chain
// leaves in `outgoing`. The buffers live outside the loop, so once grown they are reused.
void VideoPacketSend(benchmark::State& state) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(42, "video-send", 96, 90000);
    auto chain = std::make_shared<rtc::MediaHandler>();
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    chain->addToChain(reporter);
    chain->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));

    uint8_t key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(i);
    rtc::impl::SrtpSession srtp(key, key);

    rtc::binary sample(1200, std::byte{0x55});
    // 0x80 marks RTP version 2 with no padding, extension or CSRC entries. The next byte is
    // payload type 96, as given to the config.
    sample[0] = std::byte{0x80};
    sample[1] = std::byte{96};
    rtc::message_vector outgoing;
    rtc::binary protectBuffer;
    const rtc::message_callback direct = [](const rtc::binary&) {};
    uint16_t sequence = 0;
    long packets = 0;
    long before = 0;
    for (auto _ : state) {
        auto* header = reinterpret_cast<rtc::RtpHeader*>(sample.data());
        header->setSeqNumber(sequence++);
        // The sequence number has already been incremented here, so packet 0 gets timestamp 3000.
        // At 90000 ticks a second, 3000 ticks are 1/30 s.
        header->setTimestamp(static_cast<uint32_t>(sequence) * 3000u);
        if (sequence % 1000 == 0) reporter->setNeedsToReport();

        // The chain works on this vector in place, so every pass sets it back to one fresh copy of
        // the sample.
        outgoing.resize(1);
        outgoing[0].resize(sample.size());
        std::memcpy(outgoing[0].data(), sample.data(), sample.size());
        chain->outgoingChain(outgoing, direct);
        for (const auto& packet : outgoing) {
            protectBuffer.resize(packet.size());
            std::memcpy(protectBuffer.data(), packet.data(), packet.size());
            // Reserving leaves the size at the packet's length but makes room for the SRTP
            // trailer.
            protectBuffer.reserve(packet.size() + rtc::impl::SrtpSession::MaxTrailer);
            benchmark::DoNotOptimize(srtp.protect(protectBuffer));
        }
        // Count only once the NACK store has filled and every buffer has grown.
        if (++packets == 2048) before = bench::allocations.load();
    }
    // A run of 10048 packets counts 8000; one of 2048 or fewer reports 0 instead of dividing by
    // zero.
    long counted = packets > 2048 ? packets - 2048 : 0;
    state.counters["allocs_per_packet"] =
        counted ? static_cast<double>(bench::allocations.load() - before) / counted : 0.0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(VideoPacketSend)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
