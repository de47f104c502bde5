// HTTP(S) REST client over libcurl: process-wide set-up and the reply record.
#pragma once

#include <map>
#include <string>

namespace RestClient {

typedef std::map<std::string, std::string> HeaderFields;

// code is the HTTP status of a finished transfer; for a failed transfer it is
// libcurl's CURLcode (6 unresolved, 7 no connection, 28 timeout, 60 untrusted
// certificate ...) and body holds libcurl's error text.
struct Response {
    int code = 0;
    std::string body;
    HeaderFields headers;
};

// Bracket every use of the library; calls nest (libcurl counts them).
int init();
void disable();

}  // namespace RestClient
