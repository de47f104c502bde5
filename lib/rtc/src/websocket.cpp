/*
 * Runs one WebSocket client connection on a thread of its own. open() starts that thread, which
 * connects, performs the HTTP upgrade, then loops over reading, parsing, answering and writing
 * until the connection ends, and finally reports errors and the close. Other threads touch it only
 * through shared state under a mutex: send() and close() append frames to an outgoing buffer or
 * set a flag, then wake the thread through an eventfd. User callbacks for connection events run on
 * that thread, without the mutex held. A socket object can be opened once.
 */
#include "rtc/websocket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <variant>

#include "tcp_transport.hpp"
#include "tls_transport.hpp"
#include "websocket_frame.hpp"

namespace rtc {

using namespace impl;

namespace {

constexpr std::chrono::milliseconds kDefaultConnectionTimeout{10000};
constexpr std::size_t kDefaultMaxMessageSize = 256 * 1024;
// Bytes waiting to be sent, beyond what the loop is writing: on a slow link what is
// sent faster than this drains is dropped rather than kept without bound.
constexpr std::size_t kMaxOutgoing = 1024 * 1024;
constexpr auto kOutgoingWait = std::chrono::milliseconds(100);
// How long a close waits for the server's close frame before dropping the connection.
constexpr std::chrono::milliseconds kCloseTimeout{2000};
// Checked after each read of up to 4096 bytes, so slightly more than this can be held before the
// response is refused.
constexpr std::size_t kMaxResponseHead = 16 * 1024;

void logAt(LogLevel level, const std::string& text) {
    if (logEnabled(level)) impl::log(level, text);
}

// Runs a user callback; what it throws is logged, never passed on into the layer.
template <typename F>
void guarded(const char* name, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        logAt(LogLevel::Error, std::string("WebSocket ") + name + " callback failed: " + e.what());
    } catch (...) {
        logAt(LogLevel::Error, std::string("WebSocket ") + name + " callback failed");
    }
}

}  // namespace

