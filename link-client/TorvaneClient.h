// The link client's one session object: the server link, the relay between server,
// flight controller and telemetry relay, the RC override receiver and the system
// thread. Threads: the main thread runs Start (the session); serverThread,
// rtcThread and proxyThread receive; systemThread sends the periodic messages and
// drives the LED and the button; FCUart and RCUart add a reader and a sender.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FCUart.h"
#include "LinkDispatch.h"
#include "MavlinkLink.h"
#include "RCUart.h"
#include "vantor/led.h"
#include "vantor/udp.h"

class TorvaneClient {
public:
    static constexpr uint64_t kFirmware = 0x00010604;  // 1.6.4
    static constexpr uint8_t kSystemId = 1;
    static constexpr uint8_t kComponentId = 191;
    // Polls (500 ms) of server silence after which the server's name is resolved again.
    static constexpr unsigned kSilentPollsForRefresh = 20;
    // Rounds of failed periodic sends after which the server socket is made again.
    static constexpr unsigned kFailedRoundsForReopen = 4;

    explicit TorvaneClient(std::shared_ptr<vantor::LedCtlI> led);
    ~TorvaneClient();
    TorvaneClient(const TorvaneClient&) = delete;
    TorvaneClient& operator=(const TorvaneClient&) = delete;

    // Runs the session on the calling thread until the run flag clears. A stop asked
    // for before the flag was first raised (`stopRequested` non-zero) is honoured.
    void Start(const std::atomic<int>& stopRequested);
    void Stop();
    // Wakes a Start that idles on the run flag; called by whoever clears the flag.
    static void runFlagCleared();

    void setStatus(int value);
    int getStatus() const { return status.load(); }
    static const char* statusName(int value);

    // The dispatcher of every message; without a source, the message came from the server.
    void handleMessage(const mavlink_message_t& message);
    void handleMessage(const mavlink_message_t& message, dispatch::Source source);

    // Send operations and builders.
    int sendToServer(const mavlink_message_t& message, uint8_t* buffer);
    int sendToProxy(const mavlink_message_t& message, uint8_t* buffer);
    // A frame read from the flight controller, to the server and then to the relay.
    void relayFromFc(const mavlink_message_t& frame, uint8_t* buffer);
    int sendAuth();
    int sendTimestamp();
    int sendBind();
    int sendHeartbeat();
    int sendParamValue(int index);
    void sendStatusText(const std::string& text);
    void sendStatusReport();

    void parseMavlinkDatagram(MavlinkParserState& state, const uint8_t* data, int length);
    void parseMavlinkDatagram(MavlinkParserState& state, const uint8_t* data, int length,
                              dispatch::Source source);

private:
    void serverListenerLoop();
    void rtcListenerLoop();
    void proxyListenerLoop();
    void systemLoop();
    void openSocket(vantor::UdpSocket& socket, int openResult, const char* name);
    // A fresh resolve and socket for the server link; false while it cannot be made.
    bool reopenServerSocket();
    // The modem's IMEI, waited for while the modem is not ready; false on a stop.
    bool readImei();
    void runWorker(std::thread& thread, const char* startText, const char* stopText,
                   const char* name, void (TorvaneClient::*body)());
    void joinWorkers();
    static std::mutex& idleMutex();
    static std::condition_variable& idleWake();

    std::shared_ptr<FCUart> fcUart;
    std::shared_ptr<RCUart> rcUart;
    std::atomic<int> status{0};
    std::string serverHost;
    std::thread serverThread, rtcThread, proxyThread, systemThread;
    std::unique_ptr<vantor::ClientUdp> serverSocket;
    std::unique_ptr<vantor::ServerUdp> rcOverrideSocket;
    std::unique_ptr<vantor::ClientUdp> relaySocket;
    uint64_t lastTimestampMs = 0;  // of the last TIMESTAMP from the server, under handlerMutex
    uint64_t imei = 358000000000001ULL;  // replaced by the modem's IMEI in Start
    uint64_t firmware = 1;
    std::mutex handlerMutex;
    std::mutex serverSendMutex;
    std::mutex relaySendMutex;
    std::atomic<bool> serverTraffic{false};
    std::shared_ptr<vantor::LedCtlI> ledCtl;

    bool dispatchedOnce = false;     // under handlerMutex
    uint8_t crsfAddress = 0;         // under handlerMutex
    std::unique_ptr<vantor::GENERIC_CRC8> crsfCrc;  // under handlerMutex
    uint8_t hpByte = 0;              // the byte of the last 52004, kept for nothing else
};
