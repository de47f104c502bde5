// The process-wide objects, in the order they come to life (and reverse of their end).
#include "Streamer.h"
#include "vantor/defaults.h"

DispatchQueue mainQueue("Main", 1);
SdpSession sdpSession(vantor::Defaults::rtsp_sdp_file);
rtc::Configuration rtcConfig;
ClientRegistry clients;
StreamManager streamManager(sdpSession);
std::unique_ptr<RcOverrideClient> rcOverrideClient;
std::unique_ptr<TelemetryProxy> telemetryProxy;
vantor::AdaptiveBitrateController abrController;
