// The URL parser of the common library, and the signalling address the streamer makes
// from a settings URL: the WebSocket must reach the host and port the parser read.
#include <cstdio>
#include <stdexcept>

#include "Streamer.h"
#include "fuzz_support.h"
#include "vantor/url_parser.h"
#include "websocket_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::text(data, size);
    std::optional<vantor::URL> url = vantor::URLParser::parse_url(text);
    try {
        (void)rtc::impl::parseWebSocketUrl(text);
    } catch (const std::invalid_argument&) {
    }
    if (!url) return 0;
    const std::string address = signalingAddress(text, "token");
    rtc::impl::WebSocketTarget target;
    try {
        target = rtc::impl::parseWebSocketUrl(address);
    } catch (const std::invalid_argument&) {
        return 0;  // not a ws:// or wss:// address: the WebSocket refuses it
    }
    std::string host = url->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (target.host != host || target.port != url->port) {
        std::fprintf(stderr, "'%s': the parser reads host '%s' port %d, the WebSocket '%s' port %u\n", text.c_str(),
                     host.c_str(), url->port, target.host.c_str(), unsigned(target.port));
        std::abort();
    }
    return 0;
}
