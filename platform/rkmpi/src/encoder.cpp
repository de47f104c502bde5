#include "encoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

extern "C" {
#include <x264.h>
}
#include <x265.h>

#include "rk_type.h"

namespace rkmpi {
namespace {

// The software encoders cap their rate below the channel's and leave the rest to
// filler, so their own overshoot stays inside the constant rate.
constexpr double kPictureShare = 0.9;
// The rate control's buffer in seconds of the rate: short, so a new rate shows within
// a second in either direction.
constexpr double kVbvSeconds = 0.5;

int picture_kbps(uint32_t kbps)
{
    return std::max(1, static_cast<int>(kbps * kPictureShare));
}

int vbv_kbit(uint32_t kbps)
{
    return std::max(1, static_cast<int>(kbps * kVbvSeconds));
}

// Tops every access unit up to the constant rate with one filler data NAL unit, as a
// hardware encoder in CBR mode does. What a picture took beyond its share is paid back
// by the next ones' filler, at most one second of it.
class CbrFiller {
public:
    CbrFiller(int codec, int fps, uint32_t kbps, size_t max_au)
        : hevc_(codec == RK_VIDEO_ID_HEVC), fps_(fps > 0 ? fps : 30), max_au_(max_au)
    {
        set_bitrate(kbps);
    }

    void set_bitrate(uint32_t kbps)
    {
        bytes_per_us_ = kbps * 1000.0 / 8.0 / 1e6;
        owed_ = 0;
    }

    // The picture's share is the time since the one before, so the rate holds whatever
    // pace the pictures come at.
    void fill(std::vector<uint8_t>& au, int64_t pts_us)
    {
        const int64_t nominal = 1000000 / fps_;
        int64_t span = has_last_ ? pts_us - last_pts_ : nominal;
        if (span <= 0 || span > 1000000)
            span = nominal;
        last_pts_ = pts_us;
        has_last_ = true;
        owed_ = std::max(owed_ + bytes_per_us_ * static_cast<double>(span) - static_cast<double>(au.size()),
                         -bytes_per_us_ * 1e6);
        const size_t header = hevc_ ? 6 : 5;  // start code, NAL header
        if (owed_ < header + 1 || au.size() + header + 1 > max_au_)
            return;
        const size_t total = std::min(static_cast<size_t>(owed_), max_au_ - au.size());
        au.insert(au.end(), {0, 0, 0, 1});
        if (hevc_)
            au.insert(au.end(), {38 << 1, 1});  // FD_NUT, layer 0, temporal id 0
        else
            au.push_back(12);  // filler data, nal_ref_idc 0
        au.insert(au.end(), total - header - 1, 0xFF);
        au.push_back(0x80);  // rbsp trailing bits
        owed_ -= static_cast<double>(total);
    }

private:
    bool hevc_;
    int fps_;
    size_t max_au_;
    double bytes_per_us_ = 0;
    double owed_ = 0;  // bytes the stream is behind its rate (negative: ahead)
    int64_t last_pts_ = 0;
    bool has_last_ = false;
};

class X264Encoder : public Encoder {
public:
    explicit X264Encoder(const EncoderConfig& c) : cfg_(c)
    {
        // The preset fills the whole structure, so it has to come before the settings below or it
        // would overwrite them.
        if (x264_param_default_preset(&param_, "ultrafast", "zerolatency") < 0)
            return;
        param_.i_width = c.width;
        param_.i_height = c.height;
        param_.i_csp = X264_CSP_I420;
        param_.i_fps_num = static_cast<uint32_t>(c.fps);
        param_.i_fps_den = 1;
        // Rate control then goes by the frame rate and not by timestamps, which here are plain
        // picture numbers.
        param_.b_vfr_input = 0;
        param_.i_keyint_max = c.gop;
        param_.i_keyint_min = 1;
        param_.i_threads = 1;
        param_.b_cabac = 1;  // without it x264 signals Constrained Baseline
        // Parameter sets go out with every key frame, so a decoder can start at any of them.
        param_.b_repeat_headers = 1;
        param_.b_annexb = 1;
        param_.i_log_level = X264_LOG_ERROR;
        apply_rate(c.bitrate_kbps);
        // Applied last, because it restricts whatever was set before to what the profile allows.
        if (x264_param_apply_profile(&param_, "main") < 0)
            return;
        enc_ = x264_encoder_open(&param_);
    }
    ~X264Encoder() override
    {
        if (enc_)
            x264_encoder_close(enc_);
    }
    bool ok() const { return enc_ != nullptr; }

    bool encode(const uint8_t* const planes[3], int64_t, std::vector<uint8_t>& out) override
    {
        x264_picture_t in;
        x264_picture_t pic_out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        for (int i = 0; i < 3; i++) {
            in.img.plane[i] = const_cast<uint8_t*>(planes[i]);
            in.img.i_stride[i] = i ? cfg_.width / 2 : cfg_.width;
        }
        in.i_pts = pictures_++;
        x264_nal_t* nals = nullptr;
        int n = 0;
        int size = x264_encoder_encode(enc_, &nals, &n, &in, &pic_out);
        if (size <= 0 || n <= 0)
            return false;
        // the payloads of one call are contiguous
        out.assign(nals[0].p_payload, nals[0].p_payload + size);
        return true;
    }

    bool set_bitrate(uint32_t kbps) override
    {
        apply_rate(kbps);
        return x264_encoder_reconfig(enc_, &param_) == 0;
    }

private:
    // Quality-driven, capped by the buffer: no average to catch up on after a change.
    void apply_rate(uint32_t kbps)
    {
        param_.rc.i_rc_method = X264_RC_CRF;
        param_.rc.f_rf_constant = 23;
        param_.rc.i_vbv_max_bitrate = picture_kbps(kbps);
        param_.rc.i_vbv_buffer_size = vbv_kbit(kbps);
    }

