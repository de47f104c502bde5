// vozuvaze: the local setup API. The main thread starts the server and waits; four
// civetweb workers answer the requests. SIGINT and SIGTERM stop it; SIGSEGV ends it.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "WebServer.h"
#include "logger.h"
#include "vantor/common.h"
#include "vantor/sleep.h"

using vantor::Globals;
using vantor::level;
using vantor::Logger;

namespace {
std::unique_ptr<WebServer> server;
volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t stopErrno = 0;
// A plain pointer beside the owning one lets the signal handler reach the server without touching
// the unique_ptr.
WebServer* volatile serverForSignal = nullptr;

extern "C" void onSignal(int signal) {
    // errno is saved first, before later calls can change it; main logs it on exit.
    stopErrno = errno;
    stopSignal = signal;
    // stop only sets an atomic flag. The loop in main sees it after its current sleep of one
    // second.
    if (WebServer* s = serverForSignal) s->stop();
    if (signal == SIGSEGV) {
        // The faulting code must not resume: end with the default action.
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
}

// A modem failure does not keep the API from starting: the IMEI becomes 0, which handle_imei
// reports as "0".
uint64_t readImei() {
    try {
        return vantor::make_modem_ctl(Globals::m_board_config)->getIMEI();
    } catch (const std::exception& e) {
        Logger::log(level::error, "Cannot read the IMEI: %s", e.what());
        return 0;
    }
}
}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    CLI::App app{"Allowed options"};
    app.add_flag("--skip-validate", skipValidate, "SSL skip validate certificates");
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    // This macro returns from main by itself on a bad option and after --help.
    CLI11_PARSE(app, argc, argv);

    if (!vantor::tryInstallLogger("vozuvaze", verbose)) return 1;
    if (skipValidate) Logger::log(level::warn, "TLS certificates of the server are not checked");

    uint64_t imei = readImei();
    vantor::execute_command("chmod -R 755 /opt");
    vantor::SystemCtl::restart(0x100);
    Logger::log(level::info, "checkImei: %llu", static_cast<unsigned long long>(imei));

    try {
        server = std::make_unique<WebServer>(imei);
    } catch (const std::exception& e) {
        Logger::log(level::critical, "%s", e.what());
        return 1;
    }
    // The pointer is set before the handlers are installed, so the first signal already finds the
    // server.
    serverForSignal = server.get();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGSEGV, onSignal);

    while (!server->isStopped()) vantor::sleepFor(std::chrono::seconds(1));

    Logger::log(level::warn, "Exit with code: %s(%i)", std::strerror(stopErrno),
                static_cast<int>(stopSignal));
    // The pointer is cleared first, so a signal during the shutdown finds null instead of an
    // object being destroyed. The reset then stops civetweb while main is still running, not
    // during static destruction.
    serverForSignal = nullptr;
    server.reset();
    return 0;
}
