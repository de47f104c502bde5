/*
 * Captures frames into the encoder's input block, encodes them one at a time and hands the result
 * to the RTSP server on the same thread. run() starts the bitrate listener and then goes through
 * setUp(), loop() and tearDown(). setUp() stops at the first step that fails and leaves what was
 * made so far to tearDown(). The time read before a capture goes to the encoder as the frame's
 * timestamp, and the pack's timestamp goes on to rtsp_tx_video().
 */
#include "FramePump.h"

#include <time.h>

#include <exception>
#include <utility>

#include "BitrateRule.h"
#include "logger.h"
#include "vantor/adaptive_bitrate.h"
#include "vantor/settings.h"

namespace {

using vantor::level;
using vantor::Logger;

constexpr int kSetUpFailed = -1;

uint64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

FramePump::FramePump(FramePumpConfig config, std::unique_ptr<Capture> capture)
    : m_config(std::move(config)), m_capture(std::move(capture)) {}

// After run() this is a second pass: it finds null handles and a cleared m_sysReady, so it only
// repeats the capture's release().
FramePump::~FramePump() { tearDown(); }

int FramePump::run() {
    // The closure holds copies: it may run before the channel exists and after run returns.
    vantor::AdaptiveBitrateListener listener(m_config.handoverPath);
    listener.onCalculated([path = m_config.handoverPath, channel = m_config.channel,
                           configured = m_config.bitrate](
                              vantor::AdaptiveBitrateController::BitrateInfo& info) {
        bitrate::follow(path, channel, configured, info);
    });
    listener.startListen();

    int code = setUp();
    if (code == 0) {
        Logger::log(level::debug, "init success");
        loop();
        Logger::log(level::critical, "too much errors, exiting...");
        code = kExitFailureLimit;
    }
    listener.stopListen();
    tearDown();
    return code;
}

// Gives 0 or the exit code for run(): 1 when no source or size is found, -1 for the later steps.
// m_sysReady is set right after sysInit() succeeds, so that tearDown() calls sysExit() exactly
// when it is due, whichever later step fails.
int FramePump::setUp() {
    const bool h264 = vantor::CameraSettings::strToCodecType(m_config.codec) == vantor::CameraSettings::H264;
    const RK_CODEC_ID_E codec = h264 ? RK_VIDEO_ID_AVC : RK_VIDEO_ID_HEVC;
    try {
        if (!m_capture->selectSource()) return 1;
        m_size = m_capture->chooseSize(m_config.wanted);
    } catch (const std::exception& e) {
        Logger::log(level::error, "Error: %s", e.what());
        return 1;
    }
    Logger::log(level::info, "Size: %d x %d", m_size.width, m_size.height);

    if (!m_capture->open(m_size)) {
        Logger::log(level::error, "cap open init fail!");
        return kSetUpFailed;
    }
    if (RkEncoder::sysInit() != 0) {
        Logger::log(level::error, "rk mpi sys init fail!");
        return kSetUpFailed;
    }
    m_sysReady = true;

    m_encoder = std::make_unique<RkEncoder>(m_config.channel);
    if (!m_encoder->createInputBlock(m_size.width, m_size.height)) {
        Logger::log(level::error, "input block of %d x %d not created", m_size.width, m_size.height);
        return kSetUpFailed;
    }
    Logger::log(level::debug, "Create Pool success!");

    // A server or session that cannot be made does not fail the start-up: loop() then encodes
    // without serving.
    startRtsp(h264 ? RTSP_CODEC_ID_VIDEO_H264 : RTSP_CODEC_ID_VIDEO_H265);

    if (!m_encoder->createChannel(m_size.width, m_size.height, codec, m_config.bitrate)) {
        Logger::log(level::error, "encoder channel %d not created", m_config.channel);
        return kSetUpFailed;
    }
    return 0;
}

void FramePump::startRtsp(int rtspCodec) {
    m_server = rtsp_new_server(m_config.port);
    if (!m_server) return;
    m_session = rtsp_new_session(m_server, m_config.sessionPath.c_str());
    if (!m_session) return;
    rtsp_set_video(m_session, rtspCodec, nullptr, 0);
    // Both clocks are read together, so their difference turns frame times, taken from the same
    // monotonic clock, into wall-clock time for the sender reports.
    rtsp_set_video_ntp_offset(m_session, rtsp_clock_us(), rtsp_ntp_time_us());
}

void FramePump::loop() {
    const int w = m_size.width, h = m_size.height;
    void* const block = m_encoder->inputAddress();
    // Reads land straight in the encoder's input block.
    cv::Mat frame(h, w, CV_8UC3, block);
    const bool rtspReady = m_server && m_session;
    unsigned long failures = 0;
    float fps = 0;
    // Every step that loses a frame counts, so a broken encoder ends the program like a
    // broken camera does.
    auto failed = [&failures] { return ++failures >= kFailureLimit; };

    for (uint32_t counter = 0;; counter++) {
        const uint64_t t0 = monotonicUs();
        bool read = m_capture->read(frame);
        // read() may leave another buffer in the Mat, for example when a 640 x 480 frame arrives
        // for a 1280 x 720 block. The encoder reads the block, not the Mat, so the Mat is laid
        // over the block again and the frame counts as lost.
        if (read && (frame.data != block || frame.cols != w || frame.rows != h || frame.type() != CV_8UC3)) {
            // The source changed size or format under us: the block holds no such frame.
            Logger::log(level::error, "capture delivered %d x %d (type %d) instead of %d x %d", frame.cols,
                        frame.rows, frame.type(), w, h);
            frame = cv::Mat(h, w, CV_8UC3, block);
            read = false;
        }
        if (!read) {
            const bool limit = failed();
            Logger::log(level::debug, "skipped capture frame: %llu, errors: %lu (%lu)",
                        static_cast<unsigned long long>(t0), failures, kFailureLimit);
            if (limit) return;
            continue;
        }

        int ret = m_encoder->sendFrame(counter, t0);
        if (ret != 0) {
            Logger::log(level::error, "RK_MPI_VENC_SendFrame fail %x", static_cast<unsigned>(ret));
            if (failed()) return;
            continue;
        }
        ret = m_encoder->getStream();
        if (ret != 0) {
            Logger::log(level::error, "RK_MPI_VENC_GetStream fail %x", static_cast<unsigned>(ret));
            if (failed()) return;
            continue;
        }
        // Only a frame taken from the encoder clears the count: 149 failures followed by one good
        // frame start again from zero, while the 150th in a row ends the loop.
        failures = 0;
        if (rtspReady) {
            Logger::log(level::debug, "len = %u PTS = %llu fps = %.2f", m_encoder->packLength(),
                        static_cast<unsigned long long>(m_encoder->packPts()), static_cast<double>(fps));
            // The pack can be read only while the stream is taken, so sending has to come before
            // releaseStream().
            rtsp_tx_video(m_session, m_encoder->packData(), static_cast<int>(m_encoder->packLength()),
                          m_encoder->packPts());
            rtsp_do_event(m_server);
        }
        const uint64_t elapsed = monotonicUs() - t0;
        // Covers capture, encoding and serving, and shows in the next frame's log line: 40000 us
        // give 25 fps.
        if (elapsed > 0) fps = 1000000.0f / static_cast<float>(elapsed);
        ret = m_encoder->releaseStream();
        if (ret != 0) Logger::log(level::error, "RK_MPI_VENC_ReleaseStream fail %x", static_cast<unsigned>(ret));
    }
}

// The encoder goes before sysExit(), which closes the interface it was made on.
// rtsp_close_server() frees its sessions as well, so m_session is only cleared.
void FramePump::tearDown() {
    m_encoder.reset();
    if (m_server) rtsp_close_server(m_server);
    m_server = nullptr;
    m_session = nullptr;
    if (m_capture) m_capture->release();
    if (m_sysReady) RkEncoder::sysExit();
    m_sysReady = false;
}
