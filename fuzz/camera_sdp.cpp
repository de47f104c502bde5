// The camera SDP file as the streamer loads it at each new viewer.
#include "SdpSession.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    SdpSession session(fuzz::writeScratch(data, size));
    session.load();
    if (session.hasVideo()) (void)session.videoMedia()->dump();
    return 0;
}
