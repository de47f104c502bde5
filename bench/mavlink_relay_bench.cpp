// The link client's relay path: frame a byte stream from the flight controller and
// serialise every frame again, as the reader does before its two sends.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "allocation_counter.h"
#include "mavlink/mavlink.h"

namespace {

// A mix of telemetry frames: attitude-sized, heartbeat-sized and long ones.
std::vector<uint8_t> telemetryStream() {
    std::vector<uint8_t> stream;
    uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
    const uint8_t lengths[] = {28, 9, 200, 42, 255};
    uint8_t sequence = 0;
    for (int i = 0; i < 200; ++i) {
        mavlink_message_t m;
        std::memset(&m, 0, sizeof m);
        m.msgid = 30 + static_cast<uint32_t>(i % 5);
        uint8_t length = lengths[i % 5];
        for (uint8_t k = 0; k < length; ++k) m.payload[k] = static_cast<uint8_t>(k + 1);
        mavlink_status_t status{};
        status.current_tx_seq = sequence++;
        mavlink_finalize_message_buffer(&m, 1, 1, &status, length, length, 0);
        uint16_t n = mavlink_msg_to_send_buffer(buffer, &m);
        stream.insert(stream.end(), buffer, buffer + n);
    }
    return stream;
}

void RelayFraming(benchmark::State& state) {
    const std::vector<uint8_t> stream = telemetryStream();
    mavlink_message_t rx{}, message{};
    mavlink_status_t status{}, messageStatus{};
    uint8_t relay[MAVLINK_MAX_PACKET_LEN];
    long frames = 0;
    long before = bench::allocations.load();
    for (auto _ : state) {
        for (uint8_t c : stream) {
            if (mavlink_frame_char_buffer(&rx, &status, c, &message, &messageStatus) !=
                MAVLINK_FRAMING_INCOMPLETE) {
                benchmark::DoNotOptimize(mavlink_msg_to_send_buffer(relay, &message));
                ++frames;
            }
        }
    }
    long allocations = bench::allocations.load() - before;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsRate);
    state.counters["allocs_per_frame"] =
        frames ? static_cast<double>(allocations) / static_cast<double>(frames) : 0.0;
    // A flight controller at 921600 baud sends at most 92160 bytes a second.
    state.counters["x_921600_baud"] = benchmark::Counter(
        static_cast<double>(state.iterations() * stream.size()) / 92160.0,
        benchmark::Counter::kIsRate);
}
BENCHMARK(RelayFraming);

}  // namespace

BENCHMARK_MAIN();
