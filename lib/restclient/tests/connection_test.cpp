// The REST layer against the kit's HTTPS server (python3 http.server + ssl, its
// certificates made by the openssl command line), run as a subprocess.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "restclient-cpp/connection.h"
#include "restclient-cpp/restclient.h"
#include "kit_https_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kit::headersOf;
using kit::KitServer;
using kit::readFile;

// Each test gets its own init and disable pair; connections are locals of the test body, so they
// are gone before TearDown.
class RestClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RestClient::init(), 0); }
    void TearDown() override { RestClient::disable(); }
};

TEST_F(RestClientTest, FinishedTransfersGiveStatusBodyAndHeaders) {
    KitServer server;
    // The braces and %s in the body would show up any formatting applied on the way; the text is
    // 10 characters, matching Content-Length below.
    server.routes({{"/ok", {{"status", 200}, {"body", "hello {}%s"}, {"headers", {{"X-Kit", "one"}}}}},
                   {"/busy", {{"status", 503}, {"body", "later"}}}});
    RestClient::Connection conn(server.url());
    conn.SetCAInfoFilePath(server.caFile());
    conn.SetTimeout(30);

    RestClient::Response ok = conn.get("/ok");
    EXPECT_EQ(ok.code, 200);
    EXPECT_EQ(ok.body, "hello {}%s");
    EXPECT_EQ(ok.headers["X-Kit"], "one");
    EXPECT_EQ(ok.headers["Content-Length"], "10");

    RestClient::Response busy = conn.get("/busy");
    // An HTTP error status is still a finished transfer, so code is 503 and the body is the
    // server's own.
    EXPECT_EQ(busy.code, 503);
    EXPECT_EQ(busy.body, "later");
}

