// scheme://[user[:password]@]host[:port][/path][?query]
#pragma once

#include <optional>
#include <string>

namespace vantor {

struct URL {
    std::string scheme;  // lower case
    std::string host;    // an IPv6 address keeps its brackets: "[::1]"
    int port = 0;        // the scheme's default when the text gives none (0 if it has none)
    std::string path;    // from the first '/' on; empty when there is none
    std::string query;   // after the '?'
};

class URLParser {
public:
    // Nothing for a text without "://", an empty host or a port outside 1..65535.
    static std::optional<URL> parse_url(const std::string& text);
    // Writes the parts to standard output.
    static void print_url(const URL& url);
    static int default_port(const std::string& scheme);
};

}  // namespace vantor
