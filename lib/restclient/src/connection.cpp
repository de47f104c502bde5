/*
 * Runs blocking HTTP requests over one libcurl easy handle. The setters only store values under
 * the mutex; each request goes through perform, which resets the handle, applies the stored
 * settings again and collects the reply through the onBody and onHeader callbacks. A finished
 * transfer yields the HTTP status, a failed one the CURLcode with an error text. The mutex is held
 * for the whole transfer, so a setter or second request on the same object waits until it ends.
 */
#include "restclient-cpp/connection.h"

#include <curl/curl.h>

#include <cctype>
#include <stdexcept>

namespace RestClient {

namespace {

// The class stores the handle as void*, which keeps curl.h out of the public header.
CURL* handle(void* p) { return static_cast<CURL*>(p); }

// May run many times per transfer, so it appends; returning anything but the full byte count would
// make libcurl abort.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Narrows the half-open range [b, e) from both ends; an all-blank string ends with b == e and
// gives an empty result.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Called once per header line of every response, redirects included; a status line
// starts a new response, so only the last response's headers remain.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<HeaderFields*>(user);
    const std::string line(data, size * count);
    if (line.compare(0, 5, "HTTP/") == 0) {
        headers->clear();
        return size * count;
    }
    const auto colon = line.find(':');
    // The blank line that ends a header block has no colon and is skipped, but still reported as
    // consumed.
    if (colon == std::string::npos) return size * count;
    const std::string key = trim(line.substr(0, colon));
    if (key.empty()) return size * count;
    // Only the first colon splits, so a value may hold more; the trim also removes the line's CR
    // LF.
    const std::string value = trim(line.substr(colon + 1));
    // Lookup is case-sensitive on the name as received. A second "X-Kit: two" after "X-Kit: one"
    // gives "one, two".
    auto it = headers->find(key);
    // Repeated fields are one list (RFC 9110, 5.3); nothing received is dropped.
    if (it == headers->end())
        headers->emplace(key, value);
    else
        it->second += ", " + value;
    return size * count;
}

}  // namespace

Connection::Connection(const std::string& baseUrl) : m_curl(curl_easy_init()), m_baseUrl(baseUrl) {
    if (!m_curl) throw std::runtime_error("curl_easy_init failed");
}

// Takes no lock, so no call may still be running on this object.
Connection::~Connection() { curl_easy_cleanup(handle(m_curl)); }

void Connection::SetHeaders(HeaderFields headers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_headers = std::move(headers);
}

HeaderFields Connection::GetHeaders() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_headers;
}

void Connection::AppendHeader(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_headers[key] = value;
}

void Connection::SetTimeout(int seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A negative limit becomes 0, which libcurl reads as no limit.
    m_timeout = seconds < 0 ? 0 : seconds;
}

// Must not lock here: the overload takes the same non-recursive mutex.
void Connection::FollowRedirects(bool follow) { FollowRedirects(follow, -1); }

void Connection::FollowRedirects(bool follow, int maxRedirects) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_followRedirects = follow;
    m_maxRedirects = maxRedirects;
}

void Connection::SetRedirectProtocols(const std::string& protocols) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_redirectProtocols = protocols;
}

void Connection::SetVerifyPeer(bool verify) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verifyPeer = verify;
}

void Connection::SetCAInfoFilePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_caInfoFile = path;
}

Response Connection::get(const std::string& path) { return perform(path, "GET", nullptr); }

Response Connection::post(const std::string& path, const std::string& body) {
    return perform(path, "POST", &body);
}

Response Connection::put(const std::string& path, const std::string& body) {
    return perform(path, "PUT", &body);
}

Response Connection::del(const std::string& path) { return perform(path, "DELETE", nullptr); }

Response Connection::perform(const std::string& path, const char* method,
                             const std::string* body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    CURL* curl = handle(m_curl);
    // Reset drops the previous request's options but keeps the handle's open
    // connections and TLS sessions.
    curl_easy_reset(curl);

    Response response;
    char error[CURL_ERROR_SIZE] = {0};
    const std::string url = m_baseUrl + path;

    struct curl_slist* headers = nullptr;
    for (const auto& h : m_headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        const std::string line = h.second.empty() ? h.first + ";" : h.first + ": " + h.second;
        // On failure the old list is untouched and still ours to free, so the result goes to next
        // before headers is overwritten.
        struct curl_slist* next = curl_slist_append(headers, line.c_str());
        if (!next) {
            curl_slist_free_all(headers);
            response.code = CURLE_OUT_OF_MEMORY;
            response.body = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            return response;
        }
        headers = next;
    }

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which is needed when several threads run
    // transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(m_timeout));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, m_followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(m_maxRedirects));
    if (!m_redirectProtocols.empty())
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, m_redirectProtocols.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, m_verifyPeer ? 1L : 0L);
    // 2 demands that the certificate matches the host name; it is switched together with the chain
    // check.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, m_verifyPeer ? 2L : 0L);
    if (!m_caInfoFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_caInfoFile.c_str());

    // The test is on the pointer, so a POST with an empty string still sends a body of length
    // zero.
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy this data; the caller's string outlives the call. The explicit
        // size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // POST is left to libcurl, which may turn it into GET on a redirect. PUT has its body set up
    // as a POST and only the method name replaced; DELETE has no body.
    if (std::string(method) != "GET" && std::string(method) != "POST")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);

    const CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    // The handle keeps pointers to these; drop them before they go out of scope.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    if (result != CURLE_OK) {
        response.code = static_cast<int>(result);
        // Replaces any partly received body; the buffer holds the more specific text, and the
        // generic one serves when it is empty.
        response.body = error[0] ? error : curl_easy_strerror(result);
        response.headers.clear();
        return response;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.code = static_cast<int>(status);
    return response;
}

}  // namespace RestClient
