// A viewer's data channel open request, as the rtc layer reads it.
#include "dcep.hpp"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string problem;
    auto request = rtc::impl::readDcepOpen(std::vector<uint8_t>(data, data + size), problem);
    if (request && request->label.size() + request->init.protocol.size() + 12 > size) std::abort();
    return 0;
}
