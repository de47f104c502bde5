// A viewer's message on its "bitrate" data channel.
#include "Streamer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    (void)handleBitrateReport("viewer", fuzz::text(data, size));
    return 0;
}
