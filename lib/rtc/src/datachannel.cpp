/*
 * Acts as a light handle for one data channel of a peer connection. Sending, size limits and
 * closing are passed on to the core, which is held weakly, so each method locks it first and has a
 * result for when it is gone. The trigger methods move the open and closed flags and hand the
 * user's callbacks to the core to run.
 */
#include "rtc/datachannel.hpp"

#include <stdexcept>

#include "peerconnectioncore.hpp"
#include "reaper.hpp"

namespace rtc {

DataChannel::DataChannel(std::weak_ptr<impl::PeerConnectionCore> core, std::string label, DataChannelInit init)
    : m_core(std::move(core)), m_label(std::move(label)), m_init(std::move(init)) {}

DataChannel::~DataChannel() = default;

std::optional<uint16_t> DataChannel::stream() const {
    // A negative value means that no stream number has been assigned yet.
    int stream = m_stream;
    if (stream < 0) return std::nullopt;
    return uint16_t(stream);
}

void DataChannel::setStream(uint16_t stream) { m_stream = stream; }

size_t DataChannel::maxMessageSize() const {
    auto core = m_core.lock();
    // A limit of 0 also stands for a connection that no longer exists.
    return core ? core->remoteMaxMessageSize() : 0;
}

bool DataChannel::send(message_variant data) {
    // Both variant types share this path; the deduced type T only decides whether the message is
    // flagged as binary or as text.
    return std::visit(
        [this](auto& message) {
            using T = std::decay_t<decltype(message)>;
            auto core = m_core.lock();
            if (!core || !isOpen() || isClosed()) throw std::runtime_error("Data channel is not open");
            if (message.size() > core->remoteMaxMessageSize())
                throw std::runtime_error("Message is larger than the peer accepts");
            return core->sendChannelMessage(*this, reinterpret_cast<const byte*>(message.data()), message.size(),
                                            std::is_same_v<T, binary>);
        },
        data);
}

bool DataChannel::send(const byte* data, size_t size) {
    auto core = m_core.lock();
    if (!core || !isOpen() || isClosed()) throw std::runtime_error("Data channel is not open");
    if (size > core->remoteMaxMessageSize()) throw std::runtime_error("Message is larger than the peer accepts");
    return core->sendChannelMessage(*this, data, size, true);
}

void DataChannel::close() {
    if (auto core = m_core.lock()) core->closeChannel(*this);
    else triggerClosed();
}

void DataChannel::onOpen(std::function<void()> callback) { m_openCallback = std::move(callback); }
void DataChannel::onClosed(std::function<void()> callback) { m_closedCallback = std::move(callback); }
void DataChannel::onError(std::function<void(std::string)> callback) { m_errorCallback = std::move(callback); }
void DataChannel::onMessage(std::function<void(message_variant)> callback) { m_messageCallback = std::move(callback); }

void DataChannel::onMessage(std::function<void(binary)> binaryCallback, std::function<void(std::string)> stringCallback) {
    // Wraps both handlers in one variant callback, so this replaces a handler set through the
    // other overload. A message whose handler is empty is dropped.
    onMessage([binaryCallback = std::move(binaryCallback), stringCallback = std::move(stringCallback)](message_variant data) {
        if (auto* bytes = std::get_if<binary>(&data)) {
            if (binaryCallback) binaryCallback(std::move(*bytes));
        } else if (stringCallback) {
            stringCallback(std::move(std::get<std::string>(data)));
        }
    });
}

void DataChannel::triggerOpen() {
    // The exchange lets just the first call emit the event, and a channel that has closed can't
    // open again.
    if (m_closed || m_open.exchange(true)) return;
    if (auto core = m_core.lock())
        core->emit("Data channel open", [self = shared_from_this()] { self->m_openCallback(); });
}

void DataChannel::triggerClosed() {
    // The closed flag is set before the open flag is cleared and is never reset here, so the
    // closed event is emitted at most once. Capturing shared_from_this keeps the channel alive
    // while the core holds the callback, and requires the channel to be owned by a shared_ptr.
    if (m_closed.exchange(true)) return;
    m_open = false;
    if (auto core = m_core.lock())
        core->emit("Data channel closed", [self = shared_from_this()] { self->m_closedCallback(); });
}

void DataChannel::triggerMessage(message_variant data) {
    auto core = m_core.lock();
    if (m_closed || !core) return;
    // Already on the layer's thread, outside every lock.
    core->deliver("Data channel message", [&] { m_messageCallback(std::move(data)); });
}

}  // namespace rtc
