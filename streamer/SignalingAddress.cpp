/*
 * Builds the signalling server's connect address from the configured URL and a token, which is
 * escaped so that no character in it can alter the query.
 */
#include <cstdio>
#include <stdexcept>

#include "Streamer.h"
#include "vantor/url_parser.h"

std::string percentEncode(const std::string& text) {
    std::string out;
    // Encoding works byte by byte: "a b" becomes "a%20b", and a UTF-8 "é" becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminator.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string signalingAddress(const std::string& wsUrl, const std::string& token) {
    std::optional<vantor::URL> url = vantor::URLParser::parse_url(wsUrl);
    if (!url) throw std::invalid_argument("the signalling address in the settings is not a URL");
    // Only scheme, host and port are taken over; a path in the setting is dropped.
    return url->scheme + "://" + url->host + ":" + std::to_string(url->port) +
           "/connect?token=" + percentEncode(token);
}
