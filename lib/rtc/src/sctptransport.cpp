/*
 * Runs one SCTP association over a packet callback, using usrsctp with AF_CONN addresses, where
 * the transport's own pointer serves as the address. Packets from below enter through input, and
 * usrsctp hands its outgoing ones to onOutput and received messages and events to onReceive. Both
 * static callbacks find the transport through the registry and bracket their work with enter and
 * leave, which lets stop wait for them. m_mutex guards the socket and the stopped flag,
 * m_callMutex the count of running callbacks. The order is create, start, then traffic, then stop,
 * which is final.
 */
#include "sctptransport.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <stdexcept>

#include "rtc/common.hpp"

namespace rtc::impl {

namespace {

// usrsctp knows a transport only by its address pointer; this maps it back while the
// transport lives, so a late timer of usrsctp never reaches a destroyed one.
std::shared_mutex g_registryMutex;
std::map<void*, std::weak_ptr<SctpTransport>> g_registry;

// The returned shared pointer keeps the transport alive for the whole callback. Once the last
// owner has let go, the weak pointer yields null, even while the entry is still in the map.
std::shared_ptr<SctpTransport> lookup(void* address) {
    std::shared_lock<std::shared_mutex> lock(g_registryMutex);
    auto it = g_registry.find(address);
    return it == g_registry.end() ? nullptr : it->second.lock();
}

// Options are best effort: one usrsctp refuses keeps its default.
template <typename T>
void setOption(struct socket* socket, int level, int name, const T& value) {
    usrsctp_setsockopt(socket, level, name, &value, socklen_t(sizeof(value)));
}

}  // namespace

std::shared_ptr<SctpTransport> SctpTransport::create(uint16_t localPort, uint16_t remotePort, size_t maxMessageSize,
                                                     Callbacks callbacks) {
    // usrsctp is global to the process, so this runs once, on the first create. Port 0 means no
    // UDP encapsulation: packets leave through onOutput only. The heartbeat interval is in
    // milliseconds.
    static const bool initialised = [] {
        usrsctp_init(0, &SctpTransport::onOutput, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_init_rtx_max_default(5);
        usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
        return true;
    }();
    (void)initialised;
    std::shared_ptr<SctpTransport> transport(
        new SctpTransport(localPort, remotePort, maxMessageSize, std::move(callbacks)));
    {
        // The entry has to exist before start, since connecting already produces packets and
        // onOutput drops those whose address it can't look up. It is weak, so the registry never
        // keeps a transport alive.
        std::unique_lock<std::shared_mutex> lock(g_registryMutex);
        g_registry[transport.get()] = transport;
    }
    usrsctp_register_address(transport.get());
    return transport;
}

SctpTransport::SctpTransport(uint16_t localPort, uint16_t remotePort, size_t maxMessageSize, Callbacks callbacks)
    : m_localPort(localPort), m_remotePort(remotePort), m_maxMessageSize(maxMessageSize),
      m_callbacks(std::move(callbacks)) {}

SctpTransport::~SctpTransport() { stop(); }

void SctpTransport::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second start does nothing, and neither does one after stop. If a later step throws, the
    // socket stays in m_socket for stop to close.
    if (m_socket || m_stopped) return;
    m_socket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::onReceive, nullptr, 0, this);
    if (!m_socket) throw std::runtime_error("Failed to create the SCTP socket");
    usrsctp_set_non_blocking(m_socket, 1);
    struct linger lingerOption {};
    // Lingering for zero seconds makes the close in stop abort the association at once instead of
    // waiting for unsent data.
    lingerOption.l_onoff = 1;
    lingerOption.l_linger = 0;
    setOption(m_socket, SOL_SOCKET, SO_LINGER, lingerOption);
    // Without this option the association would not accept the outgoing stream reset requests that
    // resetStream makes.
    struct sctp_assoc_value reset {};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    setOption(m_socket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
    int on = 1;
    setOption(m_socket, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
    setOption(m_socket, IPPROTO_SCTP, SCTP_NODELAY, on);
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
        struct sctp_event event {};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_on = 1;
        event.se_type = type;
        setOption(m_socket, IPPROTO_SCTP, SCTP_EVENT, event);
    }
    // Asks for 1024 streams each way; the number in use is settled with the peer during the
    // handshake.
    struct sctp_initmsg init {};
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    setOption(m_socket, IPPROTO_SCTP, SCTP_INITMSG, init);
    // Path MTU discovery is turned off and the path MTU is fixed at 1200 bytes.
    struct sctp_paddrparams params {};
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = 1200;
    setOption(m_socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);

    struct sockaddr_conn local {};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(m_localPort);
    // This pointer comes back as the address in onOutput and is the one input passes in, so it
    // must equal the registered one. The remote address is a copy that differs only in its port.
    local.sconn_addr = this;
    if (usrsctp_bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0)
        throw std::runtime_error(std::string("Failed to bind the SCTP socket: ") + std::strerror(errno));
    struct sockaddr_conn remote = local;
    remote.sconn_port = htons(m_remotePort);
    // The socket is non-blocking, so EINPROGRESS is the normal result here; success is reported
    // later through the connected callback.
    if (usrsctp_connect(m_socket, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) < 0 && errno != EINPROGRESS)
        throw std::runtime_error(std::string("Failed to connect the SCTP socket: ") + std::strerror(errno));
}

// Must not be called from inside one of the callbacks: m_calling would still count that callback
// and the wait at the end would never finish. Further calls return at once, without waiting for
// the first to complete.
void SctpTransport::stop() {
    struct socket* sock = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return;
        m_stopped = true;
        sock = m_socket;
        m_socket = nullptr;
    }
    if (sock) {
        usrsctp_shutdown(sock, SHUT_RDWR);
        usrsctp_close(sock);
    }
    {
        // Erased only after the close, so that packets usrsctp emits while closing can still find
        // the transport. From the destructor they can't, because the weak pointer has already
        // expired.
        std::unique_lock<std::shared_mutex> lock(g_registryMutex);
        g_registry.erase(this);
    }
    usrsctp_deregister_address(this);
    // A timer thread of usrsctp may be in a callback into the owner, which is about to
    // go. Closing above ran its own callbacks on this thread, so none of them is waited.
    std::unique_lock<std::mutex> lock(m_callMutex);
    m_silenced = true;
    m_callIdle.wait(lock, [this] { return m_calling == 0; });
}

