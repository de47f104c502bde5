// The constants file (server host, public probe hosts).
#include "fuzz_support.h"
#include "vantor/parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    vantor::ParametersConstants constants(fuzz::writeScratch(data, size));
    (void)constants.serverUrl();
    (void)constants.probeHosts();
    return 0;
}
