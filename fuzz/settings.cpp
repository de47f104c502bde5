// The settings file as every program reads it at start, and each setting from it.
#include "fuzz_support.h"
#include "vantor/parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    vantor::Parameters settings(fuzz::writeScratch(data, size));
    settings.init();
    (void)settings.token();
    (void)settings.wsUrl();
    (void)settings.stunServers();
    (void)settings.turnServers();
    (void)settings.camUrl();
    (void)settings.cameraSettings().asJson();
    (void)settings.wifiSettings().asJson();
    (void)settings.crsfBaud();
    (void)settings.crsfMode();
    (void)settings.mavBaud();
    (void)settings.updaterPassword();
    return 0;
}
