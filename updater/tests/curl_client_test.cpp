// CurlClient against the kit's HTTPS server: wire form, token, errors, redirects, trust.
#include "CurlClient.h"
#include "kit_https_server.h"
#include "updater_test_support.h"
#include "vantor/exceptions.h"

namespace {

using namespace updater_test;
using kit::headersOf;
using kit::KitServer;
using nlohmann::json;

// Each test gets its own HTTPS server and a client pointed at it. The document is shared by the
// requests of a test, so content left over from an earlier reply would show up in a later
// comparison.
class Client : public UpdaterTest {
protected:
    json body(const std::string& text) { return {{"status", 200}, {"body", text}}; }
    // Gives the code of the http_error thrown by the request, or 0 when it went through.
    // Exceptions of other types pass on and fail the test.
    long httpCode(const std::function<void()>& request) {
        try {
            request();
        } catch (const vantor::http_error& e) {
            return e.code();
        }
        return 0;
    }

    // Declared before the client, whose initializer needs the server's address and authority file;
    // members are built in declaration order.
    KitServer server;
    CurlClient client{server.url("127.0.0.1") + "/api/ov", server.caFile()};
    json doc;
};

TEST_F(Client, LoginThenBearerTokenOnEveryRequest) {
    // The keys hold method and path, so the POST that logs in and the GET that reads the settings
    // get different replies from one path.
    server.routes({{"POST /api/ov/login", body(R"({"accessToken":"tok-1"})")},
                   {"GET /api/ov/login", body(R"({"camUrl":"rtsp://x"})")},
                   {"POST /api/ov/version", body(R"({"firmwareVersion":67076,"forcedUpdate":false})")},
                   {"GET /api/ov/config", body(R"({"mavBaud":57600})")},
                   {"POST /api/ov/status", body("{}")}});
    client.login("861234567890123", "12345678", doc);
    client.getLogin(doc);
    // Comparing the whole document shows that the accessToken of the login reply is gone, not
    // merged with the new one.
    EXPECT_EQ(doc, json({{"camUrl", "rtsp://x"}}));
    client.postVersion(67076, doc);
    EXPECT_EQ(doc["forcedUpdate"], false);
    client.getConfig(doc);
    EXPECT_EQ(doc, json({{"mavBaud", 57600}}));
    client.postStatus("OK", 0, doc);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"POST", "/api/ov/login"}, {"GET", "/api/ov/login"}, {"POST", "/api/ov/version"},
        {"GET", "/api/ov/config"}, {"POST", "/api/ov/status"}};
    // The login is the one request without an authorization header, as the token comes from its
    // reply; the four after it must carry that token.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]["method"], expected[i].first);
        EXPECT_EQ(requests[i]["path"], expected[i].second);
        auto headers = headersOf(requests[i]);
        EXPECT_EQ(headers["accept"], "*/*");
        EXPECT_EQ(headers["content-type"], "application/json");
        if (i == 0)
            EXPECT_EQ(headers.count("authorization"), 0u);
        else
            EXPECT_EQ(headers["authorization"], "Bearer tok-1");
    }
    // The bodies are compared as text, so key order and the lack of blanks count: code stands
    // before msg although postStatus takes the message first.
    EXPECT_EQ(requests[0]["body"], R"({"name":"861234567890123","pass":"12345678"})");
    EXPECT_EQ(requests[2]["body"], R"({"firmwareVersion":67076})");
    EXPECT_EQ(requests[4]["body"], R"({"code":0,"msg":"OK"})");
    // Neither the password nor the token is logged; the version and status replies are.
    EXPECT_FALSE(log.contains("12345678"));
    EXPECT_FALSE(log.contains("tok-1"));
    EXPECT_EQ(log.count("2 Status code: 200"), 5);
    EXPECT_TRUE(log.contains("2 Response: {\"firmwareVersion\":67076"));
}

TEST_F(Client, EmptyReplyLeavesNoStaleDocumentAndKeepsTheToken) {
    server.routes({{"POST /api/ov/login", body(R"({"accessToken":"tok-2"})")},
                   {"GET /api/ov/login", body("")},
                   {"GET /api/ov/config", body(R"({"a":1})")}});
    // getConfig comes before getLogin here so that the document holds {"a":1} when the empty reply
    // arrives; it must end up null, which mergeSettings in update_remote skips.
    client.login("1", "p", doc);
    client.getConfig(doc);
    client.getLogin(doc);
    EXPECT_TRUE(doc.is_null());
    // The second login succeeds with an empty body. It brings no token, so the request after it
    // must still send tok-2 from the first login.
    server.routes({{"POST /api/ov/login", body("")}, {"GET /api/ov/config", body("{}")}});
    client.login("1", "p", doc);
    client.getConfig(doc);
    EXPECT_EQ(headersOf(server.requests().back())["authorization"], "Bearer tok-2");
}

// The 500 reply carries a valid JSON body, so the error can come from the status alone. The code
// travels in the exception, while the log line is checked for the 401.
TEST_F(Client, StatusOtherThan200IsAnHttpError) {
    server.routes({{"POST /api/ov/login", {{"status", 401}, {"body", "no"}}},
                   {"GET /api/ov/config", {{"status", 500}, {"body", "{}"}}}});
    EXPECT_EQ(httpCode([&] { client.login("1", "p", doc); }), 401);
    EXPECT_EQ(log.count("2 Status code: 401"), 1);
    EXPECT_EQ(httpCode([&] { client.getConfig(doc); }), 500);
}

