// Video devices through V4L2 ioctls on /dev/video*.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantor {

struct FrameSize {
    int width = 0;
    int height = 0;
    double maxFps = 0;  // the highest discrete frame rate offered, 0 when unknown
};

struct VideoFormat {
    uint32_t fourcc = 0;
    std::string description;
    std::vector<FrameSize> frameSizes;
};

struct DeviceInfo {
    std::string name;
    std::string bus;  // "usb", "platform", ... from the driver's bus_info
    std::vector<std::string> devicePaths;
};

class V4L2DeviceScanner {
public:
    // Every capture device, grouped by the hardware behind it, ordered by node path.
    static std::vector<DeviceInfo> scan_devices(const std::string& devDir = "/dev");
    static std::vector<DeviceInfo> find_devices_bus(const std::string& bus,
                                                    const std::vector<DeviceInfo>& devices);
};

class V4L2Device {
public:
    // Throws std::runtime_error when the device cannot be opened or is no V4L2 device.
    explicit V4L2Device(const std::string& path);
    ~V4L2Device();
    V4L2Device(const V4L2Device&) = delete;
    V4L2Device& operator=(const V4L2Device&) = delete;

    // Formats with that four-character code, each with its frame sizes.
    std::vector<VideoFormat> get_formats_extended(const std::string& fourcc);
    // The offered size equal to the wanted one, else the largest not above it, else
    // the smallest. Throws std::runtime_error when nothing is offered.
    static FrameSize find_compability_frame_size(const std::vector<FrameSize>& sizes,
                                                 const FrameSize& wanted);

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace vantor
