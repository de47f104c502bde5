// Inner helpers of the V4L2 scan, kept apart so they can be tested without a camera.
#pragma once

#include <string>

namespace vantor::v4l2 {

// The bus of a driver's bus_info: the part before the first '-' or ':'
// ("usb-0000:00:14.0-1" -> "usb", "platform:vivid-000" -> "platform").
std::string bus_of(const std::string& busInfo);

}  // namespace vantor::v4l2
