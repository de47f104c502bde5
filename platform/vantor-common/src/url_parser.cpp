#include "vantor/url_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vantor {

namespace {

// Takes a letter followed by letters, digits, '+', '-' or '.'. The unsigned char keeps the ctype
// calls defined for bytes above 127.
bool validScheme(const std::string& s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

bool parsePort(const std::string& text, int& port) {
    // Five digits at most keep std::stoi in range: 99999 still converts and is then refused by the
    // range check. Signs and spaces fail the digit test.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

// RFC 3986 reg-name without percent-encoding (nobody here decodes it): unreserved and
// sub-delims characters only. Any other character (a '#', a blank, a '\\') would make
// the host read differently by whoever next takes the address apart.
bool validRegName(const std::string& host) {
    static const std::string kAllowed = "-._~!$&'()*+,;=";
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string::npos;
    });
}

// Between the brackets: an IPv6 address (hex digits, ':' and a dotted IPv4 tail).
bool validIpLiteral(const std::string& inside) {
    return std::all_of(inside.begin(), inside.end(), [](unsigned char c) {
        return std::isxdigit(c) || c == ':' || c == '.';
    });
}

}  // namespace

// Expects lower case, which parse_url provides; 0 means that no default is known.
int URLParser::default_port(const std::string& scheme) {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    if (scheme == "rtsp") return 554;
    return 0;
}

std::optional<URL> URLParser::parse_url(const std::string& text) {
    auto sep = text.find("://");
    if (sep == std::string::npos) return std::nullopt;
    URL url;
    url.scheme = text.substr(0, sep);
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!validScheme(url.scheme)) return std::nullopt;

    // The fragment is nobody's business but the reader's; it never reaches the authority.
    std::string rest = text.substr(sep + 3);
    rest = rest.substr(0, rest.find('#'));
    auto authorityEnd = rest.find_first_of("/?");
    std::string authority = rest.substr(0, authorityEnd);
    if (authorityEnd != std::string::npos) {
        std::string tail = rest.substr(authorityEnd);
        auto q = tail.find('?');
        url.path = tail.substr(0, q);
        if (q != std::string::npos) url.query = tail.substr(q + 1);
    }

    // The user part is not kept; a password may hold '@', so the last one ends it.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos || close == 1) return std::nullopt;
        if (!validIpLiteral(authority.substr(1, close - 1))) return std::nullopt;
        // The brackets stay: the host is written back into URLs as it came.
        url.host = authority.substr(0, close + 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
    }
    if (url.host.empty()) return std::nullopt;
    if (url.host[0] != '[' && !validRegName(url.host)) return std::nullopt;
    if (hasPort) {
        if (!parsePort(portText, url.port)) return std::nullopt;
    } else {
        url.port = default_port(url.scheme);
    }
    return url;
}

void URLParser::print_url(const URL& url) {
    std::printf("URL scheme: %s, host: %s, port: %d, path: %s, query: %s\n", url.scheme.c_str(), url.host.c_str(),
                url.port, url.path.c_str(), url.query.c_str());
    std::fflush(stdout);
}

}  // namespace vantor
