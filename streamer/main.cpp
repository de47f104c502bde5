// skycast: the WebRTC streamer. Parses, installs the logger, builds the WebRTC
// configuration, the relay sockets and the signalling WebSocket, then supervises.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>

#include "Streamer.h"
#include "logger.h"
#include "vantor/common.h"
#include "vantor/sleep.h"

using vantor::Globals;
using vantor::level;
using vantor::Logger;
using namespace std::chrono_literals;

namespace {

// The level serves as an index into the table, so the table must keep the order of rtc::LogLevel;
// a value outside 0 to 6 is logged as trace.
void rtcLogCallback(rtc::LogLevel rtcLevel, std::string message) {
    static const level kLevels[] = {level::off,  level::critical, level::error, level::warn,
                                    level::info, level::debug,    level::trace};
    int index = static_cast<int>(rtcLevel);
    level lvl = (index >= 0 && index <= 6) ? kLevels[index] : level::trace;
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    Logger::log(lvl, "%s", message.c_str());
    Logger::flush();
}

void statusPass(const rtc::WebSocket& ws) {
    Logger::log(level::debug, ws.isOpen() ? "WebSocket is open" : "WebSocket is closed");
    if (!clients.empty()) {
        Logger::log(level::debug, "Clients: %u", clients.size());
        clients.forEach([](const std::string& id, std::shared_ptr<Client> client) {
            Logger::log(level::debug, "\t %s: '%s'", id.c_str(),
                        clientStateName(client->getState()));
        });
    }
    Logger::log(level::debug, "Queue size: %u", static_cast<unsigned>(mainQueue.size()));
    if (auto stream = streamManager.stream())
        Logger::log(level::debug, "Stream is %s", stream->isRunning() ? "Running" : "Stopped");
    // Offer timeouts are checked only in this pass, so with a pass about every two seconds a
    // viewer can outlive the 30-second limit by roughly that long.
    dropUnansweredOffers();
}

// Ends what calls back into the program before the objects it uses are destroyed.
void shutdown(std::shared_ptr<rtc::WebSocket>& ws) {
    // Signalling goes first so that it brings no new viewers, then the queue that handles them,
    // and only then the stream and the peers that its samples are sent to.
    if (ws) ws->close();
    ws.reset();
    mainQueue.shutdown();
    // This runs on the main thread, not on the stream's own, so it needs the variant that waits
    // for the current step.
    if (auto stream = streamManager.stream()) stream->stopFromOutside();
    clients.forEach([](const std::string&, std::shared_ptr<Client> client) {
        client->peerConnection()->close();
    });
    if (telemetryProxy) {
        try {
            telemetryProxy->stop();
        } catch (const std::exception& e) {
            // An exception that ended the receive task comes out of stop; it is logged here so
            // that the bitrate callback below is still removed.
            Logger::log(level::error, "%s", e.what());
        }
    }
    abrController.onCalculated(nullptr);
}

// Returns 1 when the signalling connection closes before it ever opened, and 2 when it was lost
// later and the last viewer has gone.
int run(bool insecure, bool verbose) {
    if (verbose) rtc::InitLogger(rtc::LogLevel::Debug, rtcLogCallback);

    for (const std::string& url : Globals::m_parameters.stunServers())
        rtcConfig.iceServers.emplace_back(url);
    for (const vantor::TurnServerInfo& turn : Globals::m_parameters.turnServers()) {
        rtc::IceServer server(turn.url);
        server.username = turn.username;
        server.password = turn.password;
        rtcConfig.iceServers.push_back(server);
    }
    // The library then creates no offer or answer by itself; the program has to set each local
    // description explicitly.
    rtcConfig.disableAutoNegotiation = true;
    rtcConfig.iceTransportPolicy = rtc::TransportPolicy::All;

    rcOverrideClient = std::make_unique<RcOverrideClient>("127.0.0.1", 9000);
    telemetryProxy = std::make_unique<TelemetryProxy>(9010);
    // Set before start, because the receive task reads the callback without a lock.
    telemetryProxy->onRecv(telemetryOnRecvCallback);
    telemetryProxy->start();

    rtc::WebSocketConfiguration wsConfig;
    wsConfig.disableTlsVerification = insecure;
    auto ws = std::make_shared<rtc::WebSocket>(wsConfig);
    setupWebsocketCallbacks(ws);

    // Registered before the WebSocket opens: from then on a viewer can start the stream, whose
    // thread walks the listener list without a lock.
    streamManager.addListener(
        [](Stream::StreamSourceType type, uint64_t time, std::vector<std::byte> sample) {
            onStreamSample(type, time, sample);
        });
    abrController.onCalculated(writeBitrateFile);

    const std::string address =
        signalingAddress(Globals::m_parameters.wsUrl(), Globals::m_parameters.token());
    const std::string shown = address.substr(0, address.find("?token="));
    Logger::log(level::info, "URL is: '%s'", shown.c_str());
    ws->open(address);
    Logger::log(level::info, "Waiting for signaling to be connected...");

    while (!ws->isOpen()) {
        // Not open can also mean still connecting, so only a closed socket ends the wait.
        if (ws->isClosed()) {
            shutdown(ws);
            return 1;
        }
        vantor::sleepFor(100ms);
    }

    // Once the signalling connection is gone the viewers drain; the service manager
    // then restarts the program, which is how it reconnects.
    for (;;) {
        if (!ws->isOpen() && clients.empty()) {
            Logger::log(level::debug, "Cleaning up...");
            shutdown(ws);
            return 2;
        }
        statusPass(*ws);
        vantor::sleepFor(2s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool insecure = false;
    bool verbose = false;
    CLI::App app{"Allowed options"};
    app.add_flag("-k,--insecure", insecure, "Disable TLS verification");
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    CLI11_PARSE(app, argc, argv);

    try {
        vantor::installLogger("skycast", verbose);
        setDebugLogEnabled(verbose);
        if (insecure) Logger::log(level::warn, "TLS certificates of the signalling server are not checked");
        return run(insecure, verbose);
    } catch (const std::exception& e) {
        Logger::log(level::error, "Error: %s", e.what());
        return -1;
    }
}
