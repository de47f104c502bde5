// The capture seam: where frames come from. `framepump` reads the USB camera through
// OpenCV's V4L2 back end, `framepump-testsrc` draws a test pattern; everything after
// the capture is the same code.
#pragma once

#include <memory>

#include <opencv2/core/mat.hpp>

#include "vantor/v4l2.h"

namespace CLI {
class App;
}

class Capture {
public:
    virtual ~Capture() = default;

    // Settles what to capture from; false (already logged) when there is nothing.
    virtual bool selectSource() = 0;
    // The frame size to capture for the wanted one; throws std::exception when the
    // source cannot offer one.
    virtual vantor::FrameSize chooseSize(const vantor::FrameSize& wanted) = 0;
    // Prepares frames of that size; false when the source does not open.
    virtual bool open(const vantor::FrameSize& size) = 0;
    // One BGR frame into `frame`, which arrives laid over the encoder's input block; a
    // source that delivers another size leaves another buffer in it. False: no frame.
    virtual bool read(cv::Mat& frame) = 0;
    virtual void release() = 0;
};

// Defined once per program by its capture file: adds the capture's own options to the
// command line and returns the capture that will read them once it is parsed.
std::unique_ptr<Capture> makeCapture(CLI::App& app);
