// One file fetched over https only (redirects included), within bounds that keep a
// slow or stalled server from holding the update for ever.
#pragma once

#include <string>

struct DownloadLimits {
    long connectTimeout = 30;      // seconds to connect
    long stallTime = 60;           // seconds below stallBytesPerSecond end it
    long stallBytesPerSecond = 1000;
    long deadline = 1800;          // seconds for the whole file: 100 MB over a poor LTE link
};

// Fetches `url` into `path`; false, with the reason logged and no partial file left,
// when it fails. `caFile`: an authority to trust besides the system's ("" none).
bool downloadFile(const std::string& url, const std::string& path, const DownloadLimits& limits,
                  const std::string& caFile);
