/*
 * Runs rtc::WebSocket against a real Python server started as a child process, and against bare
 * sockets for the failures a server cannot stage. The path in the URL picks what the peer does.
 * The peer reports its port and how connections closed as lines on its stdout, while the client's
 * callbacks are gathered in a Recorder that the test thread waits on. Callbacks must be attached
 * before open(), or early events would be missed. The fixture makes one set of certificates for
 * the whole suite, and the tests of logging swap in their own log handler for as long as they run.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rtc/websocket.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 30s;  // generous: only a failure ever waits this long

// The python3-websockets server peer, on a free port; ends with the object.
class Peer {
public:
    // The port stays 0 when the pipes, the interpreter or the script fail, so tests assert that
    // port() is not 0 before connecting. A child that cannot exec leaves with 127, which closes
    // its stdout, and readLine() then returns "" at once instead of waiting out the deadline. That
    // works only because the parent closes its own copy of the write end.
    explicit Peer(const std::vector<std::string>& tlsFiles = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string script = VANTOR_SOURCE_DIR "/lib/rtc/tests/ws_peer.py";
            // Debian's interpreter, the one python3-websockets is installed for.
            std::vector<const char*> argv{"/usr/bin/python3", script.c_str()};
            // These pointers borrow from tlsFiles and script, which both stay alive until execv
            // replaces the process image. With no files given, the script gets no arguments.
            for (const auto& f : tlsFiles) argv.push_back(f.c_str());
            // execv finds the end of the argument list by this null pointer.
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        std::string line = readLine();
        // "PORT 40123" gives 40123; anything else, including the "" of a failed start, leaves the
        // port at 0.
        if (line.rfind("PORT ", 0) == 0) m_port = std::stoi(line.substr(5));
    }
    // The child's stdout is kept open until the child has been reaped, so a last line printed
    // during shutdown does not hit a broken pipe. waitpid also keeps finished children from piling
    // up as zombies over the run.
    ~Peer() {
        if (m_stdin >= 0) ::close(m_stdin);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_stdout >= 0) ::close(m_stdout);
    }
    int port() const { return m_port; }

    // The next line the peer prints, "" when none comes within the wait.
    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            // The buffer is searched before the pipe is touched, because one read may bring
            // several lines; the later ones are handed out by later calls.
            std::size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            if (std::chrono::steady_clock::now() >= deadline) return "";
            pollfd p{m_stdout, POLLIN, 0};
            // Polling in slices of 500 ms brings the loop back to the deadline check, so the wait
            // overruns by half a second at most. An interrupted poll is simply retried.
            if (::poll(&p, 1, 500) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(m_stdout, buf, sizeof buf);
            // End of file or a read error. An unfinished line stays in the buffer and is not
            // returned.
            if (n <= 0) return "";
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_port = 0;
    std::string m_buffer;
};

// What a WebSocket reported, in order.
struct Recorder {
    // Guards the three vectors below: callbacks append under it and the waits test their
    // predicates under it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // "open", "error", "closed"
    std::vector<std::string> errors;
    std::vector<rtc::message_variant> messages;

    // The callbacks hold a bare pointer to this Recorder, so it must outlive the socket. Tests
    // therefore declare the Recorder first and the WebSocket after it.
    void attach(rtc::WebSocket& ws) {
        ws.onOpen([this] { add("open"); });
        ws.onClosed([this] { add("closed"); });
        ws.onError([this](std::string e) {
            // Text and event are added under one lock, so whoever sees "error" in events also
            // finds its text in errors.
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(e);
            events.push_back("error");
            changed.notify_all();
        });
        ws.onMessage([this](rtc::message_variant m) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(std::move(m));
            changed.notify_all();
        });
    }
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }
    // The predicate runs with the mutex held and may read the vectors directly. Calling add() or
    // eventsCopy() from it would lock the same mutex twice and hang. Returns false if the
    // predicate still fails after kWait.
    template <typename P>
    bool waitUntil(P predicate) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return predicate(); });
    }
    // Looks through everything recorded so far, so an event that came before the call still counts
    // and the wait returns at once.
    bool waitEvent(const std::string& event) {
        return waitUntil([&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    }
    bool waitMessages(std::size_t count) {
        return waitUntil([&] { return messages.size() >= count; });
    }
    std::vector<std::string> eventsCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

rtc::binary bytes(std::initializer_list<int> values) {
    rtc::binary out;
    for (int v : values) out.push_back(static_cast<rtc::byte>(v));
    return out;
}

// Neighbouring bytes differ, so lost, doubled or shifted data shows up in a comparison. Seed 7
// gives 7, 138, 13: for i = 2, 2 * 131 + 7 = 269, and 269 & 0xFF = 13. As 131 is odd, the sequence
// repeats only after 256 bytes.
rtc::binary pattern(std::size_t size, unsigned seed) {
    rtc::binary out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<rtc::byte>((i * 131 + seed) & 0xFF);
    return out;
}

std::string url(bool secure, const std::string& host, int port, const std::string& resource) {
    return std::string(secure ? "wss://" : "ws://") + host + ":" + std::to_string(port) + resource;
}

// A plain connection to a fresh peer with every callback recorded.
struct Session {
    // The order of these members matters. They are destroyed in reverse, so the socket goes first,
    // while the Recorder its callbacks point to and the peer it is connected to still exist.
    Peer peer;
    Recorder rec;
    rtc::WebSocket ws;
    Session() { rec.attach(ws); }
    void open(const std::string& resource) { ws.open(url(false, "127.0.0.1", peer.port(), resource)); }
};

// A throwaway CA and a server certificate for "localhost" only, made by openssl.
class WebSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/rtc-ws-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        const std::string d = "'" + s_dir + "'";
        const std::string script =
            "cd " + d + " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
            "-out ca.pem -days 2 -subj '/CN=Throwaway Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
            "-out server.csr -subj '/CN=localhost' && "
            "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile ext.cnf -out server.pem";
        // The parentheses send the output of every command to the log, and the && chain makes the
        // status nonzero as soon as one step fails.
        ASSERT_EQ(std::system(("(" + script + ") >" + d + "/openssl.log 2>&1").c_str()), 0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + s_dir + "'").c_str()); }

    static std::vector<std::string> tlsFiles() { return {s_dir + "/server.pem", s_dir + "/server.key"}; }
    static rtc::WebSocketConfiguration trusting() {
        rtc::WebSocketConfiguration config;
        config.caCertificatePemFile = s_dir + "/ca.pem";
        return config;
    }

    // Static because the suite's setup and teardown are static; all tests share the one directory.
    static std::string s_dir;
};
std::string WebSocketTest::s_dir;

TEST_F(WebSocketTest, MessagesCrossBothWaysOverWsAndWss) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        Peer peer(secure ? tlsFiles() : std::vector<std::string>{});
        ASSERT_NE(peer.port(), 0);
        Recorder rec;
        rtc::WebSocket ws(trusting());
        rec.attach(ws);
        EXPECT_TRUE(ws.isClosed());
        // The server must see the path with its query but without the fragment, which is for the
        // client alone and is not sent in a request.
        ws.open(url(secure, "localhost", peer.port(), "/info/a?token=abc&x=1#fragment"));
        ASSERT_TRUE(rec.waitEvent("open")) << (rec.errors.empty() ? "" : rec.errors[0]);
        EXPECT_TRUE(ws.isOpen());
        ASSERT_TRUE(rec.waitMessages(1));
        const auto info = nlohmann::json::parse(std::get<std::string>(rec.messages[0]));
        EXPECT_EQ(info["path"], "/info/a?token=abc&x=1");
        EXPECT_EQ(info["host"], "localhost:" + std::to_string(peer.port()));

        // The binary sizes sit on both sides of the points where WebSocket framing changes its
        // length field: 125 is the last to fit the short form, 126 to 65535 take 16 bits, and
        // 65536 needs 64 bits. The empty text and the empty binary message check that the type
        // survives without a payload.
        const std::vector<rtc::message_variant> sent = {
            std::string("hello"), bytes({0, 1, 2, 255}), std::string(""), rtc::binary{},
            std::string(100 * 1024, 'x'), pattern(100 * 1024, 7), std::string("unicode: \xc3\xa9\xe2\x82\xac"),
            pattern(125, 1), pattern(126, 2), pattern(65535, 3), pattern(65536, 4)};
        for (const auto& m : sent) EXPECT_TRUE(ws.send(m));
        ASSERT_TRUE(rec.waitMessages(1 + sent.size()));
        // Comparing variants also compares which alternative they hold, so a text message that
        // came back as binary fails even with equal bytes. Index 0 is the info message, hence the
        // offset of 1.
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(rec.messages[1 + i] == sent[i]) << "message " << i;
    }
}

TEST_F(WebSocketTest, FragmentedMessagesAreReassembled) {
    Session s;
    ASSERT_NE(s.peer.port(), 0);
    s.open("/fragments");
    ASSERT_TRUE(s.rec.waitMessages(2));
    EXPECT_EQ(std::get<std::string>(s.rec.messages[0]), "Hello, fragmented w\xc3\xb6rld");
    // std::get throws if the message arrived as the other type, so the kind of a fragmented
    // message is checked along with its content.
    EXPECT_EQ(std::get<rtc::binary>(s.rec.messages[1]), bytes({0, 1, 2, 255}));
}

TEST_F(WebSocketTest, ServerPingIsAnsweredWithPong) {
    Session s;
    ASSERT_NE(s.peer.port(), 0);
    s.open("/ping");
    ASSERT_TRUE(s.rec.waitMessages(1));
    EXPECT_EQ(std::get<std::string>(s.rec.messages[0]), "pong received");
}

TEST_F(WebSocketTest, ServerCloseReachesOnClosedOnce) {
    Session s;
    ASSERT_NE(s.peer.port(), 0);
    s.open("/close");
    ASSERT_TRUE(s.rec.waitEvent("closed"));
    // The whole list is compared, so an error reported alongside an orderly close would fail here
    // too.
    EXPECT_EQ(s.rec.eventsCopy(), (std::vector<std::string>{"open", "closed"}));
    EXPECT_TRUE(s.ws.isClosed());
    EXPECT_EQ(s.peer.readLine(), "CLOSED 4001");  // our close frame echoed the server's status
    EXPECT_FALSE(s.ws.send(std::string("late")));
}

TEST_F(WebSocketTest, ClientCloseRunsTheHandshake) {
    Session s;
    ASSERT_NE(s.peer.port(), 0);
    s.open("/echo");
    ASSERT_TRUE(s.rec.waitEvent("open"));
    // Closing only after "open" makes this the full closing handshake and not an aborted connect.
    // 1000 is the status for a normal closure.
    s.ws.close();
    ASSERT_TRUE(s.rec.waitEvent("closed"));
    EXPECT_EQ(s.rec.eventsCopy(), (std::vector<std::string>{"open", "closed"}));
    EXPECT_EQ(s.peer.readLine(), "CLOSED 1000");
}

TEST_F(WebSocketTest, TlsCertificateAndHostNameAreChecked) {
    struct Case {
        const char* name;
        const char* host;
        bool trustCa;
        bool disableVerification;
        bool opens;
    };
    // The two refused cases each change one thing from the first: the CA is not trusted, or the
    // host is not the name in the certificate. The last has both problems and must open all the
    // same, as verification is off.
    const Case cases[] = {
        {"trusted CA, matching name", "localhost", true, false, true},
        {"unknown CA", "localhost", false, false, false},
        {"trusted CA, address not in the certificate", "127.0.0.1", true, false, false},
        {"verification off, unknown CA and address", "127.0.0.1", false, true, true},
    };
    Peer peer(tlsFiles());
    ASSERT_NE(peer.port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtc::WebSocketConfiguration config = c.trustCa ? trusting() : rtc::WebSocketConfiguration{};
        config.disableTlsVerification = c.disableVerification;
        Recorder rec;
        rtc::WebSocket ws(config);
        rec.attach(ws);
        ws.open(url(true, c.host, peer.port(), "/echo"));
        if (c.opens) {
            ASSERT_TRUE(rec.waitEvent("open"));
            ws.send(std::string("over tls"));
            ASSERT_TRUE(rec.waitMessages(1));
            EXPECT_EQ(std::get<std::string>(rec.messages[0]), "over tls");
        } else {
            ASSERT_TRUE(rec.waitEvent("closed"));
            EXPECT_EQ(rec.eventsCopy(), (std::vector<std::string>{"error", "closed"}));
            // The text has to mention the certificate, so that a connection failing for some
            // unrelated reason does not pass as a refusal.
            EXPECT_NE(rec.errors[0].find("certificate"), std::string::npos) << rec.errors[0];
        }
    }
}

TEST_F(WebSocketTest, SendFromSeveralThreadsKeepsFramesWhole) {
    Session s;
    ASSERT_NE(s.peer.port(), 0);
    s.open("/echo");
    ASSERT_TRUE(s.rec.waitEvent("open"));
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&s, t] {
            for (int i = 0; i < kEach; ++i) {
                // The sizes run from 100 bytes at i = 0 to 100 + 997 * 49 = 48953, so small and
                // large frames from different threads compete for the connection.
                rtc::binary m = pattern(static_cast<std::size_t>(100 + 997 * i % 70000), unsigned(t * 1000 + i));
                // The first two bytes tag the message with its thread and its index; both fit in a
                // byte, since t stays below 8 and i below 50.
                m[0] = static_cast<rtc::byte>(t);
                m[1] = static_cast<rtc::byte>(i);
                s.ws.send(std::move(m));
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(s.rec.waitMessages(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& m : s.rec.messages) {
        const auto& b = std::get<rtc::binary>(m);
        const int t = int(b[0]), i = int(b[1]);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++) << "thread " << t;  // each thread's messages stay in order
        // The expected content is rebuilt from the tags alone. For i = 10 it is 100 + 9970 = 10070
        // bytes, so a frame with another thread's bytes mixed in differs in size or content.
        rtc::binary expected = pattern(static_cast<std::size_t>(100 + 997 * i % 70000), unsigned(t * 1000 + i));
        expected[0] = b[0];
        expected[1] = b[1];
        EXPECT_EQ(b, expected);
    }
}

TEST_F(WebSocketTest, FailedConnectionsReportErrorThenClosed) {
    // A bound socket that never listens: connecting to its port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so the kernel picks a free one and getsockname tells which. The
    // socket stays open during the test to keep others from taking that port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    Peer peer;
    ASSERT_NE(peer.port(), 0);

    struct Case {
        std::string url;
        const char* errorPart;
    };
    // One case for each stage that can fail: the TCP connect, the HTTP upgrade and the name
    // lookup. The .invalid domain is reserved and does not resolve.
    const Case cases[] = {
        {url(false, "127.0.0.1", ntohs(addr.sin_port), "/"), "refused"},
        {url(false, "127.0.0.1", peer.port(), "/forbidden"), "403"},
        {url(false, "no-such-host.invalid", 80, "/"), "resolve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder rec;
        rtc::WebSocket ws;
        rec.attach(ws);
        ws.open(c.url);
        ASSERT_TRUE(rec.waitEvent("closed"));
        EXPECT_EQ(rec.eventsCopy(), (std::vector<std::string>{"error", "closed"}));
        EXPECT_NE(rec.errors[0].find(c.errorPart), std::string::npos) << rec.errors[0];
        EXPECT_TRUE(ws.isClosed());
        EXPECT_FALSE(ws.send(std::string("x")));
    }
    ::close(fd);
}

TEST_F(WebSocketTest, UnusableUrlsThrowWithoutRepeatingThem) {
    // Covers a wrong or absent scheme, an empty host, ports that are empty, not numeric or outside
    // 1 to 65535, user information, an unclosed bracket, and characters that must not reach the
    // request line: space, CR LF and non-ASCII bytes.
    const char* urls[] = {"http://host/", "host:80", "ws://", "ws://:80/", "ws://host:0/", "ws://host:65536/",
                          "ws://host:8a/", "ws://host:/", "ws://user:secret@host/", "ws://host/a b?secret",
                          "ws://host/\r\nX-Injected: secret", "wss://[::1/secret", "ws://host/\xc3\xa9secret"};
    for (const char* u : urls) {
        rtc::WebSocket ws;
        try {
            ws.open(u);
            ADD_FAILURE() << "accepted " << u;
        } catch (const std::invalid_argument& e) {
            // The word is planted in the user information, the query and the path, so an exception
            // text that quotes the URL is caught wherever it quotes from.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(ws.isClosed());
    }
}

TEST_F(WebSocketTest, CallbacksMaySendAndDropTheLastReference) {
    Peer peer;
    ASSERT_NE(peer.port(), 0);
    auto ws = std::make_shared<rtc::WebSocket>();
    std::weak_ptr<rtc::WebSocket> weak = ws;
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<rtc::WebSocket> holder = ws;  // released from inside a callback
    bool gone = false;
    // A weak pointer, because a callback that owned its own socket would form a cycle and the
    // socket would never be destroyed.
    ws->onOpen([weak] {
        if (auto s = weak.lock()) s->send(std::string("sent from onOpen"));
    });
    ws->onMessage([&](rtc::message_variant m) {
        EXPECT_EQ(std::get<std::string>(m), "sent from onOpen");
        std::shared_ptr<rtc::WebSocket> last;
        {
            // The pointer is moved out under the lock but released after it, so the socket's
            // destructor does not run while this mutex is held.
            std::lock_guard<std::mutex> lock(mutex);
            last.swap(holder);
        }
        last.reset();  // the destructor runs on the socket's own thread
        std::lock_guard<std::mutex> lock(mutex);
        gone = true;
        cv.notify_all();
    });
    ws->onError([](std::string e) { ADD_FAILURE() << e; });
    ws->open(url(false, "127.0.0.1", peer.port(), "/echo"));
    // From here on the test thread keeps no owning reference through ws; holder is what the
    // message callback gives up.
    ws.reset();
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return gone; }));
    EXPECT_TRUE(weak.expired());
    lock.unlock();
    EXPECT_EQ(peer.readLine(), "CLOSED 1000");  // the detached thread still closed cleanly
}

TEST_F(WebSocketTest, ThrowingCallbackIsContained) {
    Session s;
    ASSERT_NE(s.peer.port(), 0);
    // Replaces the handler that Session attached, so messages show up as "message" events here and
    // rec.messages stays empty.
    s.ws.onMessage([&](rtc::message_variant) {
        s.rec.add("message");
        throw std::runtime_error("user callback failure");
    });
    s.open("/echo");
    ASSERT_TRUE(s.rec.waitEvent("open"));
    s.ws.send(std::string("one"));
    s.ws.send(std::string("two"));
    // The second message counts only if the exception from the first one stopped neither the
    // receiving thread nor the connection.
    ASSERT_TRUE(s.rec.waitUntil([&] { return std::count(s.rec.events.begin(), s.rec.events.end(), "message") == 2; }));
    EXPECT_TRUE(s.ws.isOpen());
}

TEST_F(WebSocketTest, DestructorClosesAConnectionStillConnecting) {
    // A listening socket that never answers the upgrade.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes TCP connections into the backlog without an accept(), so the client
    // gets connected and then waits for an upgrade reply that does not come. That holds it in
    // Connecting.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    Recorder rec;
    {
        rtc::WebSocket ws;
        rec.attach(ws);
        ws.open(url(false, "127.0.0.1", ntohs(addr.sin_port), "/"));
        EXPECT_EQ(ws.readyState(), rtc::WebSocket::State::Connecting);
    }
    // Read straight after the block with no wait: "closed" must have been delivered by the time
    // the destructor returns, and without an error before it.
    EXPECT_EQ(rec.eventsCopy(), (std::vector<std::string>{"closed"}));
    ::close(fd);
}

// The rtc layer's log lines from the given level up, while it lives.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The handler holds a bare pointer to this object, and the destructor replaces it by calling
    // InitLogger again. A test declares its LogCapture before its sockets, so that it outlives
    // them and also gets the lines logged while they close.
    explicit LogCapture(rtc::LogLevel level) {
        rtc::InitLogger(level, [this](rtc::LogLevel, std::string text) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(std::move(text));
        });
    }
    ~LogCapture() { rtc::InitLogger(rtc::LogLevel::None); }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    // Counts exact matches of the whole line, so the expected text must be complete.
    long count(const std::string& line) {
        auto all = copy();
        return std::count(all.begin(), all.end(), line);
    }
};

TEST_F(WebSocketTest, LogNeverCarriesTheQueryOrHeaders) {
    LogCapture log(rtc::LogLevel::Verbose);
    Peer peer;
    ASSERT_NE(peer.port(), 0);
    // One connection that opens and one that the server refuses, since the two log and report
    // along different paths.
    for (const char* resource : {"/echo?token=SECRET-TOKEN", "/forbidden?token=SECRET-TOKEN"}) {
        Recorder rec;
        rtc::WebSocket ws;
        rec.attach(ws);
        ws.open(url(false, "127.0.0.1", peer.port(), resource));
        if (rec.waitEvent("open")) ws.close();
        ASSERT_TRUE(rec.waitEvent("closed"));
        for (const auto& e : rec.errors) EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    }
    const auto lines = log.copy();
    ASSERT_FALSE(lines.empty());  // the layer did log, just not the secret
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("Sec-WebSocket"), std::string::npos) << line;
    }
}

TEST_F(WebSocketTest, MessageAboveTheLimitIsDroppedAndTheConnectionStays) {
    LogCapture log(rtc::LogLevel::Warning);
    Peer peer;
    ASSERT_NE(peer.port(), 0);
    rtc::WebSocketConfiguration config;
    config.maxMessageSize = 1000;
    Recorder rec;
    rtc::WebSocket ws(config);
    rec.attach(ws);
    EXPECT_EQ(ws.maxMessageSize(), 1000u);
    ws.open(url(false, "127.0.0.1", peer.port(), "/echo"));
    ASSERT_TRUE(rec.waitEvent("open"));
    ws.send(std::string(1000, 'a'));  // echoed back: exactly at the limit
    ASSERT_TRUE(rec.waitMessages(1));
    // The limit bears on what is received, so these go out and it is their echoes that are
    // dropped.
    ws.send(std::string(1001, 'b'));       // just over
    ws.send(std::string(300000, 'c'));     // far over, in many reads
    ws.send(std::string("after"));
    ASSERT_TRUE(rec.waitMessages(2));
    EXPECT_EQ(rec.eventsCopy(), (std::vector<std::string>{"open"}));
    EXPECT_TRUE(ws.isOpen());
    EXPECT_EQ(std::get<std::string>(rec.messages.at(1)), "after");
    ws.close();
    ASSERT_TRUE(rec.waitEvent("closed"));
    // One warning for each message dropped: the 300000 bytes come in over many reads yet add a
    // single line, and the message of exactly 1000 bytes adds none.
    EXPECT_EQ(log.count("WebSocket message over 1000 bytes dropped"), 2);
}

TEST_F(WebSocketTest, ASlowLinkDropsWhatItCannotTakeAndStaysOpen) {
    LogCapture log(rtc::LogLevel::Warning);
    Peer peer;
    ASSERT_NE(peer.port(), 0);
    Recorder rec;
    rtc::WebSocket ws;
    rec.attach(ws);
    ws.open(url(false, "127.0.0.1", peer.port(), "/stall"));
    ASSERT_TRUE(rec.waitEvent("open"));
    // Far more than the socket buffers on both sides and the queue hold together.
    const std::string chunk(64 * 1024, 'q');
    int refused = 0;
    // Stops at the tenth refusal. The upper bound of 2000 chunks, 125 MiB in all, ends the loop if
    // nothing is ever refused.
    for (int i = 0; i < 2000 && refused < 10; ++i) {
        if (!ws.send(chunk)) ++refused;
        // A short pause every 50 chunks gives the socket time to pass data on, so the refusals
        // come from a link that is stuck and not just from a fast loop.
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(refused, 10);
    EXPECT_TRUE(ws.isOpen());
    ws.close();
    EXPECT_GE(log.count("WebSocket send queue full, message dropped"), 10);
}

}  // namespace
