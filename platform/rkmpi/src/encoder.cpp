/*
 * Compresses I420 pictures with libx264 or libx265 and returns each as one Annex B access unit.
 * make_encoder picks the class by codec id; a constructor that fails leaves its handle null, ok()
 * reports that, and the caller gets a null pointer. Both classes are tuned for zero latency, so a
 * picture comes out of the call that put it in. They keep their parameters after opening because a
 * bitrate change edits and reuses them. Neither has a lock, so calls on one encoder must be
 * serialised by the caller.
 */
#include "encoder.h"

#include <cstring>

extern "C" {
#include <x264.h>
}
#include <x265.h>

#include "rk_type.h"

namespace rkmpi {
namespace {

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

    bool encode(const uint8_t* const planes[3], int64_t pts, std::vector<uint8_t>& out) override
    {
        x264_picture_t in;
        x264_picture_t pic_out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        for (int i = 0; i < 3; i++) {
            // The library's plane pointers are not const, hence the cast.
            in.img.plane[i] = const_cast<uint8_t*>(planes[i]);
            in.img.i_stride[i] = i ? cfg_.width / 2 : cfg_.width;
        }
        in.i_pts = pts;
        x264_nal_t* nals = nullptr;
        int n = 0;
        // Returns the total bytes of all NAL units, 0 when no picture came out, or a negative
        // value on error; the last two both count as failure.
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
    void apply_rate(uint32_t kbps)
    {
        // Average and peak rate are equal, which holds the stream near constant bitrate. The
        // buffer is in kbit, so using the same number gives one second of data: 2000 kbit at 2000
        // kbit/s.
        param_.rc.i_rc_method = X264_RC_ABR;
        param_.rc.i_bitrate = static_cast<int>(kbps);
        param_.rc.i_vbv_max_bitrate = static_cast<int>(kbps);
        param_.rc.i_vbv_buffer_size = static_cast<int>(kbps);
    }

    EncoderConfig cfg_;
    x264_param_t param_{};
    x264_t* enc_ = nullptr;
};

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
        // At 30 fps a GOP of 1 gives a limit of 60 here, while encode() forces an IDR each time,
        // so the limit is never reached.
        param_->keyframeMax = allIntra_ ? 2 * (c.fps > 0 ? c.fps : 30) : c.gop;
        param_->keyframeMin = 1;
        param_->bRepeatHeaders = 1;
        param_->bAnnexB = 1;
        param_->logLevel = X265_LOG_ERROR;
        // Encoding several frames in parallel would delay output beyond the call that supplied the
        // picture.
        param_->frameNumThreads = 1;
        x265_param_parse(param_, "pools", "none");
        apply_rate(c.bitrate_kbps);
        if (x265_param_apply_profile(param_, "main") < 0)
            return;
        enc_ = x265_encoder_open(param_);
        pic_ = x265_picture_alloc();
        if (pic_)
            x265_picture_init(param_, pic_);
    }
    // The constructor can stop at any stage, so each handle is tested before it is freed.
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

    bool encode(const uint8_t* const planes[3], int64_t pts, std::vector<uint8_t>& out) override
    {
        for (int i = 0; i < 3; i++) {
            pic_->planes[i] = const_cast<uint8_t*>(planes[i]);
            pic_->stride[i] = i ? cfg_.width / 2 : cfg_.width;
        }
        pic_->pts = pts;
        // The picture object is reused for every call, so its type is set each time.
        pic_->sliceType = allIntra_ ? X265_TYPE_IDR : X265_TYPE_AUTO;
        x265_nal* nals = nullptr;
        uint32_t n = 0;
        // 1 means a picture came out, 0 that none did, and a negative value is an error.
        if (x265_encoder_encode(enc_, &nals, &n, pic_, nullptr) != 1 || n == 0)
            return false;
        out.clear();
        for (uint32_t i = 0; i < n; i++)
            out.insert(out.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
        return true;
    }

    bool set_bitrate(uint32_t kbps) override
    {
        // x265's reconfigure leaves an ABR rate as it was: a fresh encoder takes the new
        // one from its next picture on, which starts with parameter sets anyway
        apply_rate(kbps);
        // Opened before the old one is closed, so if this fails encoding can go on with the old
        // encoder.
        x265_encoder* fresh = x265_encoder_open(param_);
        if (!fresh)
            return false;
        x265_encoder_close(enc_);
        enc_ = fresh;
        return true;
    }

private:
    void apply_rate(uint32_t kbps)
    {
        param_->rc.rateControlMode = X265_RC_ABR;
        param_->rc.bitrate = static_cast<int>(kbps);
        param_->rc.vbvMaxBitrate = static_cast<int>(kbps);
        param_->rc.vbvBufferSize = static_cast<int>(kbps);
    }

    EncoderConfig cfg_;
    bool allIntra_ = false;
    x265_param* param_ = nullptr;
    x265_encoder* enc_ = nullptr;
    x265_picture* pic_ = nullptr;
};

}  // namespace

std::unique_ptr<Encoder> make_encoder(const EncoderConfig& cfg)
{
    if (cfg.codec == RK_VIDEO_ID_AVC) {
        // If ok() is false, the unique_ptr destroys the partly built encoder on the way to the
        // null return.
        auto e = std::make_unique<X264Encoder>(cfg);
        if (e->ok())
            return e;
    } else if (cfg.codec == RK_VIDEO_ID_HEVC) {
        auto e = std::make_unique<X265Encoder>(cfg);
        if (e->ok())
            return e;
    }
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