TEST_F(Client, StatusReplyThatCannotBeReadIsNoFailureButAFailedReportIs) {
    for (const std::string& reply : {std::string("<html>"), std::string(80, '[') + std::string(80, ']')}) {
        server.routes({{"POST /api/ov/status", body(reply)}});
        doc = {{"earlier", 1}};
        EXPECT_NO_THROW(client.postStatus("last read: '\xff'", 254, doc)) << reply;
        EXPECT_TRUE(doc.is_null());
        EXPECT_EQ(server.requests().back()["body"], "{\"code\":254,\"msg\":\"last read: '\xEF\xBF\xBD'\"}");
    }
    int unread = 0;
    for (const auto& line : log.lines())
        unread += line.rfind("3 Status reply not read: [json.exception.parse_error", 0) == 0;
    EXPECT_EQ(unread, 2);
    server.routes({{"POST /api/ov/status", {{"status", 500}, {"body", "<html>"}}}});
    EXPECT_EQ(httpCode([&] { client.postStatus("OK", 0, doc); }), 500);
}

// One row is one malformed reply sent with status 200. The route decides which client call the
// test makes, and the name becomes the test's suffix.
struct BadReply {
    const char* name;
    const char* route;
    const char* body;
};
void PrintTo(const BadReply& c, std::ostream* os) { *os << c.name; }

class ClientBadReply : public Client, public ::testing::WithParamInterface<BadReply> {};

// These replies must raise a json exception, not an http_error. In update_remote that type lands
// in the std::exception branch, giving 254 without another attempt.
TEST_P(ClientBadReply, IsAJsonError) {
    server.routes({{GetParam().route, body(GetParam().body)}});
    if (std::string(GetParam().route).find("login") != std::string::npos)
        EXPECT_THROW(client.login("1", "p", doc), json::exception);
    else
        EXPECT_THROW(client.postVersion(67076, doc), json::exception);
}

// The version rows pin the type of firmwareVersion: neither true nor the text "67076" passes for a
// number, and a forced update with a url is refused as well when the number is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientBadReply,
    ::testing::Values(BadReply{"LoginWithoutToken", "POST /api/ov/login", R"({"token":"x"})"},
                      BadReply{"LoginTokenNotText", "POST /api/ov/login", R"({"accessToken":5})"},
                      BadReply{"LoginNotJson", "POST /api/ov/login", "<html>"},
                      BadReply{"VersionWithoutNumber", "POST /api/ov/version",
                               R"({"forcedUpdate":true,"url":"https://x/u.tar.gz"})"},
                      BadReply{"VersionBoolean", "POST /api/ov/version", R"({"firmwareVersion":true})"},
                      BadReply{"VersionText", "POST /api/ov/version", R"({"firmwareVersion":"67076"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three chains are set up: config reaches its answer after two hops, login is sent to a plain http
// server, and status runs into an endless loop.
TEST_F(Client, RedirectsAreFollowedOnlyAFewTimesAndOnlyToHttps) {
    KitServer plain({"--plain"});
    plain.routes({{"/config", body(R"({"from":"plain"})")}});
    const std::string base = server.url("127.0.0.1");
    server.routes({{"/api/ov/config", {{"redirect", base + "/hop1"}}},
                   {"/hop1", {{"redirect", base + "/final"}}},
                   {"/final", body(R"({"from":"https"})")},
                   {"/api/ov/login", {{"redirect", plain.url("127.0.0.1", false) + "/config"}}},
                   {"POST /api/ov/status", {{"redirect", base + "/loop"}}},
                   {"/loop", {{"redirect", base + "/loop"}}}});
    client.getConfig(doc);
    EXPECT_EQ(doc, json({{"from", "https"}}));
    // The exact code is left open; what counts is that an http_error came and that the plain
    // server saw no request, so the redirect was refused before it was followed.
    EXPECT_NE(httpCode([&] { client.getLogin(doc); }), 0);
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_NE(httpCode([&] { client.postStatus("OK", 0, doc); }), 0);
    int loops = 0;
    // The first request goes to the status path, so each hit on /loop is one followed redirect.
    // With a limit of 3 there would be three hits, and the next redirect would be refused.
    for (const auto& r : server.requests()) loops += r["path"] == "/loop";
    EXPECT_EQ(loops, CurlClient::kMaxRedirects);
}

// The client trusts the authority of the fixture's server, which did not sign the other server's
// certificate. The empty request list shows that the connection ended before any HTTP was sent.
TEST_F(Client, UntrustedCertificateFailsUnlessValidationIsSkipped) {
    KitServer untrusted({"--untrusted"});
    untrusted.routes({{"/api/ov/config", body(R"({"ok":true})")}});
    CurlClient other(untrusted.url("127.0.0.1") + "/api/ov", server.caFile());
    EXPECT_NE(httpCode([&] { other.getConfig(doc); }), 0);
    EXPECT_TRUE(untrusted.requests().empty());
    // The client was built before the flag changed and works afterwards, so the flag is read for
    // each request and not fixed in the constructor.
    UpdaterFlags::get().skipValidate = true;
    other.getConfig(doc);
    EXPECT_EQ(doc, json({{"ok", true}}));
}

// A timeout has to arrive as a runtime_error that is not an http_error, hence the http_error
// handler placed first to catch the wrong type. The text and the 28 in the log are libcurl's own
// for a timed-out operation.
TEST_F(Client, SilentServerIsATimeout) {
    server.routes({{"/api/ov/config", {{"silent", true}}}});
    try {
        client.getConfig(doc);
        ADD_FAILURE() << "no exception";
    } catch (const vantor::http_error& e) {
        ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout was reached");
    }
    EXPECT_EQ(log.count("2 Status code: 28"), 1);
}

}  // namespace
