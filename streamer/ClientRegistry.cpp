/*
 * Lets the media and telemetry fan-out walk the viewers while the main queue adds and removes
 * them. Clients are handed out as shared pointers, so one picked during a walk survives its
 * removal from the map.
 */
#include "ClientRegistry.h"

void ClientRegistry::add(const std::string& id, std::shared_ptr<Client> client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An existing entry wins over the new one, so the caller removes the id first.
    m_clients.emplace(id, std::move(client));
}

void ClientRegistry::remove(const std::string& id) {
    std::shared_ptr<Client> removed;  // released after the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clients.find(id);
    if (it == m_clients.end()) return;
    // Moved out before the erase, so that if this is the last reference, the peer connection is
    // torn down with the mutex free.
    removed = std::move(it->second);
    m_clients.erase(it);
}

void ClientRegistry::remove(const std::string& id, uint64_t serial) {
    std::shared_ptr<Client> removed;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clients.find(id);
    // If client 5 was replaced by client 6 under the same id, the late close of 5 finds serial 6
    // here and leaves it alone.
    if (it == m_clients.end() || it->second->serial() != serial) return;
    removed = std::move(it->second);
    m_clients.erase(it);
}

bool ClientRegistry::setRemoteDescription(const std::string& id,
                                          const rtc::Description& description) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clients.find(id);
    if (it == m_clients.end()) return false;
    it->second->peerConnection()->setRemoteDescription(description);
    // Reached only if the description was accepted; when the call above throws, the viewer still
    // counts as unanswered.
    it->second->markAnswered();
    return true;
}

void ClientRegistry::forEach(
    const std::function<void(const std::string&, std::shared_ptr<Client>)>& f) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [id, client] : m_clients) f(id, client);
}

uint32_t ClientRegistry::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_clients.size());
}

bool ClientRegistry::empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.empty();
}
