// The rtc layer's session description: a viewer's answer, read and written again.
#include <stdexcept>

#include "fuzz_support.h"
#include "rtc/description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        rtc::Description description(fuzz::text(data, size), "answer");
        (void)description.iceUfrag();
        (void)description.fingerprint();
        (void)description.sctpPort();
        (void)description.maxMessageSize();
        for (int i = 0; i < description.mediaCount(); ++i)
            if (auto* media = std::get_if<rtc::Description::Media>(&description.entry(i))) (void)media->getSSRCs();
        (void)description.generateSdp();
    } catch (const std::invalid_argument&) {
        // not a description: the one refusal it may give
    }
    return 0;
}
