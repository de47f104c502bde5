// The encoder stand-in at the board's own size: 1280x720 BGR frames through one channel
// (colour conversion, encoding, filler) on one core, for both codecs. The board's
// camera runs at 30 frames a second, so frames per second below 30 is too slow.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "RkEncoder.h"

namespace {

constexpr int W = 1280;
constexpr int H = 720;
constexpr int kPatterns = 16;

void Encode720p(benchmark::State& state) {
    const auto codec = static_cast<RK_CODEC_ID_E>(state.range(0));
    const auto kbps = static_cast<uint32_t>(state.range(1));
    // framepump's own path into the media interface.
    RkEncoder::sysInit();
    RkEncoder encoder(0);
    if (!encoder.createInputBlock(W, H) || !encoder.createChannel(W, H, codec, kbps)) {
        state.SkipWithError("channel not created");
        return;
    }
    auto* pixels = static_cast<uint8_t*>(encoder.inputAddress());

    // Moving bars with noise, made before the clock runs; each frame is copied into the
    // input block as a capture would write it.
    std::vector<std::vector<uint8_t>> patterns(kPatterns, std::vector<uint8_t>(W * H * 3));
    uint32_t noise = 1;
    for (int n = 0; n < kPatterns; n++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                noise = noise * 1103515245u + 12345u;
                uint8_t* px = &patterns[n][(y * W + x) * 3];
                const auto bar = static_cast<uint8_t>(((x + 8 * n) * 8 / W) * 32);
                px[0] = static_cast<uint8_t>(bar + (noise >> 28));
                px[1] = static_cast<uint8_t>(255 - bar);
                px[2] = static_cast<uint8_t>(y * 255 / H);
            }

    uint32_t n = 0;
    double bytes = 0;
    for (auto _ : state) {
        std::memcpy(pixels, patterns[n % kPatterns].data(), W * H * 3);
        if (encoder.sendFrame(n, n * 33333ull) != 0 || encoder.getStream() != 0) {
            state.SkipWithError("frame not encoded");
            break;
        }
        bytes += encoder.packLength();
        encoder.releaseStream();
        n++;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    // At 30 frames a second: what the stream carries against the channel's rate.
    state.counters["kbps_at_30fps"] = n ? bytes * 8 / 1000.0 / (static_cast<double>(n) / 30.0) : 0;
}

}  // namespace

BENCHMARK(Encode720p)
    ->ArgNames({"codec", "kbps"})
    ->Args({RK_VIDEO_ID_AVC, 8000})
    ->Args({RK_VIDEO_ID_HEVC, 8000})
    ->Args({RK_VIDEO_ID_AVC, 2000})
    ->Args({RK_VIDEO_ID_HEVC, 2000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

BENCHMARK_MAIN();