    EncoderConfig cfg_;
    x264_param_t param_{};
    x264_t* enc_ = nullptr;
    int64_t pictures_ = 0;
};

const char* const kFastIntra[][2] = {{"ctu", "16"},    {"rd", "1"},          {"sao", "0"},
                                     {"aq-mode", "0"}, {"cutree", "0"},      {"scenecut", "0"}};

class X265Encoder : public Encoder {
public:
    explicit X265Encoder(const EncoderConfig& c) : cfg_(c)
    {
        param_ = x265_param_alloc();
        if (!param_ || x265_param_default_preset(param_, "ultrafast", "zerolatency") < 0)
            return;
        param_->sourceWidth = c.width;
        param_->sourceHeight = c.height;
        param_->internalCsp = X265_CSP_I420;
        param_->fpsNum = static_cast<uint32_t>(c.fps);
        param_->fpsDenom = 1;
        // An intra-only x265 stream signals Main Intra, a range-extensions profile; the
        // channel asked for Main, so a GOP of 1 is kept by making every picture an IDR.
        allIntra_ = c.gop <= 1;
        param_->keyframeMax = allIntra_ ? 2 * (c.fps > 0 ? c.fps : 30) : c.gop;
        param_->keyframeMin = 1;
        param_->bRepeatHeaders = 1;
        param_->bAnnexB = 1;
        param_->logLevel = X265_LOG_ERROR;
        param_->frameNumThreads = 1;
        x265_param_parse(param_, "pools", "none");
        // Intra pictures on one core at the board's frame rate: the costliest searches
        // and the analysis ahead of the picture give the least for their time here.
        for (const char* const* o : kFastIntra)
            x265_param_parse(param_, o[0], o[1]);
        apply_rate(c.bitrate_kbps);
        if (x265_param_apply_profile(param_, "main") < 0)
            return;
        enc_ = x265_encoder_open(param_);
        pic_ = x265_picture_alloc();
        if (pic_)
            x265_picture_init(param_, pic_);
    }
    ~X265Encoder() override
    {
        if (enc_)
            x265_encoder_close(enc_);
        if (pic_)
            x265_picture_free(pic_);
        if (param_)
            x265_param_free(param_);
    }
    bool ok() const { return enc_ != nullptr && pic_ != nullptr; }

    bool encode(const uint8_t* const planes[3], int64_t, std::vector<uint8_t>& out) override
    {
        for (int i = 0; i < 3; i++) {
            pic_->planes[i] = const_cast<uint8_t*>(planes[i]);
            pic_->stride[i] = i ? cfg_.width / 2 : cfg_.width;
        }
        pic_->pts = pictures_++;
        pic_->sliceType = allIntra_ ? X265_TYPE_IDR : X265_TYPE_AUTO;
        x265_nal* nals = nullptr;
        uint32_t n = 0;
        if (x265_encoder_encode(enc_, &nals, &n, pic_, nullptr) != 1 || n == 0)
            return false;
        out.clear();
        for (uint32_t i = 0; i < n; i++)
            out.insert(out.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
        return true;
    }

    bool set_bitrate(uint32_t kbps) override
    {
        apply_rate(kbps);
        return x265_encoder_reconfig(enc_, param_) == 0;
    }

private:
    // Quality-driven, capped by the buffer: no average to catch up on after a change.
    void apply_rate(uint32_t kbps)
    {
        param_->rc.rateControlMode = X265_RC_CRF;
        param_->rc.rfConstant = 28;
        param_->rc.vbvMaxBitrate = picture_kbps(kbps);
        param_->rc.vbvBufferSize = vbv_kbit(kbps);
    }

    EncoderConfig cfg_;
    bool allIntra_ = false;
    int64_t pictures_ = 0;
    x265_param* param_ = nullptr;
    x265_encoder* enc_ = nullptr;
    x265_picture* pic_ = nullptr;
};

// A software encoder at the channel's constant rate.
class ConstantRateEncoder : public Encoder {
public:
    ConstantRateEncoder(std::unique_ptr<Encoder> inner, const EncoderConfig& c)
        : inner_(std::move(inner)), filler_(c.codec, c.fps, c.bitrate_kbps, c.max_au_bytes)
    {
    }

    bool encode(const uint8_t* const planes[3], int64_t pts_us, std::vector<uint8_t>& out) override
    {
        if (!inner_->encode(planes, pts_us, out))
            return false;
        filler_.fill(out, pts_us);
        return true;
    }

    bool set_bitrate(uint32_t kbps) override
    {
        filler_.set_bitrate(kbps);
        return inner_->set_bitrate(kbps);
    }

private:
    std::unique_ptr<Encoder> inner_;
    CbrFiller filler_;
};

template <class E>
std::unique_ptr<Encoder> open_encoder(const EncoderConfig& cfg)
{
    auto e = std::make_unique<E>(cfg);
    if (!e->ok())
        return nullptr;
    return std::make_unique<ConstantRateEncoder>(std::move(e), cfg);
}

}  // namespace

std::unique_ptr<Encoder> make_encoder(const EncoderConfig& cfg)
{
    if (cfg.codec == RK_VIDEO_ID_AVC)
        return open_encoder<X264Encoder>(cfg);
    if (cfg.codec == RK_VIDEO_ID_HEVC)
        return open_encoder<X265Encoder>(cfg);
    return nullptr;
}

}  // namespace rkmpi

#if defined(__SANITIZE_ADDRESS__)
// libx265 keeps allocations of its own past x265_encoder_close (parameter copies, frame
// filter buffers); they are not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}
#endif
