// The watch of the LTE uplink: probe, reset the link and the modem when public
// addresses are lost, renew the DHCP lease when only names fail.
#pragma once

#include <csignal>
#include <string>
#include <vector>

// What the keeper needs from the system; the library's functions in the program,
// recording stand-ins in tests.
struct NetworkOps {
    virtual ~NetworkOps() = default;
    virtual int isConnected(const std::vector<std::string>& hosts, const std::string& iface) = 0;
    virtual int acquireDhcpLease(const std::string& iface) = 0;
    virtual int setLinkState(const std::string& iface, int up) = 0;
    virtual int setRawIp(const std::string& iface) = 0;
    // The modem's SIM and autoconnect steps of a reset, on the QMI device.
    virtual void resetModem(const std::string& device) = 0;
};

class ConnectionKeeper {
public:
    ConnectionKeeper(NetworkOps& ops, std::string interface, std::string device,
                     std::vector<std::string> addresses, std::vector<std::string> names,
                     int modemType);

    // One probe pass: reset or renewal as needed, then a flush of the log.
    void pass();
    // Passes every 5 s until the flag is set.
    void watch(const volatile std::sig_atomic_t& stop);

private:
    void resetLink();

    NetworkOps& m_ops;
    std::string m_interface;
    std::string m_device;
    std::vector<std::string> m_addresses;
    std::vector<std::string> m_names;
    int m_modemType;
};

// The library's network functions and QMIDeviceCtl.
struct SystemNetworkOps : NetworkOps {
    int isConnected(const std::vector<std::string>& hosts, const std::string& iface) override;
    int acquireDhcpLease(const std::string& iface) override;
    int setLinkState(const std::string& iface, int up) override;
    int setRawIp(const std::string& iface) override;
    void resetModem(const std::string& device) override;
};
