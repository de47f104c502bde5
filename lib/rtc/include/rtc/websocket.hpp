// A WebSocket client (RFC 6455) over TCP or TLS.
//
// open() returns at once; resolving, connecting, the TLS handshake and the HTTP
// upgrade run on the socket's own thread, which also calls every callback, one at a
// time and outside any lock of the layer. Exactly one onClosed follows every open(),
// preceded by onError when the connection failed or broke. After onClosed the
// callbacks are released, so objects they hold go away.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/common.hpp"

namespace rtc {

struct WebSocketConfiguration {
    // Skips both the certificate chain and the host name check of wss:// servers.
    bool disableTlsVerification = false;
    // Resolving, connecting, TLS and the upgrade together; unset: 10 s.
    std::optional<std::chrono::milliseconds> connectionTimeout;
    // The largest message accepted from the server; unset: 256 KiB. A larger one
    // closes the connection with status 1009.
    std::optional<std::size_t> maxMessageSize;
    // Sub-protocols offered in Sec-WebSocket-Protocol.
    std::vector<std::string> protocols;
    // A PEM file of trusted CA certificates used instead of the system's trust store.
    std::optional<std::string> caCertificatePemFile;
};

class WebSocket {
public:
    enum class State : int { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

    WebSocket();
    explicit WebSocket(WebSocketConfiguration config);
    // Closes and waits for the socket's thread; from inside a callback it leaves the
    // thread to finish on its own.
    ~WebSocket();

    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Starts connecting to a ws:// or wss:// URL; throws std::invalid_argument when the
    // URL cannot be used (its text is not repeated, it may carry a token), and
    // std::logic_error when called a second time.
    void open(const std::string& url);
    // Starts the close handshake; the socket's thread waits briefly for the reply.
    void close();

    // Queues one message (text or binary) as one frame; false, and nothing sent, when
    // the socket is not open. Safe from any thread, callbacks included.
    bool send(message_variant data);
    bool send(const byte* data, std::size_t size);

    State readyState() const;
    bool isOpen() const;
    bool isClosed() const;
    std::size_t maxMessageSize() const;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string error)> callback);
    void onMessage(std::function<void(message_variant data)> callback);
    void onMessage(std::function<void(binary data)> binaryCallback,
                   std::function<void(std::string data)> stringCallback);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace rtc