// Uses its own mutex because start holds m_mutex while usrsctp_connect may call onOutput on the
// same thread. Every true result needs one leave.
bool SctpTransport::enter() {
    std::lock_guard<std::mutex> lock(m_callMutex);
    if (m_silenced) return false;
    ++m_calling;
    return true;
}

void SctpTransport::leave() {
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        --m_calling;
    }
    // A waiting stop may return as soon as the lock is released. Callers still hold their shared
    // pointer here, so the condition variable outlives this call.
    m_callIdle.notify_all();
}

void SctpTransport::input(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return;
    }
    // Called without m_mutex, because usrsctp may run the callbacks on this thread before
    // returning, and a callback that calls send would lock the same mutex again.
    usrsctp_conninput(this, data, size, 0);
}

bool SctpTransport::send(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size,
                         const Reliability& reliability) {
    struct sctp_sendv_spa spa {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (reliability.unordered ? SCTP_UNORDERED : 0);
    // Only one partial reliability policy fits a message: if both limits are set, the retransmit
    // count wins and the lifetime is ignored. With neither, delivery is fully reliable.
    if (reliability.maxRetransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *reliability.maxRetransmits;
    } else if (reliability.maxPacketLifeTimeMs) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = *reliability.maxPacketLifeTimeMs;
    }
    // An empty message is carried as one zero byte under an "empty" PPID.
    static const uint8_t zero = 0;
    if (size == 0) {
        data = &zero;
        size = 1;
    }
    struct socket* sock;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sock = m_socket;
        if (!sock || m_stopped) return false;
    }
    // The socket doesn't block, so a full send buffer also ends up as false, and the caller has to
    // keep the message if it wants to try again.
    return usrsctp_sendv(sock, data, size, nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0) >= 0;
}

