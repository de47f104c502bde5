// One software encoder behind a channel: I420 in, one Annex B access unit out.
#pragma once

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
};

class Encoder {
public:
    virtual ~Encoder() = default;
    // planes of an I420 picture with strides width, width/2, width/2
    virtual bool encode(const uint8_t* const planes[3], int64_t pts, std::vector<uint8_t>& out) = 0;
    virtual bool set_bitrate(uint32_t kbps) = 0;
};

std::unique_ptr<Encoder> make_encoder(const EncoderConfig& cfg);

}  // namespace rkmpi
