// The signalling WebSocket's frame reader over a stream of server bytes.
#include "fuzz_support.h"
#include "websocket_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the size limit, small enough to reach the 1009 refusal.
    if (size < 1) return 0;
    const size_t limit = size_t(data[0]) * 16;
    ++data;
    --size;
    size_t used = 0;
    while (used < size) {
        rtc::impl::Frame frame;
        uint16_t closeCode = 0;
        std::string error;
        size_t n = rtc::impl::parseFrame(data + used, size - used, limit, frame, closeCode, error);
        if (n == 0) break;
        if (n > size - used || frame.size > n) std::abort();
        if (frame.opcode == rtc::impl::Text) (void)rtc::impl::isValidUtf8(frame.payload, frame.size);
        used += n;
    }
    return 0;
}
