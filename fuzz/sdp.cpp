// The SDP parser: any text gives a document that can be written out as JSON.
#include "fuzz_support.h"
#include "sdptransform/sdptransform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nlohmann::json sdp = sdptransform::parse(fuzz::text(data, size));
    // Promised: never a text the strict writer refuses.
    (void)sdp.dump();
    return 0;
}
