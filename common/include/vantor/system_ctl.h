// Service control: each service bit names an init script (board.json "services").
#pragma once

#include <cstdint>
#include <string>

namespace vantor {

class SystemCtl {
public:
    using Services = uint32_t;

    // Runs "<script> restart" for the one service of the bit; the script's exit status,
    // -1 when the bit names no script or the script cannot run.
    static int restart(Services service);
    static int stop(Services service);
    // Stops every service whose bit is in the mask, lowest bit first; the first
    // non-zero status, else 0.
    static int stopByMask(Services mask);
    // Restarts the camera encoder's service.
    static int restartCameras();

    static constexpr Services kCameraService = 0x2;
};

}  // namespace vantor
