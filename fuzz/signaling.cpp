// The streamer's signalling messages, as its WebSocket hands them over.
#include "Streamer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(fuzz::text(data, size));
    } catch (const nlohmann::json::parse_error&) {
        return 0;  // the WebSocket's handler logs and drops these
    }
    // A "request" builds a whole peer connection (ICE agent, DTLS certificate): far
    // too slow per input, and not a parser.
    if (message.is_object() && message.contains("type") && message["type"] == "request") return 0;
    handleSignalingMessage(message, {});
    return 0;
}
