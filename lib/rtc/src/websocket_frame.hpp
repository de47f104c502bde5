// RFC 6455 framing and the opening handshake, as the client side speaks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtc::impl {

enum Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// Appends one final frame, masked with a fresh random key as a client must.
void appendFrame(std::vector<std::uint8_t>& out, Opcode opcode, const std::uint8_t* data, std::size_t size);
// A close frame's payload: the status code (none for 1005) and a reason.
std::vector<std::uint8_t> closePayload(std::uint16_t code, const std::string& reason = "");

struct Frame {
    bool fin = false;
    Opcode opcode = Continuation;
    const std::uint8_t* payload = nullptr;
    std::size_t size = 0;
    std::uint64_t skip = 0;  // payload bytes after the header that are not kept
};

// Reads one server frame from the front of data. Returns the bytes it takes, 0 when
// the frame is not complete yet; on a frame a client must refuse, sets closeCode
// (1002 protocol error) and error and returns 0. A data frame whose payload is over
// maxPayload gives only its header, with the payload's length in `skip`.
std::size_t parseFrame(const std::uint8_t* data, std::size_t size, std::size_t maxPayload, Frame& frame,
                       std::uint16_t& closeCode, std::string& error);

bool isValidUtf8(const std::uint8_t* data, std::size_t size);

// Where and how to connect, from a ws:// or wss:// URL; throws std::invalid_argument.
struct WebSocketTarget {
    bool secure = false;
    std::string host;        // as given to the resolver (no brackets)
    std::uint16_t port = 0;
    std::string hostHeader;  // host, with the port when it is not the scheme's default
    std::string resource;    // path and query, at least "/"
};
WebSocketTarget parseWebSocketUrl(const std::string& url);

// A random Sec-WebSocket-Key and the Sec-WebSocket-Accept a server must answer to it.
std::string makeWebSocketKey();
std::string webSocketAccept(const std::string& key);

// Checks the server's answer to the upgrade request (status line and headers, up to
// the blank line); returns an empty text when it accepts the upgrade, else why not.
std::string checkUpgradeResponse(const std::string& head, const std::string& key);

}  // namespace rtc::impl
