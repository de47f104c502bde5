/*
 * Builds ICE server settings either from separate values or from a single URL. The URL constructor
 * peels the text apart in a fixed order: scheme, query, credentials, then host and port, with each
 * step removing its part from the string the next one reads. Anything it can't interpret throws
 * std::invalid_argument.
 */
#include "rtc/configuration.hpp"

#include <stdexcept>

namespace rtc {

namespace {

// The length and digit checks run first, so std::stoul sees at most 99999 and can't overflow or
// accept a sign or leading space. The range check then rejects 0 and values such as 70000.
uint16_t parsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("Invalid ICE server port");
    unsigned long port = std::stoul(text);
    if (port == 0 || port > 65535) throw std::invalid_argument("Invalid ICE server port");
    return uint16_t(port);
}

}  // namespace

IceServer::IceServer(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("Invalid ICE server URL");
    std::string scheme = url.substr(0, colon);
    std::string rest = url.substr(colon + 1);
    if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
    bool secure = false;
    if (scheme == "stun" || scheme == "stuns") {
        type = Type::Stun;
        secure = scheme == "stuns";
    } else if (scheme == "turn" || scheme == "turns") {
        type = Type::Turn;
        secure = scheme == "turns";
    } else {
        throw std::invalid_argument("Unknown ICE server URL scheme");
    }
    std::string query;
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    // Splitting at the last '@' and then at the first ':' lets the password contain both
    // characters: "user:p@ss@host" gives "user", "p@ss" and "host".
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        rest.erase(0, at + 1);
        auto sep = credentials.find(':');
        username = credentials.substr(0, sep);
        if (sep != std::string::npos) password = credentials.substr(sep + 1);
    }
    port = secure ? 5349 : 3478;
    // An IPv6 address holds colons itself, so brackets mark where it ends: "[::1]:3479" gives the
    // host "::1" and port 3479.
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) throw std::invalid_argument("Invalid ICE server address");
        hostname = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw std::invalid_argument("Invalid ICE server address");
            port = parsePort(rest.substr(close + 2));
        }
    } else if (auto sep = rest.rfind(':'); sep != std::string::npos) {
        hostname = rest.substr(0, sep);
        port = parsePort(rest.substr(sep + 1));
    } else {
        hostname = rest;
    }
    if (hostname.empty()) throw std::invalid_argument("ICE server URL has no host");
    relayType = secure ? RelayType::TurnTls : RelayType::TurnUdp;
    // The transport query matters only for plain turn; turns has already settled on TurnTls above.
    if (type == Type::Turn && !secure) {
        if (query == "transport=tcp") relayType = RelayType::TurnTcp;
        else if (!query.empty() && query != "transport=udp")
            throw std::invalid_argument("Unknown TURN transport");
    }
}

IceServer::IceServer(std::string host, uint16_t serverPort)
    : hostname(std::move(host)), port(serverPort), type(Type::Stun) {}

IceServer::IceServer(std::string host, uint16_t serverPort, std::string user, std::string pass, RelayType relay)
    : hostname(std::move(host)), port(serverPort), type(Type::Turn), username(std::move(user)),
      password(std::move(pass)), relayType(relay) {}

}  // namespace rtc
