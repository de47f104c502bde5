// ICE through libnice: one controlling agent with one component, run by a GLib main
// loop on a thread of its own. Every callback of the transport runs on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/configuration.hpp"

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace rtc::impl {

class IceTransport {
public:
    enum class State { Connecting, Connected, Failed };
    struct Callbacks {
        std::function<void(State)> state;
        std::function<void()> gatheringDone;
        std::function<void(const uint8_t* data, size_t size)> data;
    };

    IceTransport(const Configuration& config, Callbacks callbacks);
    // Safe on any thread, its own included (the loop is then stopped elsewhere).
    ~IceTransport();
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    bool onOwnThread() const { return std::this_thread::get_id() == m_thread.get_id(); }
    // Runs the task on the transport's thread, in posting order.
    void post(std::function<void()> task);
    // Calls the task on the transport's thread every interval until it returns false.
    void every(unsigned intervalMs, std::function<bool()> task);

    void gather();
    std::string localUfrag() const { return m_ufrag; }
    std::string localPwd() const { return m_pwd; }
    // Local candidates as SDP attribute values ("candidate:...").
    std::vector<std::string> localCandidates() const;
    // Throws std::invalid_argument when the credentials are missing.
    void setRemote(const std::string& ufrag, const std::string& pwd,
                   const std::vector<std::string>& candidates, bool ended);
    bool send(const uint8_t* data, size_t size);
    // Stops every callback into the owner; nothing arrives once this returns
    // (when called on the transport's thread: after the running callback).
    void detach();
    // Detaches and, off the transport's thread, ends the thread: a callback that was
    // running has returned. Sending stays possible until destruction.
    void stop();

private:
    static void onRecv(NiceAgent*, unsigned, unsigned, unsigned, char*, void*);
    static void onGatheringDone(NiceAgent*, unsigned, void*);
    static void onComponentState(NiceAgent*, unsigned, unsigned, unsigned, void*);
    void addServers(const Configuration& config);

    Callbacks m_callbacks;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    NiceAgent* m_agent = nullptr;
    unsigned m_stream = 0;
    std::string m_ufrag, m_pwd;
    std::thread m_thread;
    bool m_detached = false;
};

}  // namespace rtc::impl