// State shared by the WebSocket object and its thread. Each holds a shared_ptr to it, so it
// outlives whichever finishes first.
struct WebSocket::Impl {
    explicit Impl(WebSocketConfiguration c) : config(std::move(c)) {
        // Non-blocking, so that draining it when nothing was signalled returns at once instead of
        // hanging the loop.
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    ~Impl() { ::close(wakeFd); }

    void wake() const {
        // Writes add to the eventfd's counter, so several wakes before the loop looks merge into
        // one.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
    void drainWake() const {
        // A single read takes the whole counter and resets it to zero, however many wakes were
        // added.
        std::uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof value);
    }
    std::size_t maxMessageSize() const { return config.maxMessageSize.value_or(kDefaultMaxMessageSize); }

    // Queues a close frame once; the caller holds mutex.
    void queueCloseLocked(std::uint16_t code) {
        // The first close code wins. If close() has queued 1000 and the server's close frame then
        // arrives, no second frame goes out.
        if (closeQueued) return;
        closeQueued = true;
        const auto payload = closePayload(code);
        // Appended behind whatever is already queued, so messages accepted earlier go out before
        // the close frame.
        appendFrame(outgoing, Close, payload.data(), payload.size());
        state = State::Closing;
    }

    void run(WebSocketTarget target);
    std::unique_ptr<Transport> connect(const WebSocketTarget& target, std::vector<std::uint8_t>& rest);
    std::string loop(Transport& transport, std::vector<std::uint8_t> rx);
    void deliver(Opcode opcode, std::vector<std::uint8_t>& message, std::uint16_t& closeCode, std::string& error);
    void resetCallbacks() {
        openCallback = nullptr;
        closedCallback = nullptr;
        errorCallback = nullptr;
        messageCallback = nullptr;
    }

    const WebSocketConfiguration config;
    int wakeFd = -1;
    // Atomic so that readyState() and its kin can read it without the mutex. Changes are still
    // made under the mutex, which lets close() and send() decide on a value that stays put.
    std::atomic<State> state{State::Closed};

    std::mutex mutex;  // guards the members below; never held during I/O or callbacks
    std::vector<std::uint8_t> outgoing;
    std::condition_variable outgoingTaken;  // the loop took `outgoing` to write it
    // Once true, nothing more may be appended to outgoing, since a close frame must be the last
    // frame sent. send() and the ping answer both check it.
    bool closeQueued = false;
    bool stopRequested = false;  // a close() before the connection was open
    // Not reset when the connection ends, so a second open() on the same object throws.
    bool opened = false;
    std::thread thread;

    synchronized_callback<> openCallback;
    synchronized_callback<> closedCallback;
    synchronized_callback<std::string> errorCallback;
    synchronized_callback<message_variant> messageCallback;
};

// Body of the connection thread. Every way out of connecting or looping ends in the same tail: an
// error callback if there was a failure, then state Closed, then the closed callback.
void WebSocket::Impl::run(WebSocketTarget target) {
    std::string failure;
    try {
        std::vector<std::uint8_t> rx;
        std::unique_ptr<Transport> transport = connect(target, rx);
        {
            // A close() may come after the last wait in connect(), where nothing is left to
            // interrupt. Under the mutex it either set stopRequested before this point, or finds
            // the state Open afterwards and queues the close frame itself.
            std::lock_guard<std::mutex> lock(mutex);
            if (stopRequested) queueCloseLocked(1000);
            else state = State::Open;
        }
        logAt(LogLevel::Info, "WebSocket open to " + target.host + ":" + std::to_string(target.port));
        // Another thread may have called close() since the lock was released; the open callback is
        // then left out.
        if (state == State::Open) guarded("open", [&] { openCallback(); });
        failure = loop(*transport, std::move(rx));
        transport->shutdown();
    } catch (const Interrupted&) {
        logAt(LogLevel::Debug, "WebSocket closed while connecting");
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A stop during connecting leaves failure empty, so the user gets the closed callback without
    // an error.
    if (!failure.empty()) {
        logAt(LogLevel::Error, "WebSocket error: " + failure);
        guarded("error", [&] { errorCallback(failure); });
    }
    {
        // Set before the closed callback, so isClosed() is already true inside it. The notify
        // releases senders waiting for queue room, which then see that the socket is no longer
        // open.
        std::lock_guard<std::mutex> lock(mutex);
        state = State::Closed;
        outgoingTaken.notify_all();
    }
    logAt(LogLevel::Info, "WebSocket closed");
    guarded("closed", [&] { closedCallback(); });
    // Objects the callbacks hold may own this socket: let them go from here.
    guarded("release", [&] { resetCallbacks(); });
}

// Returns a transport on which the upgrade is complete. Bytes the server sent right after its
// response go to rest and must be parsed before anything read later.
std::unique_ptr<Transport> WebSocket::Impl::connect(const WebSocketTarget& target,
                                                    std::vector<std::uint8_t>& rest) {
    // One deadline is handed to each stage in turn: if the TCP connect takes 4 s of the default 10
    // s, TLS and the upgrade share the other 6.
    const auto deadline = Clock::now() + config.connectionTimeout.value_or(kDefaultConnectionTimeout);
    logAt(LogLevel::Debug, "WebSocket connecting to " + target.host + ":" + std::to_string(target.port));
    auto tcp = std::make_unique<TcpTransport>(target.host, target.port, deadline, wakeFd);
    std::unique_ptr<Transport> transport;
    if (target.secure) {
        TlsOptions options;
        options.verify = !config.disableTlsVerification;
        options.caFile = config.caCertificatePemFile;
        transport = std::make_unique<TlsTransport>(std::move(tcp), target.host, options, deadline, wakeFd);
    } else {
        transport = std::move(tcp);
    }

    const std::string key = makeWebSocketKey();
    std::string request = "GET " + target.resource + " HTTP/1.1\r\n"
                          "Host: " + target.hostHeader + "\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Key: " + key + "\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    if (!config.protocols.empty()) {
        std::string list;
        for (const auto& p : config.protocols) {
            // A comma would split the name in the list, and a space or line break would damage the
            // header. The unsigned type makes bytes from 0x80 up compare as large values, so they
            // are refused too.
            for (unsigned char c : p)
                if (c <= 0x20 || c >= 0x7F || c == ',') throw std::invalid_argument("Invalid WebSocket protocol name");
            list += (list.empty() ? "" : ", ") + p;
        }
        request += "Sec-WebSocket-Protocol: " + list + "\r\n";
    }
    request += "\r\n";

    // A TLS read may have to send before it can go on, so the direction to wait for comes from the
    // transport.
    auto waitIo = [&](const char* what) {
        waitFor(transport->fd(), transport->wantsWritable() ? POLLOUT : POLLIN, deadline, wakeFd, what);
    };
    std::size_t sent = 0;
    while (sent < request.size()) {
        // A write may take only part of the request, so each turn continues from the count already
        // sent.
        IoResult r = transport->write(reinterpret_cast<const std::uint8_t*>(request.data()) + sent,
                                      request.size() - sent);
        if (r.status == IoResult::Done) sent += r.size;
        else if (r.status == IoResult::WouldBlock)
            waitFor(transport->fd(), POLLOUT, deadline, wakeFd, "sending the upgrade request");
        else throw std::runtime_error("WebSocket upgrade failed: " + transport->lastError());
    }

    std::string head;
    std::uint8_t buf[4096];
    for (;;) {
        IoResult r = transport->read(buf, sizeof buf);
        if (r.status == IoResult::WouldBlock) {
            waitIo("waiting for the upgrade response");
            continue;
        }
        if (r.status == IoResult::Closed) throw std::runtime_error("WebSocket upgrade failed: connection closed");
        if (r.status == IoResult::Failed) throw std::runtime_error("WebSocket upgrade failed: " + transport->lastError());
        head.append(reinterpret_cast<const char*>(buf), r.size);
        // The whole head is searched again after each read, because the blank line may be split
        // between two reads.
        const std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            // With end at 120 in a head of 130 bytes, the 6 bytes from 124 on are the start of the
            // frame stream. The head is then cut to 122, which keeps the line break of its last
            // header.
            rest.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
            head.resize(end + 2);
            break;
        }
        if (head.size() > kMaxResponseHead) throw std::runtime_error("WebSocket upgrade failed: response too long");
    }
    const std::string problem = checkUpgradeResponse(head, key);
    if (!problem.empty()) throw std::runtime_error(problem);
    return transport;
}

