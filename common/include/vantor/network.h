// Network helpers for the WAN interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantor {

struct interface_info {
    char name[16];
    char ip[16];
    char netmask[16];
    int32_t up;
};

// Non-zero when any of the hosts (addresses or names) answers a TCP connection on
// port 443 or 53 through the interface, 0 otherwise.
int is_connected(const std::vector<std::string>& hosts, const std::string& interface);
// 0 down, 1 up; below 0 on failure.
int set_link_state(const std::string& interface, int up);
// Puts a QMI interface into raw-IP mode; below 0 on failure.
int set_raw_ip(const std::string& interface);
// Renews the DHCP lease with udhcpc (or dhclient); its exit status.
int acquire_dhcp_lease(const std::string& interface);
// Fills at most `count` records with the IPv4 interfaces; the number filled, or
// below 0 on failure.
int get_network_interfaces(interface_info* records, int count);
// Prefix length of a dotted netmask, -1 when it is not one.
int netmask_to_cidr(const char* netmask);

}  // namespace vantor
