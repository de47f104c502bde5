// One connection to a base URL: request paths are appended to it. Each Connection
// owns one libcurl handle, so connections are independent; calls on one Connection
// from several threads are serialised.
#pragma once

#include <mutex>
#include <string>

#include "restclient-cpp/restclient.h"

namespace RestClient {

class Connection {
public:
    explicit Connection(const std::string& baseUrl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Replaces the whole header map sent with each request.
    void SetHeaders(HeaderFields headers);
    HeaderFields GetHeaders() const;
    void AppendHeader(const std::string& key, const std::string& value);

    // Whole-transfer limit in seconds; 0 means none.
    void SetTimeout(int seconds);
    void FollowRedirects(bool follow);
    // maxRedirects -1 follows without limit.
    void FollowRedirects(bool follow, int maxRedirects);
    // Comma-separated scheme list a redirect may lead to, such as "https";
    // empty keeps libcurl's default.
    void SetRedirectProtocols(const std::string& protocols);
    // Verifies the peer's certificate chain and its host name (on by default).
    void SetVerifyPeer(bool verify);
    // Trust anchors other than the system's (a test's own authority).
    void SetCAInfoFilePath(const std::string& path);

    Response get(const std::string& path);
    Response post(const std::string& path, const std::string& body);
    Response put(const std::string& path, const std::string& body);
    Response del(const std::string& path);

private:
    Response perform(const std::string& path, const char* method, const std::string* body);

    mutable std::mutex m_mutex;
    void* m_curl;
    std::string m_baseUrl;
    HeaderFields m_headers;
    int m_timeout = 0;
    bool m_followRedirects = false;
    int m_maxRedirects = -1;
    std::string m_redirectProtocols;
    bool m_verifyPeer = true;
    std::string m_caInfoFile;
};

}  // namespace RestClient