// Runs the open connection until it ends. An empty result means an orderly close or a close that
// timed out; otherwise it is the text for the error callback.
std::string WebSocket::Impl::loop(Transport& transport, std::vector<std::uint8_t> rx) {
    std::vector<std::uint8_t> wbuf;
    // Bytes of wbuf already written. Both outlive a pass, so a frame cut short by a full socket
    // resumes where it stopped.
    std::size_t woff = 0;
    std::vector<std::uint8_t> readBuf(64 * 1024);
    std::vector<std::uint8_t> message;
    Opcode messageOpcode = Continuation;  // Continuation: no message under way
    bool closeReceived = false;
    std::string failure;
    std::optional<Clock::time_point> closeDeadline;
    const std::size_t maxSize = maxMessageSize();
    // A message over the limit is passed over, not kept: one peer's bloated message
    // must not end the connection that every viewer needs.
    bool dropping = false;
    // Payload bytes of a refused frame that are still to be thrown away before the next frame
    // header can be parsed.
    std::uint64_t skipLeft = 0;
    auto endDropped = [&] {
        logAt(LogLevel::Warning, "WebSocket message over " + std::to_string(maxSize) + " bytes dropped");
        dropping = false;
        message.clear();
        messageOpcode = Continuation;
    };

    // Ends the connection by protocol: the loop goes on long enough to send the close frame, then
    // returns failure. The first reason is kept, and later errors do not replace it.
    auto failWith = [&](std::uint16_t code, const std::string& why) {
        if (failure.empty()) failure = why;
        std::lock_guard<std::mutex> lock(mutex);
        queueCloseLocked(code);
    };

    // Each pass: take what arrived (TLS may hold decrypted bytes the socket no longer
    // signals, and the upgrade may have brought frames along), answer it, send, wait.
    for (;;) {
        bool eof = false;
        bool moreToRead = false;  // stopped reading to bound memory, not for lack of bytes
        for (;;) {
            // With the default limit reading pauses at 262144 + 65536 = 327680 bytes. That leaves
            // room for a full-sized message and its header, so parsing can move on before more is
            // read.
            if (rx.size() >= maxSize + readBuf.size()) {
                moreToRead = true;
                break;
            }
            IoResult r = transport.read(readBuf.data(), readBuf.size());
            if (r.status == IoResult::Done) {
                rx.insert(rx.end(), readBuf.begin(), readBuf.begin() + static_cast<std::ptrdiff_t>(r.size));
                continue;
            }
            // The end is only noted here, so frames that arrived before it are still parsed below.
            if (r.status == IoResult::Closed) eof = true;
            if (r.status == IoResult::Failed) return failure.empty() ? "WebSocket receive failed: " + transport.lastError() : failure;
            break;
        }

        std::size_t used = 0;
        // After a failure or the server's close frame, any remaining bytes are not interpreted.
        while (failure.empty() && !closeReceived) {
            if (skipLeft) {
                // The refused payload is discarded as it arrives: with 300000 to skip and 65536
                // buffered, 234464 stay for later passes and the message never gathers in memory.
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skipLeft, rx.size() - used));
                used += n;
                skipLeft -= n;
                if (skipLeft) break;
                continue;
            }
            Frame frame;
            std::uint16_t code = 0;
            std::string error;
            // The limit is for the whole message, so a fragment may use only what is left: with
            // 200000 bytes gathered of 262144, it is 62144. The inner min keeps the unsigned
            // subtraction from wrapping.
            const std::size_t limit = maxSize - std::min(maxSize, message.size());
            const std::size_t n = parseFrame(rx.data() + used, rx.size() - used, limit, frame, code, error);
            // Nothing consumed means either a protocol error, when code is set, or a frame that is
            // not complete yet, which waits for the next read.
            if (n == 0) {
                if (code) failWith(code, error);
                break;
            }
            used += n;
            // Taken for a frame that is too large and for the later fragments of a message already
            // being dropped. Control frames between those fragments fall through to the switch and
            // are answered as usual.
            if (frame.skip || (dropping && frame.opcode == Continuation)) {
                // Dropping a message does not relax the fragment order, so the same two checks as
                // in the switch apply here.
                if (frame.opcode != Continuation && messageOpcode != Continuation) {
                    failWith(1002, "WebSocket message started inside a fragmented one");
                    break;
                }
                if (frame.opcode == Continuation && messageOpcode == Continuation) {
                    failWith(1002, "WebSocket continuation frame without a message");
                    break;
                }
                // The opcode is remembered although the data is not, so that the fragments that
                // follow count as part of a message under way.
                if (frame.opcode != Continuation) messageOpcode = frame.opcode;
                dropping = true;
                message.clear();
                skipLeft = frame.skip;
                // The final frame ends the message even while its payload is still to be skipped,
                // because skipLeft is worked off on its own.
                if (frame.fin) endDropped();
                continue;
            }
            switch (frame.opcode) {
                case Ping: {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!closeQueued) appendFrame(outgoing, Pong, frame.payload, frame.size);
                    break;
                }
                case Pong: break;
                case Close: {
                    closeReceived = true;
                    std::uint16_t peerCode = 1005;
                    // The status is the first two payload bytes, high byte first: 0x03 0xE8 gives
                    // 1000. Without them it stays 1005, the code for no status received.
                    if (frame.size >= 2) peerCode = static_cast<std::uint16_t>((frame.payload[0] << 8) | frame.payload[1]);
                    logAt(LogLevel::Info, "WebSocket closed by the server, status " + std::to_string(peerCode));
                    std::lock_guard<std::mutex> lock(mutex);
                    // This answers a close begun by the server. If our own close frame went first,
                    // the call does nothing and the handshake is complete.
                    queueCloseLocked(peerCode);
                    break;
                }
                case Text:
                case Binary:
                    if (messageOpcode != Continuation) {
                        failWith(1002, "WebSocket message started inside a fragmented one");
                        break;
                    }
                    messageOpcode = frame.opcode;
                    message.assign(frame.payload, frame.payload + frame.size);
                    // The opcode goes back to Continuation after delivery, which allows the next
                    // message to start. deliver() may set code, which is acted on after the
                    // switch.
                    if (frame.fin) deliver(messageOpcode, message, code, error), messageOpcode = Continuation;
                    break;
                case Continuation:
                    if (messageOpcode == Continuation) {
                        failWith(1002, "WebSocket continuation frame without a message");
                        break;
                    }
                    message.insert(message.end(), frame.payload, frame.payload + frame.size);
                    if (frame.fin) deliver(messageOpcode, message, code, error), messageOpcode = Continuation;
                    break;
            }
            // Reached with a code when a finished text message turned out not to be UTF-8.
            if (code) failWith(code, error);
        }
        // Consumed bytes are removed once per pass, not per frame, which saves moving the rest of
        // the buffer for each small frame.
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(used));
        if (!failure.empty()) rx.clear();  // nothing more is read from a failed connection

        if (eof) {
            // The end of the stream is an error only when it comes unannounced. After a failure, a
            // close frame from the server or our own close request, it is expected.
            bool wanted;
            {
                std::lock_guard<std::mutex> lock(mutex);
                wanted = closeQueued;
            }
            if (!failure.empty() || closeReceived || wanted) return failure;
            return "WebSocket connection closed by the server without a close frame";
        }

        bool closing;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The queue is swapped out under the mutex and written without it, so senders are not
            // held up by the socket. It is taken only when the previous batch is finished, since
            // new bytes must not land inside a half-sent frame.
            if (woff == wbuf.size()) {
                wbuf.clear();
                woff = 0;
                wbuf.swap(outgoing);
                outgoingTaken.notify_all();
            }
            closing = closeQueued;
        }
        // Set once, on the first pass that sees the close, so later traffic cannot extend the 2 s.
        if (closing && !closeDeadline) closeDeadline = Clock::now() + kCloseTimeout;

        while (woff < wbuf.size()) {
            IoResult r = transport.write(wbuf.data() + woff, wbuf.size() - woff);
            if (r.status == IoResult::Done) {
                woff += r.size;
            } else if (r.status == IoResult::WouldBlock) {
                break;
            } else {
                return failure.empty() ? "WebSocket send failed: " + transport.lastError() : failure;
            }
        }
        bool flushed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            flushed = woff == wbuf.size() && outgoing.empty();
        }
        // When we began the close without a failure, the loop stays to wait for the server's close
        // frame. In the other cases it may leave as soon as ours has been handed over.
        if (closing && flushed && (closeReceived || !failure.empty())) return failure;
        if (closeDeadline && Clock::now() >= *closeDeadline) {
            logAt(LogLevel::Debug, "WebSocket close handshake timed out");
            return failure;
        }

        short events = POLLIN;
        if (woff < wbuf.size() || transport.wantsWritable()) events |= POLLOUT;
        pollfd fds[2] = {{transport.fd(), events, 0}, {wakeFd, POLLIN, 0}};
        int timeout = -1;
        // Reading stopped with input left over, possibly inside the TLS layer where poll cannot
        // see it, so this pass must not sleep.
        if (moreToRead) {
            timeout = 0;
        } else if (closeDeadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*closeDeadline - Clock::now());
            // Rounded up by a millisecond so as not to wake just before the deadline, and kept at
            // 0 or more because a negative timeout would wait for ever.
            timeout = static_cast<int>(std::max<long long>(left.count() + 1, 0));
        }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            return std::string("poll: ") + std::strerror(errno);
        if (fds[1].revents) drainWake();
    }
}

