/*
 * Finds the video capture nodes of a system and reads which formats, frame sizes and rates a
 * camera offers. The scanner opens each node just long enough to query it and merges nodes with
 * the same bus_info into one device. V4L2Device instead holds its node open from construction to
 * destruction and enumerates through it. Enumerations count an index up until the driver refuses
 * it, so the refusal is the normal end of a list. The frame size choice works on its arguments
 * alone.
 */
#include "vantor/v4l2.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "logger.h"
#include "v4l2_bus.h"

namespace vantor {

namespace v4l2 {

// Without either separator the whole text is returned.
std::string bus_of(const std::string& busInfo) {
    return busInfo.substr(0, busInfo.find_first_of("-:"));
}

}  // namespace v4l2

namespace {

// Repeats a call that a signal interrupted; other errors go back to the caller with errno intact.
int xioctl(int fd, unsigned long request, void* arg) {
    int rc;
    do rc = ioctl(fd, request, arg);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// `capabilities` covers the whole device and device_caps just the opened node. A camera can have a
// second node for metadata, which only device_caps tells apart from the capture node.
bool isCapture(const v4l2_capability& cap) {
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

// The length is bounded by the field size, so a field filled without a terminating NUL is not read
// past its end.
std::string text(const __u8* field, std::size_t size) {
    const char* s = reinterpret_cast<const char*>(field);
    return std::string(s, strnlen(s, size));
}

// The node number of "videoN", -1 for any other name.
long videoNumber(const char* name) {
    if (std::strncmp(name, "video", 5) != 0 || !name[5]) return -1;
    char* end = nullptr;
    long n = std::strtol(name + 5, &end, 10);
    // Anything left after the digits refuses the name: "video10" gives 10, "video1a" gives -1.
    return (*end || n < 0) ? -1 : n;
}

// The interval is seconds per frame, so the rate is its inverse: 1/30 gives 30. A zero numerator
// gives 0 instead of a division by zero.
double fpsOf(const v4l2_fract& interval) {
    return interval.numerator ? static_cast<double>(interval.denominator) / interval.numerator : 0;
}

// Highest rate at this format and size, or 0 when the driver lists no intervals. Discrete
// intervals come one per index; a stepwise or continuous range is a single entry, so the loop ends
// after it.
double maxFps(int fd, uint32_t fourcc, int width, int height) {
    double best = 0;
    v4l2_frmivalenum iv{};
    iv.pixel_format = fourcc;
    iv.width = static_cast<uint32_t>(width);
    iv.height = static_cast<uint32_t>(height);
    for (iv.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            best = std::max(best, fpsOf(iv.discrete));
        } else {
            best = std::max(best, fpsOf(iv.stepwise.min));  // shortest interval
            break;
        }
    }
    return best;
}

}  // namespace

std::vector<DeviceInfo> V4L2DeviceScanner::scan_devices(const std::string& devDir) {
    std::vector<std::pair<long, std::string>> nodes;
    // A folder that cannot be opened leads to an empty result, not an error.
    if (DIR* dir = opendir(devDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            long n = videoNumber(entry->d_name);
            if (n >= 0) nodes.emplace_back(n, devDir + "/" + entry->d_name);
        }
        closedir(dir);
    }
    // Pairs sort by number first, so video2 comes before video10, which sorting by path would
    // reverse.
    std::sort(nodes.begin(), nodes.end());

    std::vector<DeviceInfo> devices;
    std::vector<std::string> busInfos;  // beside `devices`, the key of each group
    for (const auto& node : nodes) {
        int fd = ::open(node.second.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // A node that is busy, gone or not permitted is left out without ending the scan.
        if (fd < 0) continue;
        v4l2_capability cap{};
        bool capture = xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && isCapture(cap);
        ::close(fd);
        if (!capture) continue;
        std::string busInfo = text(cap.bus_info, sizeof cap.bus_info);
        auto it = std::find(busInfos.begin(), busInfos.end(), busInfo);
        if (it == busInfos.end()) {
            busInfos.push_back(busInfo);
            // The first node of a group, the one with the lowest number, supplies the name and
            // bus; later ones add just their path.
            DeviceInfo info;
            info.name = text(cap.card, sizeof cap.card);
            info.bus = v4l2::bus_of(busInfo);
            devices.push_back(info);
            // push_back may move the storage and leave `it` dangling, so it is set again. Both
            // vectors grow together, which makes its offset valid for `devices` too.
            it = busInfos.end() - 1;
        }
        devices[static_cast<std::size_t>(it - busInfos.begin())].devicePaths.push_back(node.second);
    }
    return devices;
}

std::vector<DeviceInfo> V4L2DeviceScanner::find_devices_bus(const std::string& bus,
                                                            const std::vector<DeviceInfo>& devices) {
    std::vector<DeviceInfo> found;
    for (const auto& d : devices)
        if (d.bus == bus) found.push_back(d);
    return found;
}

V4L2Device::V4L2Device(const std::string& path) : m_path(path) {
    m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error("Cannot open video device '" + path + "': " + std::strerror(errno));
    v4l2_capability cap{};
    if (xioctl(m_fd, VIDIOC_QUERYCAP, &cap) != 0) {
        // The close below may change errno, so the ioctl's error is kept for the message. The
        // descriptor has to be closed here, because the destructor does not run when a constructor
        // throws.
        int saved = errno;
        ::close(m_fd);
        m_fd = -1;
        throw std::runtime_error("'" + path + "' is not a V4L2 device: " + std::strerror(saved));
    }
}

V4L2Device::~V4L2Device() {
    if (m_fd >= 0) ::close(m_fd);
}

std::vector<VideoFormat> V4L2Device::get_formats_extended(const std::string& fourcc) {
    std::vector<VideoFormat> formats;
    // A code that is not four characters long cannot match and gives an empty list.
    if (fourcc.size() != 4) return formats;
    // The first character goes into the lowest byte: "YUYV" becomes 0x56595559.
    const uint32_t code = v4l2_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (desc.index = 0; xioctl(m_fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
        if (desc.pixelformat != code) continue;
        VideoFormat format;
        format.fourcc = desc.pixelformat;
        format.description = text(desc.description, sizeof desc.description);
        v4l2_frmsizeenum size{};
        size.pixel_format = code;
        for (size.index = 0; xioctl(m_fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            FrameSize fs;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                fs.width = static_cast<int>(size.discrete.width);
                fs.height = static_cast<int>(size.discrete.height);
            } else {
                // A stepwise or continuous range is described by one entry. Its largest size
                // stands for the whole range, and the loop stops after it.
                fs.width = static_cast<int>(size.stepwise.max_width);
                fs.height = static_cast<int>(size.stepwise.max_height);
            }
            fs.maxFps = maxFps(m_fd, code, fs.width, fs.height);
            format.frameSizes.push_back(fs);
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        }
        formats.push_back(format);
    }
    return formats;
}

// Picks an exact match, else the largest size that fits within both wanted dimensions, else the
// smallest offered. From 1920x1080, 800x600 and 640x480, a wish for 1280x720 gives 800x600 and one
// for 320x240 gives 640x480. An empty list throws.
FrameSize V4L2Device::find_compability_frame_size(const std::vector<FrameSize>& sizes,
                                                  const FrameSize& wanted) {
    if (sizes.empty()) throw std::runtime_error("No frame sizes offered");
    auto area = [](const FrameSize& s) { return static_cast<long long>(s.width) * s.height; };
    const FrameSize* below = nullptr;
    const FrameSize* smallest = &sizes.front();
    for (const auto& s : sizes) {
        if (s.width == wanted.width && s.height == wanted.height) return s;
        // Both dimensions have to fit, not just the area; of two equal areas the earlier one
        // stays.
        if (s.width <= wanted.width && s.height <= wanted.height && (!below || area(s) > area(*below)))
            below = &s;
        if (area(s) < area(*smallest)) smallest = &s;
    }
    return below ? *below : *smallest;
}

}  // namespace vantor
