// framepump: captures frames, encodes each on one channel of the board's encoder and
// serves the result over RTSP. One thread runs capture, encode, send and serve; only
// the bitrate callback runs on the listener's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Capture.h"
#include "RkEncoder.h"
#include "rtsp_server.h"
#include "vantor/defaults.h"
#include "vantor/v4l2.h"

struct FramePumpConfig {
    std::string sessionPath = "/usb/0";
    int port = 554;
    int channel = 3;
    std::string codec = "h264";
    uint32_t bitrate = 2000;  // kbit/s
    vantor::FrameSize wanted;
    std::string handoverPath = vantor::Defaults::abr_file_lock;
};

class FramePump {
public:
    // Reads that fail in a row before the program gives up.
    static constexpr unsigned long kFailureLimit = 150;
    static constexpr int kExitFailureLimit = 1;

    FramePump(FramePumpConfig config, std::unique_ptr<Capture> capture);
    ~FramePump();
    FramePump(const FramePump&) = delete;
    FramePump& operator=(const FramePump&) = delete;

    // Start-up, the capture loop and teardown; gives the process exit code.
    int run();

private:
    int setUp();
    void loop();
    void startRtsp(int rtspCodec);
    void tearDown();

    FramePumpConfig m_config;
    std::unique_ptr<Capture> m_capture;
    std::unique_ptr<RkEncoder> m_encoder;
    vantor::FrameSize m_size;
    bool m_sysReady = false;
    rtsp_server_handle m_server = nullptr;
    rtsp_session_handle m_session = nullptr;
};
