#include "PackageDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "logger.h"

using vantor::level;
using vantor::Logger;

namespace {

constexpr long kMaxRedirects = 3;

struct Sink {
    int fd = -1;
    bool failed = false;
};

size_t writeToFile(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        ssize_t n = ::write(sink->fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->failed = true;
            return 0;  // ends the transfer
        }
        done += static_cast<size_t>(n);
    }
    return total;
}

// Bytes that may not stand as they are in a URL (blanks, quotes, backticks, bytes
// beyond ASCII) percent-encoded; everything else, '%' included, kept.
std::string encodeUnsafe(const std::string& url) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : url) {
        if (c > 0x20 && c < 0x7F && !std::strchr("\"<>\\^`{|}", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

bool downloadFile(const std::string& url, const std::string& path, const DownloadLimits& limits,
                  const std::string& caFile) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLU, void (*)(CURLU*)> address(curl_url(), curl_url_cleanup);
    if (!curl || !address) {
        Logger::log(level::error, "Cannot start a download");
        return false;
    }
    if (curl_url_set(address.get(), CURLUPART_URL, encodeUnsafe(url).c_str(), 0) != CURLUE_OK) {
        Logger::log(level::error, "Download address cannot be read: %s", url.c_str());
        return false;
    }
    Sink sink;
    sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sink.fd < 0) {
        Logger::log(level::error, "Cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_CURLU, address.get());
    // A redirect to anything but https would hand the root file system to whoever
    // answers the plain leg.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connectTimeout);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stallTime);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.stallBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.deadline);
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(h);
    bool ok = code == CURLE_OK && !sink.failed;
    if (::fsync(sink.fd) != 0 && ok) {
        Logger::log(level::error, "Cannot sync %s: %s", path.c_str(), std::strerror(errno));
        ok = false;
    }
    if (::close(sink.fd) != 0 && ok) ok = false;
    if (!ok) {
        Logger::log(level::error, "Download of %s failed: %s", url.c_str(),
                    error[0] ? error : curl_easy_strerror(code));
        // A partial file would only fill the flash until the next run.
        ::unlink(path.c_str());
    }
    return ok;
}
