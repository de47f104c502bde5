// framepump's capture: the first USB camera (or -D) through OpenCV's V4L2 back end.
#include <CLI/CLI.hpp>

#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <string>

#include "Capture.h"
#include "logger.h"

namespace {

using vantor::level;
using vantor::Logger;

constexpr int kApiV4L2 = 200;  // cv::CAP_V4L2
constexpr int kPropFourcc = 6;
constexpr int kPropWidth = 3;
constexpr int kPropHeight = 4;

// The calls build on each other: selectSource settles m_device, chooseSize fills m_format from it,
// and open needs both.
class V4L2Capture : public Capture {
public:
    explicit V4L2Capture(CLI::App& app) {
        app.add_option("-D,--device", m_device, "USB camera device")->capture_default_str();
    }

    bool selectSource() override {
        // A device given on the command line skips the scan, and is first tried when chooseSize
        // uses it.
        if (m_device.empty()) {
            const auto usb = vantor::V4L2DeviceScanner::find_devices_bus(
                "usb", vantor::V4L2DeviceScanner::scan_devices());
            // Only the first USB entry is considered, so it must have at least one path.
            if (usb.empty() || usb.front().devicePaths.empty()) {
                Logger::log(level::critical, "USB devices not found!");
                return false;
            }
            m_device = usb.front().devicePaths.front();
        }
        Logger::log(level::info, "Selected device path: %s", m_device.c_str());
        return true;
    }

    vantor::FrameSize chooseSize(const vantor::FrameSize& wanted) override {
        // A local object just for the query, gone before open hands the same path to OpenCV.
        vantor::V4L2Device device(m_device);
        const auto formats = device.get_formats_extended("YUYV");
        if (formats.empty()) throw std::runtime_error(std::string("YUYV") + " format not found");
        m_format = formats.front();
        // The code is stored low byte first: 0x56595559 reads Y, U, Y, V. The final 0 ends the
        // string for the log.
        const char code[5] = {static_cast<char>(m_format.fourcc & 0xFF),
                              static_cast<char>((m_format.fourcc >> 8) & 0xFF),
                              static_cast<char>((m_format.fourcc >> 16) & 0xFF),
                              static_cast<char>((m_format.fourcc >> 24) & 0xFF), 0};
        Logger::log(level::info, "Format: %s - %s", code, m_format.description.c_str());
        vantor::FrameSize want;
        want.width = wanted.width;
        want.height = wanted.height;
        return vantor::V4L2Device::find_compability_frame_size(m_format.frameSizes, want);
    }

    bool open(const vantor::FrameSize& size) override {
        m_capture.open(m_device, kApiV4L2);
        if (!m_capture.isOpened()) return false;
        // These are requests, and the driver may settle on something else. The results are not
        // tested here; FramePump::loop compares each frame with the chosen size.
        m_capture.set(kPropFourcc, static_cast<double>(m_format.fourcc));
        m_capture.set(kPropWidth, size.width);
        m_capture.set(kPropHeight, size.height);
        return true;
    }

    // OpenCV converts to BGR by default and fills the given buffer when size and type match.
    bool read(cv::Mat& frame) override { return m_capture.read(frame); }

    void release() override {
        // tearDown can run twice, so an already closed capture is left alone.
        if (m_capture.isOpened()) m_capture.release();
    }

private:
    std::string m_device;
    vantor::VideoFormat m_format;
    cv::VideoCapture m_capture;
};

}  // namespace

std::unique_ptr<Capture> makeCapture(CLI::App& app) { return std::make_unique<V4L2Capture>(app); }
