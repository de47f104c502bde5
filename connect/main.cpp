// vantor-connect: keeps the LTE uplink usable. One thread; SIGINT and SIGTERM set a
// flag that the watch loop reads before each pass and after each sleep.
#include <CLI/CLI.hpp>

#include <csignal>
#include <memory>

#include "ConnectionKeeper.h"
#include "logger.h"
#include "vantor/common.h"

namespace {
// volatile sig_atomic_t is a type that a signal handler may write while the main code reads it.
volatile std::sig_atomic_t stopFlag = 0;
extern "C" void onStopSignal(int) { stopFlag = 1; }
}  // namespace

int main(int argc, char** argv) {
    const vantor::BoardConfig& board = vantor::Globals::m_board_config;
    std::string interface = board.wanInterface;
    std::string device = board.qmiDevicePath;
    const std::vector<std::string> addresses{"8.8.8.8", "1.1.1.1", "8.8.4.4", "1.0.0.1"};
    const std::vector<std::string> names = vantor::Globals::m_parameters_constants.probeHosts();

    bool verbose = false;
    CLI::App app{"Allowed options"};
    app.add_option("-D,--device", device, "Specify device path")->capture_default_str();
    app.add_option("-i,--interface", interface, "Device WAN interface")->capture_default_str();
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    CLI11_PARSE(app, argc, argv);

    std::unique_ptr<vantor::ModemCtlI> modem = vantor::make_modem_ctl(board, device);
    modem->setPowerState(true);

    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGINT, onStopSignal);
    // A hung modem or DHCP tool must not hold up the stop.
    vantor::set_command_stop_flag(&stopFlag);

    if (!vantor::tryInstallLogger("vantor-connect", verbose)) return 1;

    SystemNetworkOps ops;
    ConnectionKeeper keeper(ops, interface, device, addresses, names, board.modemType);
    keeper.watch(stopFlag);

    modem->setPowerState(false);
    return 0;
}
