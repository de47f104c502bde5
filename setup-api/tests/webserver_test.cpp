// The reply form and the request-body reader on a real civetweb server.
#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "WebServer.h"

using nlohmann::json;

namespace {

// Clients see this exact text, so the cases pin line breaks, key order and the space after the
// colon. The nested case names "o" before "a" to show the sorting, and its 4294967295 must not
// turn negative or into a float.
TEST(Serialize, IndentZeroSortedKeysOneMemberPerLine) {
    struct Case {
        json document;
        std::string text;
    };
    const Case cases[] = {
        {json::object(), "{}"},
        {json::array(), "[]"},
        {json{{"version", "1.6.4"}}, "{\n\"version\": \"1.6.4\"\n}"},
        {json{{"online", false}, {"error", ""}}, "{\n\"error\": \"\",\n\"online\": false\n}"},
        {json{{"o", {{"k", {1, true, nullptr}}}}, {"a", 4294967295u}},
         "{\n\"a\": 4294967295,\n\"o\": {\n\"k\": [\n1,\ntrue,\nnull\n]\n}\n}"},
        // Not escaped to ASCII.
        {json{{"name", "caméra"}}, "{\n\"name\": \"caméra\"\n}"},
    };
    for (const Case& c : cases) EXPECT_EQ(WebServer::serialize(c.document), c.text);
}

// 0xFF is never legal in UTF-8, and 0xC3 starts a two-byte character that the following space cuts
// off. Each gives one U+FFFD, where the default mode of dump would throw.
TEST(Serialize, TextThatIsNotUtf8IsReplacedNotThrown) {
    json document{{"error", std::string("bad \xff\xc3 end")}};
    std::string text;
    ASSERT_NO_THROW(text = WebServer::serialize(document));
    EXPECT_EQ(text, "{\n\"error\": \"bad \xEF\xBF\xBD\xEF\xBF\xBD end\"\n}");
}

// A civetweb server on a free loopback port whose one route echoes the body it read.
class BodyServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, so parallel test runs do not collide. The
        // chosen number is read back below.
        const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "2",
                                 "request_timeout_ms", "20000", nullptr};
        mg_callbacks callbacks{};
        m_context = mg_start(&callbacks, nullptr, options);
        ASSERT_NE(m_context, nullptr);
        mg_set_request_handler(m_context, "/body", &BodyServer::echo, nullptr);
        mg_server_port ports[1]{};
        ASSERT_EQ(mg_get_server_ports(m_context, 1, ports), 1);
        m_port = ports[0].port;
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp has failed, so the context may be null
        // here.
        if (m_context) mg_stop(m_context);
    }

    // Static because civetweb takes a plain function pointer. For a refused body the reader has
    // already replied, so a second reply must not be started.
    static int echo(mg_connection* conn, void*) {
        RequestBody request = WebServer::readRequestBody(conn);
        if (request.status != 200) return request.status;
        return WebServer::jsonReply(conn, 200, json{{"body", request.body}});
    }

    // Sends the raw request, ends the sending side and gives all that comes back.
    std::string exchange(const std::string& request) const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // EXPECT is used instead of ASSERT because ASSERT returns without a value, which a
        // function returning a string does not allow.
        EXPECT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        for (std::size_t sent = 0; sent < request.size();) {
            // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise
            // SIGPIPE would end the whole test program.
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server may answer and close before all is sent
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::string reply;
        char buffer[4096];
        // Reads until the server closes the connection, which is why post asks for "Connection:
        // close".
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
        ::close(fd);
        return reply;
    }

    // lengthHeader must bring its own line end, and an empty one leaves the header out. The line
    // end added after it closes the head.
    static std::string post(const std::string& lengthHeader, const std::string& body) {
        return "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + lengthHeader +
               "\r\n" + body;
    }

    mg_context* m_context = nullptr;
    int m_port = 0;
};

struct Reply {
    int status = 0;
    std::string head, body;
};

// The head keeps the line end of its last header, so a search for "\r\nName: value\r\n" also finds
// that one. A reply without a complete head leaves the status at 0, which no test expects.
Reply parse(const std::string& raw) {
    Reply r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    if (raw.compare(0, 9, "HTTP/1.1 ") == 0) r.status = std::stoi(raw.substr(9, 3));
    return r;
}

TEST_F(BodyServer, ContentLengthTable) {
    const std::string bound(WebServer::kMaxBody, 'b');
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string body;  // exact, for the reader's own replies
    };
    // The 65537 case is refused on its header alone, so the server may close while the body is
    // still being sent. The short body relies on exchange ending its sending side: the reader gets
    // 10 of 100 bytes and then the end, instead of waiting for the timeout.
    const Case cases[] = {
        {"none", post("", ""), 400, "Invalid Content-Length"},
        {"zero", post("Content-Length: 0\r\n", ""), 400, "Invalid Content-Length"},
        {"over the bound", post("Content-Length: 65537\r\n", bound + "b"), 400,
         "Invalid Content-Length"},
        {"short body", post("Content-Length: 100\r\n", "0123456789"), 400,
         "Failed to read full request body"},
        {"exact", post("Content-Length: 5\r\n", "hello"), 200, "{\n\"body\": \"hello\"\n}"},
        {"up to the first NUL", post("Content-Length: 5\r\n", std::string("ab\0cd", 5)), 200,
         "{\n\"body\": \"ab\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = parse(exchange(c.request));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_NE(r.head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos);
        // The two reply forms differ: refusals are plain text without a length, while JSON carries
        // its exact size. For "hello" that is 19 bytes, 14 of them for the braces, key, quotes and
        // line breaks.
        if (c.status == 400) {
            EXPECT_NE(r.head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
            EXPECT_EQ(r.head.find("Content-Length"), std::string::npos);
        } else {
            EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"),
                      std::string::npos);
        }
    }
}

// Together with the 65537 case above this pins the limit as inclusive. The reply is 65550 bytes
// long, so it also arrives over many reads of the 4096-byte buffer.
TEST_F(BodyServer, BodyAtTheBoundIsRead) {
    const std::string bound(WebServer::kMaxBody, 'b');
    Reply r = parse(exchange(post("Content-Length: 65536\r\n", bound)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\n\"body\": \"" + bound + "\"\n}");
}

// civetweb refuses a length that is not a number before any handler runs.
TEST_F(BodyServer, NonNumericLengthNeverReachesTheHandler) {
    for (const char* length : {"abc", "-5", "12x"}) {
        SCOPED_TRACE(length);
        Reply r = parse(exchange(post(std::string("Content-Length: ") + length + "\r\n", "x")));
        // The reply is civetweb's own, so only the 4xx class is checked, not the exact code or
        // text. The missing "body" key shows that echo did not answer.
        EXPECT_GE(r.status, 400);
        EXPECT_LT(r.status, 500);
        EXPECT_EQ(r.body.find("\"body\""), std::string::npos);
    }
}

}  // namespace
