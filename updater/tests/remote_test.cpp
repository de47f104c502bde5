// update_remote driven by a scripted server client: retries, forced installs, reports.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "kit_https_server.h"
#include "updater_test_support.h"
#include "vantor/exceptions.h"

namespace {

using namespace updater_test;
using nlohmann::json;

// What the scripted server does: per request, queued actions (then the default reply).
// An action gets the reply document and may replace it or throw.
struct Script {
    using Action = std::function<void(json&)>;
    // Keyed by the short request name passed to handle, such as "version", not by the text
    // recorded in `calls`.
    std::map<std::string, std::deque<Action>> queued;
    std::map<std::string, json> replies{
        {"login", {{"accessToken", "tok"}}},
        {"version", {{"firmwareVersion", 67076}}},
    };
    std::vector<std::string> calls;
    // Runs parallel to `calls`: entry i tells whether the document was null when call i came in.
    std::vector<bool> documentNullAtCall;

    // The call is recorded before its action runs, so a request that throws still shows up in
    // `calls`. A name with neither a queued action nor a default reply leaves the document
    // untouched.
    void handle(const std::string& name, const std::string& call, json& document) {
        calls.push_back(call);
        documentNullAtCall.push_back(document.is_null());
        auto& queue = queued[name];
        if (!queue.empty()) {
            // The action is copied and popped before it runs: popping destroys the queue's
            // element, and an action that throws must not stay queued for the next attempt.
            Action action = queue.front();
            queue.pop_front();
            action(document);
        } else if (auto it = replies.find(name); it != replies.end()) {
            document = it->second;
        }
    }
    static Action reply(json value) { return [value](json& d) { d = value; }; }
    // The two kinds of failure take different paths in the updater: an http_error is retried after
    // a wait, whereas the runtime_error from timeout() ends the run with 254.
    static Action httpError(long code) { return [code](json&) { throw vantor::http_error(code); }; }
    static Action timeout() { return [](json&) { throw std::runtime_error("Timeout was reached"); }; }
};

// Turns each request into one line of text with its arguments, so a test can compare a whole run
// as a list of strings. The script is borrowed and must outlive the client.
class ScriptedClient : public HttpClientI {
public:
    ScriptedClient(const std::string& url, Script* script) : HttpClientI(url), m_script(script) {}
    void login(const std::string& name, const std::string& pass, json& d) override {
        m_script->handle("login", "login " + name + " " + pass, d);
    }
    void getLogin(json& d) override { m_script->handle("getLogin", "getLogin", d); }
    void postVersion(uint64_t v, json& d) override {
        m_script->handle("version", "postVersion " + std::to_string(v), d);
    }
    void getConfig(json& d) override { m_script->handle("config", "getConfig", d); }
    void postStatus(const std::string& msg, uint64_t code, json& d) override {
        // The code goes before the message, which lets a test match the code and the start of a
        // long message as one prefix.
        m_script->handle("status", "postStatus " + std::to_string(code) + " " + msg, d);
    }

private:
    Script* m_script;
};

class Remote : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        // The settings file must exist before init() reads it; the password in it is the one
        // expected in the login call.
        writeFile(settingsPath, json{{"updaterPassword", "12345678"}}.dump());
        ASSERT_TRUE(settings.init());
        updater.setSettings(settings);
        // The IMEI is read from the member at each call, so a test can still change it after
        // SetUp.
        updater.setImeiSource([this] { return imei; });
        updater.setClientFactory([this](const std::string& url) {
            clientUrl = url;
            return std::make_unique<ScriptedClient>(url, &script);
        });
        // None of these folders is created here. A test that installs makes them itself, and the
        // not-forced cases rely on "firmware" being absent.
        updater.setPaths({tmp / "firmware/tmp", tmp / "root", tmp / "from", tmp / "to"});
    }
    int run() { return updater.update_remote("https://update.example/api/ov", tmp / "firmware/update.tar.gz"); }
    // Puts the three calls that begin a normal run in front of `tail`. The 67076 is the version
    // the updater sends, so it stays the same when a scripted reply carries firmwareVersion 1.
    std::vector<std::string> flow(const std::vector<std::string>& tail) {
        std::vector<std::string> out{"login 861234567890123 12345678", "getLogin", "postVersion 67076"};
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }

    // Declaration order matters: `settings` is built from settingsPath, which needs the base
    // class's `tmp`, and `updater` comes last because its wait function and client factory refer
    // to members above it.
    std::string settingsPath = tmp / "settings.json";
    vantor::Parameters settings{settingsPath};
    Script script;
    uint64_t imei = 861234567890123ULL;
    std::string clientUrl;
    Waits waits;
    Updater updater{nullptr, waits.fn()};
};

