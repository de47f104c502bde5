// One software encoder behind a channel: I420 in, one Annex B access unit out, at the
// channel's constant bitrate as the board's encoder delivers it (filler data makes up
// what the picture does not need).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace rkmpi {

struct EncoderConfig {
    int codec;  // RK_VIDEO_ID_AVC or RK_VIDEO_ID_HEVC
    int width;
    int height;
    int fps;
    int gop;
    uint32_t bitrate_kbps;
    size_t max_au_bytes;  // the channel's stream buffer
};

class Encoder {
public:
    virtual ~Encoder() = default;
    // planes of an I420 picture with strides width, width/2, width/2; pts_us the
    // picture's capture time, which paces the constant rate
    virtual bool encode(const uint8_t* const planes[3], int64_t pts_us, std::vector<uint8_t>& out) = 0;
    // Takes effect from the next picture on.
    virtual bool set_bitrate(uint32_t kbps) = 0;
};

std::unique_ptr<Encoder> make_encoder(const EncoderConfig& cfg);

}  // namespace rkmpi
