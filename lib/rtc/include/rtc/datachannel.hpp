// A data channel (RFC 8831) over the peer connection's SCTP association.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rtc/common.hpp"

namespace rtc {

namespace impl {
// A forward declaration is enough, since this header only names the class in a weak_ptr and a
// friend declaration.
class PeerConnectionCore;
}

struct Reliability {
    bool unordered = false;
    // At most one of the two limits applies; neither means fully reliable.
    std::optional<std::chrono::milliseconds> maxPacketLifeTime;
    // Zero differs from unset: it asks for no retransmission, whereas an unset value sets no
    // limit.
    std::optional<unsigned int> maxRetransmits;
};

struct DataChannelInit {
    Reliability reliability;
    bool negotiated = false;
    std::optional<uint16_t> id;
    std::string protocol;
};

// Must be owned by a shared_ptr before shared_from_this is used on it.
class DataChannel : public std::enable_shared_from_this<DataChannel> {
public:
    DataChannel(std::weak_ptr<impl::PeerConnectionCore> core, std::string label, DataChannelInit init);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const { return m_label; }
    std::string protocol() const { return m_init.protocol; }
    Reliability reliability() const { return m_init.reliability; }
    std::optional<uint16_t> stream() const;
    std::optional<uint16_t> id() const { return stream(); }

    // Sends one message; throws std::runtime_error when the channel is not open or
    // the message is larger than the peer takes.
    bool send(message_variant data);
    bool send(const byte* data, size_t size);
    // Both flags start false, so a channel that is not open is not necessarily closed.
    bool isOpen() const { return m_open; }
    bool isClosed() const { return m_closed; }
    size_t maxMessageSize() const;
    void close();

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string)> callback);
    void onMessage(std::function<void(message_variant data)> callback);
    void onMessage(std::function<void(binary data)> binaryCallback,
                   std::function<void(std::string data)> stringCallback);

private:
    // Lets the core reach the private functions below, which are kept out of the public interface.
    friend class impl::PeerConnectionCore;
    void setStream(uint16_t stream);
    void triggerOpen();
    void triggerClosed();
    void triggerMessage(message_variant data);

    // Weak, so a channel does not keep the core alive; it has to be locked before use and may be
    // gone.
    std::weak_ptr<impl::PeerConnectionCore> m_core;
    const std::string m_label;
    // Fixed at construction, so the getters read it without a lock; a stream number set later
    // belongs in m_stream.
    const DataChannelInit m_init;
    // An int, so that -1 can mean no stream yet while 0 to 65535 all stay usable.
    std::atomic<int> m_stream{-1};
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_closed{false};
    // These slots may be replaced on one thread while another is calling them.
    synchronized_callback<> m_openCallback;
    synchronized_callback<> m_closedCallback;
    synchronized_callback<std::string> m_errorCallback;
    synchronized_callback<message_variant> m_messageCallback;
};

}  // namespace rtc
