#include "vantor/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "logger.h"
#include "vantor/shell.h"

namespace vantor {

namespace {

constexpr int kProbeTimeoutMs = 2000;
constexpr uint16_t kProbePorts[] = {443, 53};
// udhcpc -n gives up after its few discovers; one that hangs is killed after this.
constexpr std::chrono::seconds kDhcpTimeLimit{30};

// An interface name that is safe as one path component and fits the kernel's limit.
bool validInterfaceName(const std::string& name) {
    // IFNAMSIZ includes the terminating null, hence the strict comparison.
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string::npos;
}

// True when a TCP connection to any of the addresses through the interface is
// answered, by an accept or by a refusal: either way the host was reached. All are
// tried side by side, so a dead link costs one probe time, not one per address.
bool anyAnswers(const std::vector<sockaddr_storage>& addrs, const std::string& interface) {
    std::vector<pollfd> pending;
    bool reached = false;
    for (const auto& addr : addrs) {
        int sock = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sock < 0) continue;
        if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                       static_cast<socklen_t>(interface.size())) != 0) {
            Logger::log(level::warn, "Cannot bind probe to %s: %s", interface.c_str(),
                        std::strerror(errno));
            ::close(sock);
            continue;
        }
        socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), len);
        if (rc == 0 || errno == ECONNREFUSED) reached = true;
        if (rc != 0 && errno == EINPROGRESS)
            pending.push_back(pollfd{sock, POLLOUT, 0});
        else
            ::close(sock);
        if (reached) break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
    while (!reached && !pending.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int n = ::poll(pending.data(), pending.size(), static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->revents == 0) {
                ++it;
                continue;
            }
            int err = 0;
            socklen_t errLen = sizeof err;
            getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
            if (err == 0 || err == ECONNREFUSED) reached = true;
            ::close(it->fd);
            it = pending.erase(it);
        }
    }
    for (const auto& p : pending) ::close(p.fd);
    return reached;
}

// Looks for an executable without running it. Empty PATH entries are skipped, so the current
// directory is not searched through them.
bool findInPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        // After the last entry this passes dirs.size() and ends the loop: "/sbin:/bin" has 10
        // characters and gives the starts 0, 6 and 11.
        start = end + 1;
    }
    return false;
}

// strncpy writes no terminator when the text fills the space, so the last byte is set by hand;
// longer text is cut to 15 characters.
void copyField(char (&field)[16], const char* text) {
    std::strncpy(field, text, sizeof field - 1);
    field[sizeof field - 1] = '\0';
}

}  // namespace

int is_connected(const std::vector<std::string>& hosts, const std::string& interface) {
    if (!validInterfaceName(interface) || if_nametoindex(interface.c_str()) == 0) return 0;
    std::vector<sockaddr_storage> addrs;
    for (const auto& host : hosts) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) continue;
        for (addrinfo* ai = result; ai; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
            for (uint16_t port : kProbePorts) {
                sockaddr_storage addr{};
                std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
                if (addr.ss_family == AF_INET)
                    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
                else
                    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
                addrs.push_back(addr);
            }
        }
        freeaddrinfo(result);
    }
    return anyAnswers(addrs, interface) ? 1 : 0;
}

int set_link_state(const std::string& interface, int up) {
    if (!validInterfaceName(interface)) return -1;
    // The socket is only a handle for the interface ioctls and carries no traffic.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    ifreq req{};
    std::strncpy(req.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    // SIOCSIFFLAGS sets the whole flag word, so the current flags are read first and only IFF_UP
    // is changed.
    int rc = ioctl(sock, SIOCGIFFLAGS, &req);
    if (rc == 0) {
        if (up)
            req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        else
            req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
        rc = ioctl(sock, SIOCSIFFLAGS, &req);
    }
    if (rc != 0)
        Logger::log(level::error, "Cannot set %s %s: %s", interface.c_str(), up ? "up" : "down",
                    std::strerror(errno));
    ::close(sock);
    return rc == 0 ? 0 : -1;
}

int set_raw_ip(const std::string& interface) {
    if (!validInterfaceName(interface)) return -1;
    // This entry comes from the kernel's qmi_wwan driver, which refuses the change while the
    // interface is up. The link therefore has to be taken down first, for example with
    // set_link_state(interface, 0).
    const std::string path = "/sys/class/net/" + interface + "/qmi/raw_ip";
    std::ofstream out(path);
    if (out) out << "Y";
    // The byte is buffered until the close, so a refusal by the kernel shows in the stream state
    // only afterwards.
    out.close();
    if (!out) {
        Logger::log(level::error, "Cannot write %s", path.c_str());
        return -1;
    }
    return 0;
}

int acquire_dhcp_lease(const std::string& interface) {
    std::vector<std::string> words;
    if (findInPath("udhcpc"))
        words = {"udhcpc", "-i", interface, "-n", "-q"};
    else if (findInPath("dhclient"))
        words = {"dhclient", "-1", interface};
    else {
        Logger::log(level::error, "No DHCP client (udhcpc or dhclient) found");
        return -1;
    }
    std::string line;
    if (!build_command(line, words)) return -1;
    return execute_command(line, kDhcpTimeLimit);
}

int get_network_interfaces(interface_info* records, int count) {
    if (!records || count < 0) return -1;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        Logger::log(level::error, "getifaddrs: %s", std::strerror(errno));
        return -1;
    }
    // Interfaces in the kernel's order; each with its IPv4 addresses, or once with
    // none when it has no IPv4 address.
    std::vector<std::string> names;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_name && std::find(names.begin(), names.end(), ifa->ifa_name) == names.end())
            names.emplace_back(ifa->ifa_name);
    int filled = 0;
    for (const auto& name : names) {
        bool any = false;
        // Gathered over all entries of the name, since an interface without IPv4 still needs its
        // up state from its other entries.
        unsigned flags = 0;
        for (ifaddrs* ifa = list; ifa && filled < count; ifa = ifa->ifa_next) {
            if (!ifa->ifa_name || name != ifa->ifa_name) continue;
            flags |= ifa->ifa_flags;
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
            // One record per IPv4 address: an interface with two addresses fills two records of
            // the same name. Once count is reached, further addresses are dropped without an
            // error.
            interface_info& r = records[filled++];
            std::memset(&r, 0, sizeof r);
            copyField(r.name, name.c_str());
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, r.ip,
                      sizeof r.ip);
            if (ifa->ifa_netmask)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr,
                          r.netmask, sizeof r.netmask);
            r.up = (ifa->ifa_flags & IFF_UP) ? 1 : 0;
            any = true;
        }
        if (!any && filled < count) {
            interface_info& r = records[filled++];
            std::memset(&r, 0, sizeof r);
            copyField(r.name, name.c_str());
            r.up = (flags & IFF_UP) ? 1 : 0;
        }
    }
    freeifaddrs(list);
    return filled;
}

int netmask_to_cidr(const char* netmask) {
    in_addr addr{};
    if (!netmask || inet_pton(AF_INET, netmask, &addr) != 1) return -1;
    uint32_t mask = ntohl(addr.s_addr);
    uint32_t hostBits = ~mask;
    if ((hostBits & (hostBits + 1)) != 0) return -1;  // ones must be contiguous from the top
    return __builtin_popcount(mask);
}

}  // namespace vantor
