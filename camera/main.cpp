// framepump (and framepump-testsrc): the camera encoder and RTSP server. Everything
// runs on the main thread; the bitrate listener calls back on its own.
#include <CLI/CLI.hpp>

#include <memory>
#include <utility>

#include "Capture.h"
#include "FramePump.h"
#include "logger.h"
#include "vantor/globals.h"
#include "vantor/settings.h"
#include "vantor/url_parser.h"

// Values are layered: the stored settings and camera URL fill the config, the command line
// overrides them, and the pump then takes the result over.
int main(int argc, char** argv) {
    const vantor::CameraSettings settings = vantor::Globals::m_parameters.cameraSettings();
    const std::string camUrl = vantor::Globals::m_parameters.camUrl();
    vantor::URL url;
    if (auto parsed = vantor::URLParser::parse_url(camUrl)) {
        url = *parsed;
    } else {
        vantor::Logger::log(vantor::level::warn, "Wrong camera URL: %s", camUrl.c_str());
        // Only the port and path are replaced, as nothing else of the URL reaches the config.
        url.port = 554;
        url.path = "/usb/0";
    }
    vantor::URLParser::print_url(url);

    FramePumpConfig config;
    config.sessionPath = url.path;
    config.port = url.port;
    config.codec = vantor::CameraSettings::codecTypeToStr(settings.codec);
    config.bitrate = settings.bitrate;
    const auto wanted = vantor::CameraSettings::resolutionFromPreset(settings.resolutionPreset);
    config.wanted.width = wanted.first;
    config.wanted.height = wanted.second;

    bool verbose = false;
    CLI::App app{"Allowed options"};
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    // Must come before parsing, because the capture adds its own options to the app.
    std::unique_ptr<Capture> capture = makeCapture(app);
    // Each option is bound to a field that already holds its default, so leaving it out keeps the
    // setting.
    app.add_option("-u,--url", config.sessionPath, "RTSP stream url")->capture_default_str();
    app.add_option("-p,--port", config.port, "RTSP stream port")->capture_default_str();
    app.add_option("-c,--channel", config.channel, "RK stream channel")->capture_default_str();
    app.add_option("-C,--codec", config.codec, "Stream codec type")->capture_default_str();
    app.add_option("-b,--bitrate", config.bitrate, "VENC bitrate")->capture_default_str();
    // Returns from main on a parse error or a help request.
    CLI11_PARSE(app, argc, argv);

    if (!vantor::tryInstallLogger("framepump", verbose)) return 1;

    // Moved only after parsing, since the options refer to the fields of this config.
    FramePump pump(std::move(config), std::move(capture));
    return pump.run();
}
