// vantor: the link client. Parses, installs the logger, builds the client and runs its
// session on the main thread; a signal thread turns SIGINT and SIGTERM into the stop
// sequence, carried out outside signal context.
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "TorvaneClient.h"
#include "logger.h"
#include "vantor/common.h"

using vantor::level;
using vantor::Logger;

namespace {

std::shared_ptr<vantor::LedCtlI> ledCtl;
std::unique_ptr<TorvaneClient> linkClient;
std::atomic<int> stopSignal{0};

extern "C" void onSegfault(int) {
    static const char kText[] = "Exit with code: Segmentation fault(11)\n";
    ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    _exit(11);
}

// The stop sequence. Runs on the main thread only, never in a signal handler and never
// on a worker, so it may take the logger mutex and join the workers.
[[noreturn]] void onSignal(int signal) {
    Logger::log(level::warn, "Exit with code: %s(%i)", std::strerror(errno), signal);
    if (linkClient) {
        linkClient->Stop();
        linkClient.reset();
    }
    ledCtl.reset();
    Logger::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(signal);
}

void startSignalThread(const sigset_t& stopSignals) {
    std::thread([stopSignals] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) != 0) return;
        stopSignal = signal;
        // Every loop of the client, the authentication loop included, sees this.
        vantor::Globals::m_threads_started = false;
        TorvaneClient::runFlagCleared();
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    // Every thread inherits the blocked stop signals; only the signal thread takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    struct sigaction segv {};
    segv.sa_handler = onSegfault;
    sigaction(SIGSEGV, &segv, nullptr);

    bool verbose = false;
    CLI::App app{"Allowed options"};
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    CLI11_PARSE(app, argc, argv);

    if (!vantor::tryInstallLogger("vantor", verbose)) return 1;
    startSignalThread(stopSignals);

    try {
        ledCtl = vantor::RGBLedI2C(vantor::Globals::m_board_config.ledI2cDevice).make_ctl();
        linkClient = std::make_unique<TorvaneClient>(ledCtl);
    } catch (const std::exception& e) {
        Logger::log(level::critical, "Error: %s", e.what());
        Logger::flush();
        return 1;
    }

    try {
        Logger::log(level::info, "restarting cameras");
        vantor::SystemCtl::restartCameras();
        Logger::log(level::info, "restarting streamer");
        vantor::SystemCtl::restart(4);
        Logger::log(level::info, "streamer restarted");
        linkClient->Start(stopSignal);
    } catch (const std::exception& e) {
        Logger::log(level::error, "Error: %s", e.what());
        onSignal(15);
    }

    if (int signal = stopSignal.load()) onSignal(signal);
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}