void SctpTransport::resetStream(uint16_t stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_socket) return;
    // The structure ends in a variable-length list of stream ids, so room for exactly one id is
    // added.
    size_t length = sizeof(struct sctp_reset_streams) + sizeof(uint16_t);
    std::vector<uint8_t> buffer(length);
    auto* reset = reinterpret_cast<struct sctp_reset_streams*>(buffer.data());
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    reset->srs_number_streams = 1;
    reset->srs_stream_list[0] = stream;
    usrsctp_setsockopt(m_socket, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset, socklen_t(length));
}

int SctpTransport::onOutput(void* address, void* data, size_t size, uint8_t, uint8_t) {
    auto transport = lookup(address);
    if (!transport || !transport->m_callbacks.send || !transport->enter()) return -1;
    bool sent = transport->m_callbacks.send(static_cast<const uint8_t*>(data), size);
    transport->leave();
    return sent ? 0 : -1;
}

int SctpTransport::onReceive(struct socket*, union sctp_sockstore, void* data, size_t size,
                             struct sctp_rcvinfo info, int flags, void* self) {
    auto transport = lookup(self);
    // A silenced transport is treated like a missing one: nothing is delivered, but the data below
    // is still freed.
    if (transport && !transport->enter()) transport = nullptr;
    // Declared after the shared pointer and so destroyed before it: leave runs while the transport
    // is still alive. If this was the last reference, the destructor's stop then no longer counts
    // this callback.
    struct Leave {
        SctpTransport* transport;
        ~Leave() {
            if (transport) transport->leave();
        }
    } leave{transport.get()};
    if (!data) {
        // The association ended (no data and no flags).
        if (transport && transport->m_callbacks.closed) transport->m_callbacks.closed();
        return 1;
    }
    if (transport) {
        auto* bytes = static_cast<const uint8_t*>(data);
        if (flags & MSG_NOTIFICATION) {
            transport->handleNotification(bytes, size);
        } else {
            // usrsctp may hand over a message in several pieces, with MSG_EOR on the last. With a
            // limit of 1000, a total of 1001 bytes passes and 1002 is dropped.
            transport->m_partial.insert(transport->m_partial.end(), bytes, bytes + size);
            const size_t size = transport->m_partial.size(), limit = transport->m_maxMessageSize;
            if (size > limit && size - limit > 1) {  // limit + 1 would wrap at no limit
                log(LogLevel::Warning, "Dropping an SCTP message above the size limit");
                transport->m_partial.clear();
            } else if (flags & MSG_EOR) {
                std::vector<uint8_t> message;
                message.swap(transport->m_partial);
                if (transport->m_callbacks.message)
                    transport->m_callbacks.message(info.rcv_sid, ntohl(info.rcv_ppid), std::move(message));
            }
        }
    }
    // The callback owns the buffer usrsctp passes in, so it is freed here whether or not a
    // transport was found.
    free(data);
    return 1;
}

void SctpTransport::handleNotification(const uint8_t* data, size_t size) {
    if (size < sizeof(sctp_notification::sn_header)) return;
    const auto* notification = reinterpret_cast<const union sctp_notification*>(data);
    switch (notification->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
        uint16_t state = notification->sn_assoc_change.sac_state;
        if (state == SCTP_COMM_UP) {
            if (m_callbacks.connected) m_callbacks.connected();
        } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
            // Nothing here limits closed to a single call: this path and the null data case in
            // onReceive can both report the end.
            if (m_callbacks.closed) m_callbacks.closed();
        }
        break;
    }
    case SCTP_STREAM_RESET_EVENT: {
        const auto& event = notification->sn_strreset_event;
        size_t count = (event.strreset_length - sizeof(event)) / sizeof(uint16_t);
        // Only resets of the peer's sending side are passed on; the outcome of our own resetStream
        // is not reported.
        if (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
            for (size_t i = 0; i < count; ++i)
                if (m_callbacks.streamReset) m_callbacks.streamReset(event.strreset_stream_list[i]);
        break;
    }
    default: break;
    }
}

}  // namespace rtc::impl
