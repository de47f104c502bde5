// The connected viewers by signalling id. Every operation holds the registry's mutex;
// only the "Main" queue changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Client.h"

class ClientRegistry {
public:
    void add(const std::string& id, std::shared_ptr<Client> client);
    void remove(const std::string& id);
    // Removes the id's entry only while it still holds this client: a replaced
    // viewer's late end never removes its successor.
    void remove(const std::string& id, uint64_t serial);
    bool setRemoteDescription(const std::string& id, const rtc::Description& description);
    // The function must not call back into the registry.
    void forEach(const std::function<void(const std::string&, std::shared_ptr<Client>)>& f) const;
    uint32_t size() const;
    bool empty() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<Client>> m_clients;
};
