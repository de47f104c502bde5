// Everything of the WebRTC and WebSocket layer.
#pragma once

#include "rtc/common.hpp"
#include "rtc/configuration.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/description.hpp"
#include "rtc/mediahandler.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/rtp.hpp"
#include "rtc/rtppacketizationconfig.hpp"
#include "rtc/rtppacketizer.hpp"
#include "rtc/track.hpp"
#include "rtc/websocket.hpp"