// Hands one complete message to the user. On text that is not UTF-8 it sets closeCode and error
// instead, and the caller fails the connection.
void WebSocket::Impl::deliver(Opcode opcode, std::vector<std::uint8_t>& message, std::uint16_t& closeCode,
                              std::string& error) {
    if (opcode == Text) {
        // Checked on the joined message rather than on each fragment, because a character may be
        // split between two frames.
        if (!isValidUtf8(message.data(), message.size())) {
            closeCode = 1007;
            error = "WebSocket text message is not UTF-8";
            return;
        }
        std::string text(message.begin(), message.end());
        guarded("message", [&] { messageCallback(std::move(text)); });
    } else {
        binary data(message.size());
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!message.empty()) std::memcpy(data.data(), message.data(), message.size());
        guarded("message", [&] { messageCallback(std::move(data)); });
    }
    message.clear();
}

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) {}

WebSocket::WebSocket(WebSocketConfiguration config) : m_impl(std::make_shared<Impl>(std::move(config))) {}

// Asks the connection to stop and waits for its thread, which can take as long as the close
// handshake or a callback still running.
WebSocket::~WebSocket() {
    close();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // The thread is moved out so that the join happens without the mutex, which run() needs in
        // order to finish.
        thread.swap(m_impl->thread);
    }
    if (!thread.joinable()) return;
    // The thread owns its share of the state, so from inside a callback it can finish alone.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

