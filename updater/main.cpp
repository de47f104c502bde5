// vantor-updater: stops the application services, frees the modem, optionally flashes
// firmware and refreshes files, runs the remote update and restarts the services.
// Threads: the main thread runs every step; the Updater's LED task shows progress.
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>

#include "Updater.h"
#include "UpdaterFlags.h"
#include "logger.h"
#include "vantor/common.h"
#include "vantor/sleep.h"

using vantor::Globals;
using vantor::level;
using vantor::Logger;

namespace {
// Held at namespace scope, the controller outlives the Updater in main that shares it.
std::shared_ptr<vantor::LedCtlI> ledCtl;

void waitSeconds(int seconds) { vantor::sleepFor(std::chrono::seconds(seconds)); }
}  // namespace

int main(int argc, char** argv) {
    std::string mtdDevice = "/dev/mtd0";
    std::string firmwarePath = "/firmware/sysimage-nand.img";
    std::string remoteUrl = "https://" + Globals::m_parameters_constants.serverUrl() + "/api/ov";
    const std::string packagePath = "/firmware/update.tar.gz";
    const std::string sourcePartition = "/dev/mmcblk0p2";
    const std::string rootfsMtd = "/dev/mtd4";
    const FilesList files{
        {"/opt/vantor/constants.json", "/opt/vantor/constants.json"},
        {"/etc/init.d/S80vantor-connect", "/etc/init.d/S80vantor-connect"},
        {"/etc/init.d/S81vantor-updater", "/etc/init.d/S81vantor-updater"},
        {"/etc/init.d/S82ipcamera", "/etc/init.d/S82ipcamera"},
        {"/etc/init.d/S83streamer", "/etc/init.d/S83streamer"},
        {"/etc/init.d/S84vantor", "/etc/init.d/S84vantor"},
    };

    UpdaterFlags& flags = UpdaterFlags::get();
    CLI::App app{"Allowed options"};
    app.add_option("-D,--device", mtdDevice, "MTD device")->capture_default_str();
    app.add_option("-f,--firmware", firmwarePath, "Firmware path")->capture_default_str();
    app.add_option("-r,--remote", remoteUrl, "Remote update url")->capture_default_str();
    app.add_flag("--force", flags.force, "Force update. Ignore md5 check");
    app.add_flag("--skip-validate", flags.skipValidate, "SSL skip validate certificates");
    app.add_flag("-s,--stop-all", flags.stopAll, "Stop all application services ONLY");
    app.add_flag("-v,--verbose", flags.verbose, "Enable debug logs");
    CLI11_PARSE(app, argc, argv);

    if (!vantor::tryInstallLogger("vantor-updater", flags.verbose)) return 1;
    // A tool of an update killed with the updater cannot go on beside the next run.
    vantor::set_commands_end_with_caller(true);
    if (flags.skipValidate)
        Logger::log(level::warn, "TLS certificates of the update server are not checked");

    vantor::SystemCtl::stopByMask(0xC67);
    std::string removeLock;
    if (vantor::build_command(removeLock, {"rm", "-rf", "--", vantor::Defaults::modem_file_lock}))
        vantor::execute_command(removeLock);

    if (flags.stopAll) {
        Logger::log(level::info, "Stop all application services ONLY");
        Logger::flush();
        return 0;
    }

    int result = -1;
    try {
        ledCtl = vantor::RGBLedI2C(Globals::m_board_config.ledI2cDevice).make_ctl();
        Updater updater(ledCtl);
        try {
            if (Globals::m_board_config.localUpdateEnabled) {
                Logger::log(level::info, "Try local firmware update");
                if (updater.update_local_firmware(mtdDevice, firmwarePath) == 0)
                    Logger::log(level::info, "Local firmware update successfully");
                waitSeconds(1);
                Logger::log(level::info, "Try files update");
                if (updater.update_files(sourcePartition, rootfsMtd, files) == 0)
                    Logger::log(level::info, "Files update successfully");
                waitSeconds(1);
            }
            Logger::log(level::info, "Try remote firmware update");
            result = updater.update_remote(remoteUrl, packagePath);
            if (result == 0) {
                Logger::log(level::info, "Remote firmware update successfully");
                waitSeconds(1);
            } else {
                Logger::log(level::error, "Firmware update failed");
            }
        } catch (const std::exception& e) {
            // The exit status tells that the remote update did not complete.
            Logger::log(level::critical, "Firmware update critical: %s", e.what());
            result = -1;
        }
    } catch (const std::exception& e) {
        Logger::log(level::critical, "Firmware update critical: %s", e.what());
        result = -1;
    } catch (...) {
        // Whatever was thrown, the services must come back.
        Logger::log(level::critical, "Firmware update critical: %s", "unknown exception");
        result = -1;
    }

    vantor::SystemCtl::restart(1);
    Logger::flush();
    return result;
}
