/*
 * Probes the uplink and repairs it in two degrees. When the address probe returns 0, the link is
 * cycled, the modem reset and the DHCP lease renewed; when only the name probe returns 0, the
 * lease alone is renewed. watch() repeats pass(), and pass() calls resetLink() for the heavier
 * repair. System work goes through the NetworkOps reference, which the keeper does not own, so
 * that object must outlive it. A failing step throws, pass() logs the error, and the next pass
 * starts again from the probes.
 */
#include "ConnectionKeeper.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "logger.h"
#include "vantor/common.h"
#include "vantor/sleep.h"

using vantor::level;
using vantor::Logger;

namespace {
constexpr int kNoModemSteps = 254;
}

ConnectionKeeper::ConnectionKeeper(NetworkOps& ops, std::string interface, std::string device,
                                   std::vector<std::string> addresses,
                                   std::vector<std::string> names, int modemType)
    : m_ops(ops),
      m_interface(std::move(interface)),
      m_device(std::move(device)),
      m_addresses(std::move(addresses)),
      m_names(std::move(names)),
      m_modemType(modemType) {}

// Stops at the first step that throws, so the modem is touched only after the link is back up.
void ConnectionKeeper::resetLink() {
    if (m_ops.setLinkState(m_interface, 0) < 0)
        throw std::runtime_error("Failed to bring down interface");
    if (m_ops.setRawIp(m_interface) < 0) {
        // The link was taken down above; left down, no later pass could reach anything
        // through it until a reset got past this step.
        m_ops.setLinkState(m_interface, 1);
        throw std::runtime_error("Failed to set raw_ip");
    }
    if (m_ops.setLinkState(m_interface, 1) < 0)
        throw std::runtime_error("Failed to bring up interface");
    m_ops.resetModem(m_device);
}

void ConnectionKeeper::pass() {
    if (m_ops.isConnected(m_addresses, m_interface) == 0) {
        Logger::log(level::warn, "Connection lost, reconnecting...");
        try {
            // Modem type 254 skips the link cycle as well as the modem steps; only the lease is
            // renewed.
            if (m_modemType != kNoModemSteps) resetLink();
            m_ops.acquireDhcpLease(m_interface);
        } catch (const std::exception& e) {
            // The message goes in as an argument, not as the format, so a percent sign in it stays
            // literal.
            Logger::log(level::critical, "%s", e.what());
            Logger::log(level::error, "Skipped dhcp resolve. Not connected...");
        }
    } else if (m_ops.isConnected(m_names, m_interface) == 0) {
        // Reached only when the addresses answered, so the link is left up.
        try {
            m_ops.acquireDhcpLease(m_interface);
        } catch (const std::exception& e) {
            Logger::log(level::critical, "%s", e.what());
        }
    }
    Logger::flush();
}

void ConnectionKeeper::watch(const volatile std::sig_atomic_t& stop) {
    while (!stop) {
        pass();
        vantor::sleepFor(std::chrono::seconds(5));
    }
}

int SystemNetworkOps::isConnected(const std::vector<std::string>& hosts,
                                  const std::string& iface) {
    return vantor::is_connected(hosts, iface);
}
int SystemNetworkOps::acquireDhcpLease(const std::string& iface) {
    return vantor::acquire_dhcp_lease(iface);
}
int SystemNetworkOps::setLinkState(const std::string& iface, int up) {
    return vantor::set_link_state(iface, up);
}
int SystemNetworkOps::setRawIp(const std::string& iface) { return vantor::set_raw_ip(iface); }

void SystemNetworkOps::resetModem(const std::string& device) {
    // Destroyed on every way out, also when a step throws.
    auto modem = std::make_unique<vantor::QMIDeviceCtl>(device);
    std::vector<vantor::CardStatus> cards = modem->getCardStatus();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Skipped cards still count in the numbering: slots start at 1, so the card at index 1 is
        // slot 2 whatever the state of index 0.
        if (cards[i].cardState != 2) continue;
        uint8_t slot = static_cast<uint8_t>(i + 1);
        if (modem->uimPowerOffSim(slot)) {
            vantor::sleepFor(std::chrono::seconds(1));
            // The reset goes on for the other slots and the autoconnection; the line
            // says which card was left powered off.
            if (!modem->uimPowerOnSim(slot))
                Logger::log(level::error, "Failed to power on SIM in slot %u", unsigned{slot});
        }
    }
    // A throw here or below reaches pass(), which then leaves out the lease renewal.
    if (!modem->stopAutoconnect()) throw vantor::modem_error("Failed to modem stop autoconnection");
    if (!modem->startAutoconnect())
        throw vantor::modem_error("Failed to modem start autoconnection");
}
