// The session: construction, Start with the authentication loop, Stop and teardown.
#include "TorvaneClient.h"

#include <chrono>
#include <stdexcept>

#include "logger.h"
#include "vantor/common.h"
#include "vantor/sleep.h"

using vantor::Globals;
using vantor::level;
using vantor::Logger;
using namespace std::chrono_literals;

TorvaneClient::TorvaneClient(std::shared_ptr<vantor::LedCtlI> led)
    : serverHost(Globals::m_parameters_constants.serverUrl()), ledCtl(std::move(led)) {}

// Also works after Stop or without Start: joinWorkers passes over threads that are not joinable,
// and reset on an empty pointer does nothing.
TorvaneClient::~TorvaneClient() {
    Logger::log(level::debug, "TOR-VANE ZEL terminated");
    Globals::m_threads_started = false;
    joinWorkers();
    // The reader and the sender use the sockets: they end before the sockets go.
    rcUart.reset();
    fcUart.reset();
    relaySocket.reset();
    rcOverrideSocket.reset();
    serverSocket.reset();
}

const char* TorvaneClient::statusName(int value) {
    static const char* const kNames[] = {"INIT", "AUTH", "CONNECTED"};
    return (value >= 0 && value < 3) ? kNames[value] : "UNKNOWN";
}

void TorvaneClient::setStatus(int value) {
    status = value;
    Logger::log(level::info, "status: %s", statusName(value));
}

// Takes the result of an open the caller has already made and turns a failure into an exception
// that names the socket.
void TorvaneClient::openSocket(vantor::UdpSocket& socket, int openResult, const char* name) {
    if (openResult != 0) throw std::runtime_error(std::string("socket ") + name + " open");
    // With a receive timeout a listener gets back to its run flag check while no data comes;
    // otherwise joinWorkers could wait forever.
    if (socket.setRecvTimeout(1000) != 0)
        throw std::runtime_error(std::string("socket ") + name + " setRecvTimeout");
    if (socket.setSendTimeout(1000) != 0)
        throw std::runtime_error(std::string("socket ") + name + " setSendTimeout");
}

// The texts are captured as bare pointers and must outlive the thread, as string literals do.
// `thread` must not be joinable: assigning to a joinable std::thread terminates the program.
void TorvaneClient::runWorker(std::thread& thread, const char* startText, const char* stopText,
                              const char* name, void (TorvaneClient::*body)()) {
    thread = std::thread([this, startText, stopText, name, body] {
        Logger::log(level::debug, "%s", startText);
        // An exception leaving a thread function would end the whole process. Caught here, it ends
        // this worker only; the run flag stays up.
        try {
            (this->*body)();
        } catch (const std::exception& e) {
            Logger::log(level::error, "%s exception: %s", name, e.what());
        }
        Logger::log(level::debug, "%s", stopText);
    });
}

bool TorvaneClient::readImei() {
    const auto& board = Globals::m_board_config;
    // The modem may still be starting when the unit boots: the session waits for it.
    for (unsigned attempt = 1;; ++attempt) {
        try {
            std::unique_ptr<vantor::ModemCtlI> modem;
            if (board.modemType != 0)
                modem = std::make_unique<vantor::DummyModemCtl>(board.wanInterface);
            else
                modem = std::make_unique<vantor::QMIDeviceCtl>(board.qmiDevicePath);
            imei = modem->getIMEI();
            return true;
        } catch (const std::exception& e) {
            if (attempt == 1 || attempt % 30 == 0)
                Logger::log(level::warn, "IMEI not available yet, retrying: %s", e.what());
        }
        for (int slice = 0; slice < 20; ++slice) {
            if (!Globals::m_threads_started) return false;
            vantor::sleepFor(100ms);
        }
    }
}

bool TorvaneClient::reopenServerSocket() {
    // The send lock keeps the reopening away from concurrent senders.
    std::lock_guard<std::mutex> lock(serverSendMutex);
    if (serverSocket->isOpen()) serverSocket->close();
    return serverSocket->open(0) == 0;
}

