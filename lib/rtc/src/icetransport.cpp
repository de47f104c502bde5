/*
 * Drives a libnice agent from a GLib main loop on a private thread. The constructor sets up the
 * context, loop, agent, stream, servers and handlers and starts the thread last; from then on
 * libnice's events reach the static handlers there, which forward them to the owner's callbacks.
 * The owner calls gather() and hands over the peer's credentials and candidates with setRemote(),
 * while post() and every() put other work on the same thread. Teardown has a fixed order: detach
 * the handlers, join the thread, then release the GLib objects.
 */
#include "icetransport.hpp"

#include <agent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <memory>
#include <stdexcept>

#include "reaper.hpp"
#include "rtc/common.hpp"

namespace rtc::impl {

namespace {

// libnice wants literal addresses for its servers.
std::string resolve(const std::string& host, uint16_t port) {
    // Blocks the caller for the lookup and yields the first IPv4 address as text, or an empty
    // string on failure, which makes addServers() skip the server.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    // The cast holds because the hints admit AF_INET results only.
    auto* sin = reinterpret_cast<sockaddr_in*>(result->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    freeaddrinfo(result);
    return text;
}

// Heap box that carries a std::function through GLib's untyped data pointer; freePosted() deletes
// it whether or not the task ran.
struct PostedTask {
    std::function<void()> task;
};

gboolean runPosted(gpointer data) {
    auto* posted = static_cast<PostedTask*>(data);
    if (posted->task) posted->task();
    return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<PostedTask*>(data); }

struct RepeatedTask {
    std::function<bool()> task;
};

// The timer stays while the task returns true; a false result or an empty task removes the source,
// and freeRepeated() then deletes the box.
gboolean runRepeated(gpointer data) {
    auto* repeated = static_cast<RepeatedTask*>(data);
    return repeated->task && repeated->task() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeRepeated(gpointer data) { delete static_cast<RepeatedTask*>(data); }

}  // namespace

IceTransport::IceTransport(const Configuration& config, Callbacks callbacks)
    : m_callbacks(std::move(callbacks)) {
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_agent = nice_agent_new_full(m_context, NICE_COMPATIBILITY_RFC5245,
                                  NiceAgentOption(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                  NICE_AGENT_OPTION_CONSENT_FRESHNESS |
                                                  NICE_AGENT_OPTION_REGULAR_NOMINATION));
    // A constructor that throws gets no destructor call, so the loop and context are released by
    // hand here; the thread has not been started yet.
    if (!m_agent) {
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        throw std::runtime_error("Failed to create the ICE agent");
    }
    g_object_set(G_OBJECT(m_agent), "controlling-mode", TRUE, "ice-tcp",
                 config.enableIceTcp ? TRUE : FALSE, "force-relay",
                 config.iceTransportPolicy == TransportPolicy::Relay ? TRUE : FALSE, "upnp", FALSE,
                 nullptr);
    // The calls below need this stream id, addServers() included, so the stream is added first.
    m_stream = nice_agent_add_stream(m_agent, 1);
    nice_agent_set_stream_name(m_agent, m_stream, "application");
    nice_agent_set_port_range(m_agent, m_stream, 1, config.portRangeBegin, config.portRangeEnd);
    addServers(config);
    // Both signals carry this as user data, which is what detach() matches to disconnect them.
    g_signal_connect(G_OBJECT(m_agent), "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
    g_signal_connect(G_OBJECT(m_agent), "component-state-changed", G_CALLBACK(onComponentState), this);
    nice_agent_attach_recv(m_agent, m_stream, 1, m_context, onRecv, this);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(m_agent, m_stream, &ufrag, &pwd);
    m_ufrag = ufrag ? ufrag : "";
    m_pwd = pwd ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    // Started last, so no handler can run on a half-built object. The thread captures the loop and
    // not this, because the object may be gone before the thread ends.
    m_thread = std::thread([loop = m_loop] { g_main_loop_run(loop); });
}

void IceTransport::addServers(const Configuration& config) {
    bool stunSet = false;
    for (const auto& server : config.iceServers) {
        std::string address = resolve(server.hostname, server.port);
        if (address.empty()) {
            log(LogLevel::Warning, "ICE server " + server.hostname + " could not be resolved");
            continue;
        }
        if (server.type == IceServer::Type::Stun) {
            // libnice takes one STUN server; the first one that resolves is used.
            if (stunSet) continue;
            g_object_set(G_OBJECT(m_agent), "stun-server", address.c_str(), "stun-server-port",
                         guint(server.port), nullptr);
            stunSet = true;
        } else {
            NiceRelayType type = server.relayType == IceServer::RelayType::TurnTls ? NICE_RELAY_TYPE_TURN_TLS
                                 : server.relayType == IceServer::RelayType::TurnTcp
                                     ? NICE_RELAY_TYPE_TURN_TCP
                                     : NICE_RELAY_TYPE_TURN_UDP;
            // Relays add up: each TURN server that resolves is registered, whereas only one STUN
            // server is set.
            nice_agent_set_relay_info(m_agent, m_stream, 1, address.c_str(), server.port,
                                      server.username.c_str(), server.password.c_str(), type);
        }
    }
}

namespace {

void quitAndJoin(GMainContext* context, GMainLoop* loop, std::thread& thread) {
    // After stop() has joined the thread, the destructor comes through here again and must not
    // join twice.
    if (!thread.joinable()) return;
    // A quit before the loop has started running is lost: ask the loop itself,
    // through its context, so it ends however far its thread has come.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
    // A loop that is already running ends on this call without having to reach the idle source
    // first.
    g_main_loop_quit(loop);
    thread.join();
}

}  // namespace

IceTransport::~IceTransport() {
    detach();
    // Asked before m_thread is moved away below; afterwards its id no longer names the loop
    // thread.
    const bool ownThread = onOwnThread();
    // Captures plain values, not this, so it can run after the object is gone. The thread sits in
    // a shared_ptr because std::thread cannot be copied, which a std::function requires of its
    // target. The join comes before the releases, as the loop still uses the agent and context
    // until then.
    auto teardown = [context = m_context, loop = m_loop, agent = m_agent,
                     thread = std::make_shared<std::thread>(std::move(m_thread))] {
        quitAndJoin(context, loop, *thread);
        g_object_unref(agent);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    };
    // A thread cannot join itself, so on the loop's own thread the teardown is handed over to run
    // elsewhere.
    if (ownThread) reap(teardown);
    else teardown();
}

void IceTransport::stop() {
    detach();
    // libnice hands a callback its pointer without holding anything: the only way to
    // know none still runs is to end the thread that runs them.
    if (!onOwnThread()) quitAndJoin(m_context, m_loop, m_thread);
}

void IceTransport::detach() {
    // Both stop() and the destructor detach; the flag makes the second call do nothing.
    if (m_detached) return;
    m_detached = true;
    nice_agent_attach_recv(m_agent, m_stream, 1, m_context, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(G_OBJECT(m_agent), this);
}

// On the transport's own thread GLib runs the task before this returns; from other threads it is
// queued. Once the loop has ended, a queued task is no longer run, only freed with the context.
void IceTransport::post(std::function<void()> task) {
    g_main_context_invoke_full(m_context, G_PRIORITY_DEFAULT, runPosted, new PostedTask{std::move(task)},
                               freePosted);
}

// The first call comes after one full interval, not at once.
void IceTransport::every(unsigned intervalMs, std::function<bool()> task) {
    GSource* source = g_timeout_source_new(intervalMs);
    g_source_set_callback(source, runRepeated, new RepeatedTask{std::move(task)}, freeRepeated);
    g_source_attach(source, m_context);
    g_source_unref(source);
}

void IceTransport::gather() {
    if (!nice_agent_gather_candidates(m_agent, m_stream))
        throw std::runtime_error("Failed to start ICE candidate gathering");
}

std::vector<std::string> IceTransport::localCandidates() const {
    std::vector<std::string> result;
    GSList* list = nice_agent_get_local_candidates(m_agent, m_stream, 1);
    for (GSList* item = list; item; item = item->next) {
        // The list and its candidates belong to the caller, so each candidate is freed here and
        // the list after the loop.
        auto* candidate = static_cast<NiceCandidate*>(item->data);
        gchar* sdp = nice_agent_generate_local_candidate_sdp(m_agent, candidate);
        if (sdp) {
            std::string line = sdp;
            // For example "a=candidate:1 ..." becomes "candidate:1 ..."; setRemote() puts the
            // prefix back before parsing.
            if (line.rfind("a=", 0) == 0) line.erase(0, 2);
            result.push_back(line);
            g_free(sdp);
        }
        nice_candidate_free(candidate);
    }
    g_slist_free(list);
    return result;
}

void IceTransport::setRemote(const std::string& ufrag, const std::string& pwd,
                             const std::vector<std::string>& candidates, bool ended) {
    if (ufrag.empty() || pwd.empty()) throw std::invalid_argument("Remote description has no ICE credentials");
    if (!nice_agent_set_remote_credentials(m_agent, m_stream, ufrag.c_str(), pwd.c_str()))
        throw std::invalid_argument("Remote ICE credentials were refused");
    GSList* list = nullptr;
    for (const auto& text : candidates) {
        std::string line = "a=" + text;
        NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(m_agent, m_stream, line.c_str());
        if (!candidate) {
            log(LogLevel::Warning, "Ignoring a remote candidate libnice cannot read");
            continue;
        }
        list = g_slist_append(list, candidate);
    }
    if (list) nice_agent_set_remote_candidates(m_agent, m_stream, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    // Tells the agent that no more remote candidates will come, so it can give up instead of
    // waiting for them.
    if (ended) nice_agent_peer_candidate_gathering_done(m_agent, m_stream);
}

bool IceTransport::send(const uint8_t* data, size_t size) {
    return nice_agent_send(m_agent, m_stream, 1, guint(size), reinterpret_cast<const gchar*>(data)) >= 0;
}

void IceTransport::onRecv(NiceAgent*, unsigned, unsigned, unsigned size, char* data, void* self) {
    auto* transport = static_cast<IceTransport*>(self);
    if (transport->m_callbacks.data) transport->m_callbacks.data(reinterpret_cast<const uint8_t*>(data), size);
}

void IceTransport::onGatheringDone(NiceAgent*, unsigned, void* self) {
    auto* transport = static_cast<IceTransport*>(self);
    if (transport->m_callbacks.gatheringDone) transport->m_callbacks.gatheringDone();
}

// CONNECTED and READY both map to Connected, so the owner can be told Connected twice in a row and
// has to tolerate it. Other states, such as gathering, are not reported.
void IceTransport::onComponentState(NiceAgent*, unsigned, unsigned, unsigned state, void* self) {
    auto* transport = static_cast<IceTransport*>(self);
    if (!transport->m_callbacks.state) return;
    switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: transport->m_callbacks.state(State::Connecting); break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: transport->m_callbacks.state(State::Connected); break;
    case NICE_COMPONENT_STATE_FAILED: transport->m_callbacks.state(State::Failed); break;
    default: break;
    }
}

}  // namespace rtc::impl