TEST_F(Remote, EmptyImeiIsRetried18TimesAndNothingIsReported) {
    imei = 0;
    EXPECT_EQ(run(), 16);
    EXPECT_TRUE(script.calls.empty());
    // Round brackets make this 18 entries of 6, where braces would make the two entries 18 and 6.
    // Slept for real, the waits would take 18 * 6 = 108 seconds.
    EXPECT_EQ(waits.seconds, std::vector<long>(18, 6));
    EXPECT_EQ(log.count("4 Modem error: Empty IMEI"), 18);
    EXPECT_EQ(state(), 254);
}

TEST_F(Remote, HttpErrorsAreRetriedWithTheSameClient) {
    // Two failures are queued, so the third login gets the default reply: three logins, with one
    // wait of 6 seconds after each failure.
    script.queued["login"] = {Script::httpError(500), Script::httpError(500)};
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(waits.seconds, (std::vector<long>{6, 6}));
    EXPECT_EQ(log.count("4 Http error: HTTP error 500"), 2) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "login 861234567890123 12345678"), 3);
    EXPECT_EQ(script.calls.back(), "postStatus 0 OK");
    EXPECT_EQ(clientUrl, "https://update.example/api/ov");
}

TEST_F(Remote, ForcedUpdateInstallsThenTakesTheConfigurationAndReportsOk) {
    kit::KitServer server;
    updater.setDownloadCaFile(server.caFile());
    makePackage(tmp.path(), server.dir().string() + "/update.tar.gz", {{"etc/marker", "new"}});
    server.routes({{"/update.tar.gz", {{"file", "update.tar.gz"}}},
                   {"/update.tar.gz.md5", {{"file", "update.tar.gz.md5"}}}});
    // Needed here because this fixture, unlike the one for installations, does not create the
    // download folder and the root.
    ASSERT_EQ(sh({"mkdir", "-p", "--", tmp / "firmware", tmp / "root"}), 0);
    // Assigning replaces the whole default reply, so firmwareVersion has to be given again.
    script.replies["version"] = {{"firmwareVersion", 67076}, {"forcedUpdate", true},
                                 {"url", server.url("127.0.0.1") + "/update.tar.gz"}};
    script.replies["getLogin"] = {{"camUrl", "rtsp://10.0.0.9/cam"}};
    script.replies["config"] = {{"mavBaud", 57600}};

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(script.calls, flow({"getConfig", "postStatus 0 OK"}));
    EXPECT_EQ(readFile(tmp / "root/etc/marker"), "new");
    // The installation alone leaves the state at 3; the completed remote run sets it to 0.
    EXPECT_EQ(state(), 0);
    EXPECT_TRUE(waits.seconds.empty());
    // Both settings replies are in the store, on disk.
    vantor::Parameters reread(settingsPath);
    // A second object reads the file afresh, so the values checked below come from disk and not
    // from the memory of `settings`. The password shows that merging keeps the keys the replies do
    // not mention.
    ASSERT_TRUE(reread.init());
    EXPECT_EQ(reread.camUrl(), "rtsp://10.0.0.9/cam");
    EXPECT_EQ(reread.mavBaud(), 57600u);
    EXPECT_EQ(reread.updaterPassword(), "12345678");
    // The password is sent with the login but must not reach the log.
    EXPECT_FALSE(log.contains("12345678"));
}

struct NotForcedCase {
    const char* name;
    json version;
};
void PrintTo(const NotForcedCase& c, std::ostream* os) { *os << c.name; }

class RemoteNotForced : public Remote, public ::testing::WithParamInterface<NotForcedCase> {};

TEST_P(RemoteNotForced, NothingIsDownloaded) {
    script.replies["version"] = GetParam().version;
    EXPECT_EQ(run(), 0);
    // Without a forced update the run still goes on to fetch the configuration and reports
    // success.
    EXPECT_EQ(script.calls, flow({"getConfig", "postStatus 0 OK"}));
    EXPECT_FALSE(exists(tmp / "firmware"));
}

// An address that would fail at once if anything were downloaded from it.
const char* kNowhere = "http://127.0.0.1:1/update.tar.gz";

