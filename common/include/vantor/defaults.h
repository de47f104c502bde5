// Fixed paths of the unit's files.
#pragma once

#include <string>

namespace vantor {

struct Defaults {
    static const std::string log_path;
    static const std::string abr_file_lock;
    static const std::string rtsp_sdp_file;
    static const std::string modem_file_lock;
    static const std::string camerashot_file;
    static const std::string ffmpeg_camerashot_script;

    // Where the library keeps its own files.
    static const std::string board_config_file;
    static const std::string settings_file;
    static const std::string constants_file;
    static const std::string led_state_file;
    static const std::string init_script_dir;
};

}  // namespace vantor