void WebSocket::open(const std::string& url) {
    // Parsed before anything is changed, so an exception from here leaves the object unopened.
    WebSocketTarget target = parseWebSocketUrl(url);
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (m_impl->opened) throw std::logic_error("WebSocket already opened");
    m_impl->opened = true;
    // Set before the thread starts, so a close() right after open() finds Connecting and its
    // request is not lost.
    m_impl->state = State::Connecting;
    std::shared_ptr<Impl> impl = m_impl;
    m_impl->thread = std::thread([impl, target = std::move(target)]() mutable { impl->run(std::move(target)); });
}

// Only asks for the end and returns at once; the closed callback tells when it is done. While
// connecting, the wake makes the current wait throw Interrupted. Calls when already closing or
// closed do nothing.
void WebSocket::close() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const State state = m_impl->state;
    if (state == State::Connecting) m_impl->stopRequested = true;
    else if (state == State::Open) m_impl->queueCloseLocked(1000);
    else return;
    m_impl->wake();
}

// True means the message was queued, not that it reached the server.
bool WebSocket::send(message_variant data) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    const std::size_t size = std::visit([](const auto& m) { return m.size(); }, data);
    // A burst waits a little for the loop to take the queue; a link that does not
    // drain in that time loses the message.
    m_impl->outgoingTaken.wait_for(lock, kOutgoingWait, [&] {
        // With 1000000 bytes queued, a message of 60000 would pass the limit of 1048576 and waits.
        // An empty queue takes a message of any size, since one larger than the limit could
        // otherwise never be sent.
        return m_impl->outgoing.empty() || m_impl->outgoing.size() + size <= kMaxOutgoing ||
               m_impl->state != State::Open;
    });
    // Looked at after the wait, because the mutex was released during it and the connection may
    // have ended meanwhile.
    if (m_impl->state != State::Open || m_impl->closeQueued) {
        logAt(LogLevel::Warning, "WebSocket is not open, message dropped");
        return false;
    }
    if (!m_impl->outgoing.empty() && m_impl->outgoing.size() + size > kMaxOutgoing) {
        logAt(LogLevel::Warning, "WebSocket send queue full, message dropped");
        return false;
    }
    if (auto* text = std::get_if<std::string>(&data))
        appendFrame(m_impl->outgoing, Text, reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    else {
        const binary& bytes = std::get<binary>(data);
        appendFrame(m_impl->outgoing, Binary, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    m_impl->wake();
    return true;
}

// Copies the bytes, so the caller's buffer is free again when this returns.
bool WebSocket::send(const byte* data, std::size_t size) { return send(binary(data, data + size)); }

WebSocket::State WebSocket::readyState() const { return m_impl->state; }
bool WebSocket::isOpen() const { return m_impl->state == State::Open; }
bool WebSocket::isClosed() const { return m_impl->state == State::Closed; }
std::size_t WebSocket::maxMessageSize() const { return m_impl->maxMessageSize(); }

// Callbacks are dropped when the connection ends, and the object cannot be opened again, so they
// should be set before open() if no event is to be missed.
void WebSocket::onOpen(std::function<void()> callback) { m_impl->openCallback = std::move(callback); }
void WebSocket::onClosed(std::function<void()> callback) { m_impl->closedCallback = std::move(callback); }
void WebSocket::onError(std::function<void(std::string)> callback) { m_impl->errorCallback = std::move(callback); }
void WebSocket::onMessage(std::function<void(message_variant)> callback) {
    m_impl->messageCallback = std::move(callback);
}
void WebSocket::onMessage(std::function<void(binary)> binaryCallback, std::function<void(std::string)> stringCallback) {
    // Both handlers share the single message callback, so this replaces one set earlier. A message
    // whose kind has no handler is ignored.
    onMessage([binaryCallback = std::move(binaryCallback), stringCallback = std::move(stringCallback)](message_variant data) {
        if (auto* text = std::get_if<std::string>(&data)) {
            if (stringCallback) stringCallback(std::move(*text));
        } else if (binaryCallback) {
            binaryCallback(std::move(std::get<binary>(data)));
        }
    });
}

}  // namespace rtc
