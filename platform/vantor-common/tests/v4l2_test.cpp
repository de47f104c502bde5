/*
 * Tests the camera code without needing a camera. Bus names, the choice of a frame size and the
 * search by bus work on plain values given here. Scanning and opening are tried on ordinary files
 * and missing paths, which must be refused.
 */
#include "vantor/v4l2.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../src/v4l2_bus.h"
#include "test_support.h"

using namespace vantor;
using namespace vantor::test;

TEST(V4l2, BusIsThePrefixOfTheBusInfo) {
    struct Case {
        const char* info;
        const char* bus;
    };
    // The name ends at the first '-' or ':', whichever comes first: "platform:vivid-000" stops at
    // the colon, "usb-0000:00:14.0-1" at the dash. Without either, the whole text is the bus, and
    // letter case is kept.
    for (Case c : {Case{"usb-0000:00:14.0-1", "usb"}, Case{"usb-xhci-hcd.0.auto-1.2", "usb"},
                   Case{"platform:vivid-000", "platform"}, Case{"PCI:0000:03:00.0", "PCI"},
                   Case{"plain", "plain"}, Case{"", ""}}) {
        EXPECT_EQ(v4l2::bus_of(c.info), c.bus) << c.info;
    }
}

TEST(V4l2, FrameSizeChoice) {
    // Deliberately unsorted, so the choice can't lean on the order of the list.
    const std::vector<FrameSize> offered = {
        {640, 480, 30}, {1920, 1080, 5}, {1280, 720, 10}, {320, 240, 30}, {800, 600, 20}};
    struct Case {
        int w, h;
        int expectW, expectH;
    };
    // A size qualifies only if neither side exceeds the wanted one. For 1280 x 1024 that rules out
    // 1920 x 1080, and 1280 x 720 (921600 pixels) beats 800 x 600 (480000).
    for (Case c : {Case{1280, 720, 1280, 720},    // offered as wanted
                   Case{1024, 768, 800, 600},     // largest not above
                   Case{1280, 1024, 1280, 720},   // largest not above, by area
                   Case{4096, 2160, 1920, 1080},  // everything is below
                   Case{160, 120, 320, 240},      // nothing is below: the smallest
                   Case{700, 400, 320, 240}}) {   // 640 x 480 is higher than wanted
        FrameSize chosen = V4L2Device::find_compability_frame_size(offered, {c.w, c.h, 0});
        EXPECT_EQ(chosen.width, c.expectW) << c.w << "x" << c.h;
        EXPECT_EQ(chosen.height, c.expectH) << c.w << "x" << c.h;
    }
    // The rate comes from the offered entry, not from the 0 in the request.
    EXPECT_EQ(V4L2Device::find_compability_frame_size(offered, {1280, 720, 0}).maxFps, 10);
    EXPECT_THROW(V4L2Device::find_compability_frame_size({}, {640, 480, 0}), std::runtime_error);
}

TEST(V4l2, DevicesThatAreNoCameraAreRefused) {
    TempDir tmp;
    // Named like a video device but an ordinary file, so the name alone must not be enough.
    writeFile(tmp / "video0", "");
    writeFile(tmp / "video1x", "");
    writeFile(tmp / "audio0", "");
    EXPECT_TRUE(V4L2DeviceScanner::scan_devices(tmp.path()).empty());
    EXPECT_TRUE(V4L2DeviceScanner::scan_devices(tmp / "missing").empty());
    for (const std::string& path : {tmp / "video0", tmp / "missing"}) {
        try {
            V4L2Device device(path);
            // Reached only if the constructor didn't throw.
            ADD_FAILURE() << path << " opened";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

TEST(V4l2, FindsDevicesByBus) {
    const std::vector<DeviceInfo> devices = {{"cam a", "platform", {"/dev/video0"}},
                                             {"cam b", "usb", {"/dev/video2", "/dev/video3"}},
                                             {"cam c", "usb", {"/dev/video4"}}};
    auto usb = V4L2DeviceScanner::find_devices_bus("usb", devices);
    ASSERT_EQ(usb.size(), 2u);
    // Matches keep the order of the input list.
    EXPECT_EQ(usb[0].name, "cam b");
    EXPECT_EQ(usb[0].devicePaths.front(), "/dev/video2");
    EXPECT_EQ(usb[1].name, "cam c");
    EXPECT_TRUE(V4L2DeviceScanner::find_devices_bus("pci", devices).empty());
}
