// The board configuration file.
#include "fuzz_support.h"
#include "vantor/board_config.h"

// Each input overwrites the same scratch file, because load takes a path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    (void)vantor::BoardConfig::load(fuzz::writeScratch(data, size));
    return 0;
}
