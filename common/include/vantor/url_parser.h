// scheme://[user[:password]@]host[:port][/path][?query]
#pragma once

#include <optional>
#include <string>

namespace vantor {

struct URL {
    std::string scheme;
    std::string host;
    int port = 0;  // the scheme's default when the text gives none
    std::string path;
    std::string query;
};

class URLParser {
public:
    static std::optional<URL> parse_url(const std::string& text);
    // Writes the parts to standard output.
    static void print_url(const URL& url);
    static int default_port(const std::string& scheme);
};

}  // namespace vantor
