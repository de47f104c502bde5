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
    // With several bits, restart and stop act on each service in turn, as stopByMask.
    // Stops every service whose bit is in the mask, lowest bit first, skipping bits the
    // board has no script for; the first non-zero status, else 0 (-1 when no bit has one).
    static int stopByMask(Services mask);
    // Restarts the camera encoder's service.
    static int restartCameras();

    static constexpr Services kCameraService = 0x2;

    // Tests only: where the scripts are looked for (empty: Defaults::init_script_dir).
    static void setScriptDirForTesting(const std::string& dir);
};

}  // namespace vantor
