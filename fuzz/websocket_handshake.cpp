// The server's answer to the signalling WebSocket's upgrade request.
#include "fuzz_support.h"
#include "websocket_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fixed key, so that a right answer can be found.
    static const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    (void)rtc::impl::checkUpgradeResponse(fuzz::text(data, size), key);
    return 0;
}
