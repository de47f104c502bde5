// The streamer's signalling messages, as its WebSocket hands them over.
#include "Streamer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    std::optional<nlohmann::json> read = readSignalingMessage(fuzz::text(data, size));
    if (!read) return 0;
    const nlohmann::json& message = *read;
    // A "request" builds a whole peer connection (ICE agent, DTLS certificate): far
    // too slow per input, and not a parser.
    if (message.is_object() && message.contains("type") && message["type"] == "request") return 0;
    handleSignalingMessage(message, {});
    return 0;
}
