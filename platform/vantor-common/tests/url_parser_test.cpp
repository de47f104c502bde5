#include "vantor/url_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

using vantor::URL;
using vantor::URLParser;

TEST(URLParser, Table) {
    struct Case {
        const char* text;
        bool valid;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1:554/usb/0", true, "rtsp", "127.0.0.1", 554, "/usb/0", ""},
        {"rtsp://cam.local/usb/0", true, "rtsp", "cam.local", 554, "/usb/0", ""},
        {"wss://signal.example/ws?x=1&y=2", true, "wss", "signal.example", 443, "/ws", "x=1&y=2"},
        {"ws://signal.example", true, "ws", "signal.example", 80, "", ""},
        {"WS://Signal.example:8080", true, "ws", "Signal.example", 8080, "", ""},
        {"http://h?q", true, "http", "h", 80, "", "q"},
        {"https://user:p@ss@h.example:8443/a/b", true, "https", "h.example", 8443, "/a/b", ""},
        {"https://user@h.example", true, "https", "h.example", 443, "", ""},
        {"wss://[::1]:9443/ws", true, "wss", "[::1]", 9443, "/ws", ""},
        {"rtsp://[fe80::1]/x", true, "rtsp", "[fe80::1]", 554, "/x", ""},
        {"foo://h", true, "foo", "h", 0, "", ""},
        {"ws://h:65535", true, "ws", "h", 65535, "", ""},
        {"ws://h:0", false, "", "", 0, "", ""},
        {"ws://h:65536", false, "", "", 0, "", ""},
        {"ws://h:80a", false, "", "", 0, "", ""},
        {"ws://h:", false, "", "", 0, "", ""},
        {"ws://h:-1", false, "", "", 0, "", ""},
        {"ws://:80/x", false, "", "", 0, "", ""},
        {"ws:///path", false, "", "", 0, "", ""},
        {"ws://user@", false, "", "", 0, "", ""},
        {"wss://[::1", false, "", "", 0, "", ""},
        {"wss://[]:80", false, "", "", 0, "", ""},
        {"wss://[::1]x", false, "", "", 0, "", ""},
        {"signal.example:443", false, "", "", 0, "", ""},
        {"://h", false, "", "", 0, "", ""},
        {"", false, "", "", 0, "", ""},
        // One reading of the address: a fragment ends it wherever it starts, and a host
        // with a character no host can have is refused.
        {"ws://127.0.0.1:8090#frag", true, "ws", "127.0.0.1", 8090, "", ""},
        {"ws://h.example#x:8090/y?z", true, "ws", "h.example", 80, "", ""},
        {"ws://h.example:8090/a?b=1#c?d", true, "ws", "h.example", 8090, "/a", "b=1"},
        {"ws://evil.example#@127.0.0.1:8090", true, "ws", "evil.example", 80, "", ""},
        {"ws://h#", true, "ws", "h", 80, "", ""},
        {"ws://bad host:8090", false, "", "", 0, "", ""},
        {"ws://bad\\host", false, "", "", 0, "", ""},
        {"ws://bad^host", false, "", "", 0, "", ""},
        {"ws://ba\"d", false, "", "", 0, "", ""},
        {"ws://h%2Fx", false, "", "", 0, "", ""},
        {"wss://[::1%eth0]:80", false, "", "", 0, "", ""},
        {"wss://[::ffff:10.0.0.1]", true, "wss", "[::ffff:10.0.0.1]", 443, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URLParser::parse_url(c.text);
        ASSERT_EQ(url.has_value(), c.valid);
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query);
    }
}

TEST(URLParser, PrintWritesThePartsToStandardOutput) {
    vantor::test::CaptureFd out(STDOUT_FILENO);
    URLParser::print_url(*URLParser::parse_url("rtsp://127.0.0.1:8554/usb/0"));
    std::string text = out.stop();
    // The parts are looked for one by one, so their order and the words around them are free to
    // change.
    for (const char* part : {"rtsp", "127.0.0.1", "8554", "/usb/0"}) EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}
