// How a peer connection reaches its peer: ICE servers, transport policy, ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // Accepts "stun:host[:port]", "turn:[user:password@]host[:port][?transport=udp|tcp]"
    // and "turns:..." (TLS); throws std::invalid_argument on anything else.
    explicit IceServer(const std::string& url);
    IceServer(std::string hostname, uint16_t port);
    IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
              RelayType relayType = RelayType::TurnUdp);

    std::string hostname;
    uint16_t port = 3478;
    Type type = Type::Stun;
    std::string username;
    std::string password;
    RelayType relayType = RelayType::TurnUdp;
};

enum class TransportPolicy { All = 0, Relay = 1 };

struct Configuration {
    std::vector<IceServer> iceServers;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    bool enableIceTcp = false;
    bool disableAutoNegotiation = false;
    uint16_t portRangeBegin = 1024;
    uint16_t portRangeEnd = 65535;
    std::optional<std::string> bindAddress;
    std::optional<size_t> mtu;
    std::optional<size_t> maxMessageSize;
};

}  // namespace rtc
