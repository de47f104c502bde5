// The library's process-wide objects, in the order they must come to life.
#include "logger.h"
#include "vantor/defaults.h"
#include "vantor/globals.h"

namespace vantor {

// Defined ahead of the configuration objects because BoardConfig::load can log while they are
// being built.
std::mutex Logger::m_mutex;
LoggerI* Logger::m_ilogger = nullptr;

// Objects in one source file are initialised from top to bottom, so these paths must stay above
// the objects that are built from them; a use placed higher would read a string not yet
// constructed.
const std::string Defaults::log_path = "/var/log/vantor";
const std::string Defaults::abr_file_lock = "/run/vantor/abr.bin";
const std::string Defaults::rtsp_sdp_file = "/run/vantor/camera.sdp";
const std::string Defaults::modem_file_lock = "/run/vantor/modem.lock";
const std::string Defaults::camerashot_file = "/run/vantor/camshot.jpg";
const std::string Defaults::ffmpeg_camerashot_script = "/opt/vantor/bin/camshot.sh";
const std::string Defaults::board_config_file = "/etc/vantor/board.json";
const std::string Defaults::settings_file = "/etc/vantor/settings.json";
const std::string Defaults::constants_file = "/opt/vantor/constants.json";
const std::string Defaults::led_state_file = "/run/vantor/led";
const std::string Defaults::init_script_dir = "/etc/init.d";

// Reads its file before main starts, so a later change to that file does not reach this constant.
const BoardConfig Globals::m_board_config = BoardConfig::load(Defaults::board_config_file);
Parameters Globals::m_parameters{Defaults::settings_file};
ParametersConstants Globals::m_parameters_constants{Defaults::constants_file};
std::atomic<bool> Globals::m_threads_started{false};
std::atomic<int64_t> Globals::m_flash_state{0};

}  // namespace vantor