TEST_F(RestClientTest, RefusedConnectionGivesCurlCode7WithItsText) {
    // A port that was just bound and released has no listener.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which asks the kernel for a free one; getsockname then reads
    // back which it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);

    RestClient::Connection conn("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    conn.SetTimeout(30);
    RestClient::Response r = conn.get("/x");
    EXPECT_EQ(r.code, 7);
    EXPECT_FALSE(r.body.empty());
    EXPECT_TRUE(r.headers.empty());
}

TEST_F(RestClientTest, SilentServerGivesTimeout28) {
    KitServer server;
    server.routes({{"/silent", {{"silent", true}}}});
    RestClient::Connection conn(server.url());
    conn.SetCAInfoFilePath(server.caFile());
    conn.SetTimeout(2);
    RestClient::Response r = conn.get("/silent");
    EXPECT_EQ(r.code, 28);
    EXPECT_FALSE(r.body.empty());
    // The request did reach the server, so the timeout came from waiting for the reply and not
    // from connecting.
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST_F(RestClientTest, CertificateTrust) {
    KitServer trusted;
    KitServer untrusted({"--untrusted"});
    // Both servers answer alike, so only the trust settings can change the outcome.
    for (auto* s : {&trusted, &untrusted}) s->routes({{"/ok", {{"body", "fine"}}}});
    // code mixes the two ranges of Response::code: 200 is an HTTP status, 60 is libcurl's error
    // for a certificate it cannot verify.
    struct Case {
        const char* what;
        KitServer* server;
        bool verify;
        bool trustKitAuthority;
        int code;
    } cases[] = {
        {"kit authority trusted", &trusted, true, true, 200},
        {"system store only", &trusted, true, false, 60},
        {"unknown authority", &untrusted, true, true, 60},
        {"unknown authority, verification off", &untrusted, false, true, 200},
        {"verification off, no authority", &untrusted, false, false, 200},
    };
    for (const auto& c : cases) {
        RestClient::Connection conn(c.server->url());
        conn.SetTimeout(30);
        conn.SetVerifyPeer(c.verify);
        // Uses the trusted server's authority even when the target is the untrusted one, which is
        // why the third case ends in 60.
        if (c.trustKitAuthority) conn.SetCAInfoFilePath(trusted.caFile());
        RestClient::Response r = conn.get("/ok");
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.body;
        // After a failure the body holds libcurl's error text, so it is compared for finished
        // transfers only.
        if (c.code == 200) {
            EXPECT_EQ(r.body, "fine") << c.what;
        }
    }
}

TEST_F(RestClientTest, HostNameIsCheckedWithTheChain) {
    KitServer server({"--name", "other.example"});
    server.routes({{"/ok", {{"body", "fine"}}}});
    RestClient::Connection conn(server.url("127.0.0.1"));
    conn.SetCAInfoFilePath(server.caFile());
    conn.SetTimeout(30);
    EXPECT_EQ(conn.get("/ok").code, 60);
    // The same connection is reused, which shows that a changed setting takes effect on the next
    // request.
    conn.SetVerifyPeer(false);
    EXPECT_EQ(conn.get("/ok").code, 200);
}

TEST_F(RestClientTest, SetHeadersReplacesTheWholeMap) {
    KitServer server;
    server.routes({{"/echo", {{"body", "{}"}}}});
    RestClient::Connection conn(server.url());
    conn.SetCAInfoFilePath(server.caFile());
    // These two must not survive SetHeaders: X-Old has to vanish and the old Authorization value
    // has to be replaced.
    conn.AppendHeader("X-Old", "1");
    conn.AppendHeader("Authorization", "Bearer old");
    const RestClient::HeaderFields fresh = {{"Content-Type", "application/json"},
                                            {"Authorization", "Bearer t0k"},
                                            {"Host", "example.test:5001"}};
    conn.SetHeaders(fresh);
    EXPECT_EQ(conn.GetHeaders(), fresh);

    const std::string body = "{\"code\":0,\"msg\":\"OK\"}";
    ASSERT_EQ(conn.post("/echo", body).code, 200);
    // A GET straight after a POST on the same handle shows that the method and body options do not
    // carry over.
    ASSERT_EQ(conn.get("/echo").code, 200);

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["body"], body);
    EXPECT_EQ(sent[1]["method"], "GET");
    for (const auto& request : sent) {
        auto h = headersOf(request);
        // Uses count for the absent name, because operator[] would insert it; the lookups use
        // lower-case names.
        EXPECT_EQ(h.count("x-old"), 0u);
        EXPECT_EQ(h["authorization"], "Bearer t0k");
        EXPECT_EQ(h["host"], "example.test:5001");
        EXPECT_EQ(h["content-type"], "application/json");
    }
}

TEST_F(RestClientTest, RedirectsFollowOnlyWhereAllowed) {
    KitServer tls;
    KitServer plain({"--plain"});
    plain.routes({{"/x", {{"body", "plain"}}}});
    tls.routes({{"/ok", {{"body", "secure"}}},
                {"/to-plain", {{"redirect", plain.url("127.0.0.1", false) + "/x"}}},
                {"/to-tls", {{"status", 301}, {"redirect", tls.url() + "/ok"}}},
                {"/loop", {{"redirect", "/loop"}}}});
    // max is the redirect limit, -1 for none; a null body means the text is not compared, as it is
    // libcurl's error message.
    struct Case {
        const char* path;
        bool follow;
        int max;
        int code;
        const char* body;
    } cases[] = {
        {"/to-tls", true, -1, 200, "secure"},
        {"/to-tls", false, -1, 301, ""},
        {"/to-plain", true, -1, 1, nullptr},  // CURLE_UNSUPPORTED_PROTOCOL
        {"/loop", true, 3, 47, nullptr},      // CURLE_TOO_MANY_REDIRECTS
    };
    for (const auto& c : cases) {
        RestClient::Connection conn(tls.url());
        conn.SetCAInfoFilePath(tls.caFile());
        conn.SetTimeout(30);
        conn.FollowRedirects(c.follow, c.max);
        // Allows https alone, so the hop to the plain server fails with code 1, while /loop may go
        // round three times before the next redirect gives 47.
        conn.SetRedirectProtocols("https");
        RestClient::Response r = conn.get(c.path);
        EXPECT_EQ(r.code, c.code) << c.path << ": " << r.body;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
    }
    // Proves that the forbidden redirect was refused before any request went out in plain text.
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(RestClientTest, OneConnectionServesSeveralThreads) {
    KitServer server;
    server.routes({{"/ok", {{"body", "fine"}}}});
    RestClient::Connection conn(server.url());
    conn.SetCAInfoFilePath(server.caFile());
    conn.SetTimeout(30);
    std::vector<std::thread> threads;
    // One slot per request, 20 in all, with index t * 5 + i: thread 2, round 3 writes slot 13. No
    // two threads share a slot, so no lock is needed.
    std::vector<int> codes(4 * 5, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) codes[t * 5 + i] = conn.get("/ok").code;
        });
    for (auto& th : threads) th.join();
    for (int c : codes) EXPECT_EQ(c, 200);
    // Each call must have made exactly one request, with none lost or repeated under contention.
    EXPECT_EQ(server.requests().size(), codes.size());
}

}  // namespace