void TorvaneClient::Start(const std::atomic<int>& stopRequested) {
    ledCtl->showError();
    vantor::sleepFor(1s);
    Logger::log(level::debug, "TOR-VANE ZEL started");
    Globals::m_threads_started = true;
    if (stopRequested) Globals::m_threads_started = false;

    const auto& board = Globals::m_board_config;
    if (!readImei()) return;
    firmware = kFirmware;
    Logger::log(level::info, "IMEI: '%llu', FIRMWARE: '%llu'",
                static_cast<unsigned long long>(imei), static_cast<unsigned long long>(firmware));

    vantor::SystemCtl::stop(0x1000);

    fcUart = std::make_shared<FCUart>(
        [this](const mavlink_message_t& frame, uint8_t* buffer) { relayFromFc(frame, buffer); },
        board.fcUartPath, Globals::m_parameters.mavBaud());
    if (board.rcUartEnabled)
        rcUart = std::make_shared<RCUart>(board.rcUartPath, Globals::m_parameters.crsfBaud());
    setStatus(0);

    serverSocket = std::make_unique<vantor::ClientUdp>(serverHost, 10000);
    const int serverOpen = serverSocket->open(0);
    if (serverOpen == vantor::ClientUdp::kUnresolved) {
        // The LTE link is often not up yet: the AUTH loop resolves again every round.
        Logger::log(level::warn, "server %s not reachable yet, retrying", serverHost.c_str());
        openSocket(*serverSocket, 0, "client");
    } else {
        openSocket(*serverSocket, serverOpen, "client");
    }
    // Only this unit's streamer sends RC overrides and relays telemetry back.
    rcOverrideSocket = std::make_unique<vantor::ServerUdp>(9000, "127.0.0.1");
    openSocket(*rcOverrideSocket, rcOverrideSocket->open(0), "rtc server");
    relaySocket = std::make_unique<vantor::ClientUdp>("127.0.0.1", 9010);
    openSocket(*relaySocket, relaySocket->open(0), "fc client");

    runWorker(serverThread, "threadUDPListenerServer started", "threadUDPListenerServer stopped",
              "threadUDPListenerServer", &TorvaneClient::serverListenerLoop);
    runWorker(rtcThread, "threadUDPListenerRtc started", "threadUDPListenerRC stopped",
              "threadUDPListenerRC", &TorvaneClient::rtcListenerLoop);
    runWorker(proxyThread, "threadUDPListenerProxy started", "threadUDPListenerProxy stopped",
              "threadUDPListenerProxy", &TorvaneClient::proxyListenerLoop);
    // The setup button works whether or not the server has answered; the periodic
    // messages wait for the session.
    runWorker(systemThread, "threadSystem started", "threadSystem stopped", "threadSystem",
              &TorvaneClient::systemLoop);
    setStatus(1);

    int failures = 0;
    for (unsigned round = 1; Globals::m_threads_started; ++round) {
        if (!serverSocket->isOpen()) reopenServerSocket();
        if (sendAuth() < 0) ++failures;
        vantor::sleepFor(500ms);
        if (status != 1) break;
        if (failures == 4) {
            reopenServerSocket();
            failures = 0;
        } else if (round % kSilentPollsForRefresh == 0) {
            // No answer for a while: the server's name may point elsewhere now.
            serverSocket->refreshPeer();
        }
    }

    // Idle until the stop: woken by runFlagCleared, and once a second all the same.
    std::unique_lock<std::mutex> lock(idleMutex());
    while (Globals::m_threads_started)
        idleWake().wait_for(lock, 1s, [] { return !Globals::m_threads_started; });
}

std::mutex& TorvaneClient::idleMutex() {
    static std::mutex mutex;
    return mutex;
}

std::condition_variable& TorvaneClient::idleWake() {
    static std::condition_variable wake;
    return wake;
}

void TorvaneClient::runFlagCleared() {
    { std::lock_guard<std::mutex> lock(idleMutex()); }
    idleWake().notify_all();
}

// Must not run on a worker, because a thread cannot join itself.
void TorvaneClient::joinWorkers() {
    for (std::thread* t : {&systemThread, &serverThread, &rtcThread, &proxyThread})
        if (t->joinable()) t->join();
}

void TorvaneClient::Stop() {
    Globals::m_threads_started = false;
    joinWorkers();
}
