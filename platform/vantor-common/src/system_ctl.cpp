/*
 * Turns service bits into runs of the init scripts that the board configuration names for them.
 * The public calls end in runServices, which looks up each bit, builds a quoted command line and
 * runs it to completion before going on to the next. The script folder is the state kept here; a
 * mutex guards it, and a run works with the copy it took at its start.
 */
#include "vantor/system_ctl.h"

#include <unistd.h>

#include <mutex>

#include "logger.h"
#include "vantor/defaults.h"
#include "vantor/globals.h"
#include "vantor/shell.h"

namespace vantor {

namespace {

std::mutex g_dirMutex;
std::string g_scriptDir;  // empty: Defaults::init_script_dir

// Returns a copy, so the lock is not held while scripts run.
std::string scriptDir() {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    return g_scriptDir.empty() ? Defaults::init_script_dir : g_scriptDir;
}

// Runs the action on every service of the bits, lowest bit first; the first non-zero
// status, else 0. Bits the board has no script for are skipped; -1 when none has one.
int runServices(SystemCtl::Services bits, const char* action) {
    const auto& services = Globals::m_board_config.services;
    const std::string dir = scriptDir();
    int result = 0;
    bool any = false;
    // For bits 0x5 this visits 1, 2 and 4 and skips 2. Shifting out of bit 31 gives 0, which would
    // pass `bit <= bits` forever, hence the test for 0.
    for (uint32_t bit = 1; bit != 0 && bit <= bits; bit <<= 1) {
        if (!(bits & bit)) continue;
        auto it = services.find(bit);
        if (it == services.end()) continue;
        any = true;
        const std::string script = dir + "/" + it->second;
        // Stays -1 when the script is not executable or its command line cannot be built, so both
        // count as failures.
        int status = -1;
        std::string line;
        if (::access(script.c_str(), X_OK) != 0)
            Logger::log(level::error, "Service script %s cannot be run", script.c_str());
        else if (build_command(line, {script, action}))
            status = execute_command(line);
        Logger::log(level::info, "Service %s %s: %d", it->second.c_str(), action, status);
        // A failure does not end the loop: statuses 0, 3 and 1 run all three scripts and give 3.
        if (result == 0) result = status;
    }
    if (!any) {
        Logger::log(level::warn, "No service script for bits 0x%x (%s)", static_cast<unsigned>(bits), action);
        return -1;
    }
    return result;
}

}  // namespace

int SystemCtl::restart(Services service) { return runServices(service, "restart"); }
int SystemCtl::stop(Services service) { return runServices(service, "stop"); }
int SystemCtl::stopByMask(Services mask) { return runServices(mask, "stop"); }
int SystemCtl::restartCameras() { return restart(kCameraService); }

void SystemCtl::setScriptDirForTesting(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_scriptDir = dir;
}

}  // namespace vantor