// Only the JSON boolean true forces an update; the string "true", the number 1 and null do not.
// Had one of the last three cases been taken as forced, its plain http address would have ended
// the run with an error instead of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteNotForced,
    ::testing::Values(
        NotForcedCase{"FalseWithoutUrl", {{"firmwareVersion", 1}, {"forcedUpdate", false}}},
        NotForcedCase{"MissingWithoutUrl", {{"firmwareVersion", 1}}},
        NotForcedCase{"TrueAsString", {{"firmwareVersion", 1}, {"forcedUpdate", "true"}, {"url", kNowhere}}},
        NotForcedCase{"One", {{"firmwareVersion", 1}, {"forcedUpdate", 1}, {"url", kNowhere}}},
        NotForcedCase{"Null", {{"firmwareVersion", 1}, {"forcedUpdate", nullptr}, {"url", kNowhere}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    json version;
    // Expected twice: as the return value of the run and as the code in the status report.
    int result;
    const char* message;  // prefix of the reported message
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RemoteFailure : public Remote, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RemoteFailure, IsReportedOnceWithoutRetry) {
    const FailureCase& c = GetParam();
    script.replies["version"] = c.version;
    EXPECT_EQ(run(), c.result);
    // The four calls are login, getLogin, postVersion and postStatus: a failure while handling the
    // version reply skips getConfig but is still reported.
    ASSERT_EQ(script.calls.size(), 4u) << ::testing::PrintToString(script.calls);
    const std::string report = "postStatus " + std::to_string(c.result) + " " + c.message;
    // Compares only as many characters as the expected text has, since the rest of a JSON library
    // message is not fixed here.
    EXPECT_EQ(script.calls.back().substr(0, report.size()), report) << script.calls.back();
    EXPECT_TRUE(waits.seconds.empty());
    EXPECT_EQ(state(), 254);
}

// firmwareVersion is required and must be a number even when no update is forced. A refused
// package URL keeps the installation's own code, 18, while the JSON errors end as 254.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteFailure,
    ::testing::Values(
        FailureCase{"ForcedWithoutUrl", {{"firmwareVersion", 1}, {"forcedUpdate", true}}, 254, "[json.exception"},
        FailureCase{"ForcedUrlNotText", {{"firmwareVersion", 1}, {"forcedUpdate", true}, {"url", 5}}, 254, "[json.exception.type_error"},
        FailureCase{"NoFirmwareVersion", {{"forcedUpdate", false}}, 254, "[json.exception"},
        FailureCase{"FirmwareVersionBoolean", {{"firmwareVersion", true}}, 254, "[json.exception.type_error.302]"},
        FailureCase{"ForcedPlainHttp", {{"firmwareVersion", 1}, {"forcedUpdate", true}, {"url", kNowhere}}, 18,
                    "Update package url must be https"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Remote, TimeoutEndsWith254AndOneReport) {
    // The timeout hits the second request, so neither postVersion nor getConfig follows, and the
    // report is the third and last call.
    script.queued["getLogin"] = {Script::timeout()};
    EXPECT_EQ(run(), 254);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"login 861234567890123 12345678", "getLogin",
                                                      "postStatus 254 Timeout was reached"}));
    EXPECT_EQ(log.count("5 Unexpected error: Timeout was reached"), 1);
    EXPECT_TRUE(waits.seconds.empty());
}

TEST_F(Remote, FailingReportReachesTheCaller) {
    // Here the report itself fails. There is nothing left to report that to, so the exception
    // leaves update_remote instead of becoming a result code.
    script.queued["status"] = {Script::timeout()};
    EXPECT_THROW(run(), std::runtime_error);
}

TEST_F(Remote, EmptySettingsRepliesMergeNothing) {
    // The settings requests leave the document as they got it: reset, so nothing of the
    // login reply may be merged as settings.
    const std::string before = readFile(settingsPath);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(script.calls, flow({"getConfig", "postStatus 0 OK"}));
    // Index 1 follows the login reply with its accessToken and index 3 the version reply. A
    // document that was not reset would still hold those values and, with no scripted reply to
    // replace them, they would be merged into the settings.
    EXPECT_TRUE(script.documentNullAtCall[1]);  // getLogin
    EXPECT_TRUE(script.documentNullAtCall[3]);  // getConfig
    // Compares the file's full text, so even a rewrite with the same values in another layout
    // would be noticed.
    EXPECT_EQ(readFile(settingsPath), before);
}

}  // namespace
