#include "vantor/parameters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "test_support.h"

using nlohmann::json;
using vantor::CameraSettings;
using vantor::CrsfSettings;
using vantor::Parameters;
using vantor::ParametersConstants;
using vantor::test::CaptureFd;
using vantor::test::readFile;
using vantor::test::TempDir;
using vantor::test::writeFile;

namespace {

// Expected values are written out here and not taken from Parameters::defaults(), so a changed
// default makes these tests fail. The camera object is compared as JSON, where key order does not
// matter.
void expectDefaults(const Parameters& p) {
    EXPECT_EQ(p.token(), "");
    EXPECT_EQ(p.wsUrl(), "");
    EXPECT_TRUE(p.stunServers().empty());
    EXPECT_TRUE(p.turnServers().empty());
    EXPECT_EQ(p.camUrl(), "rtsp://127.0.0.1:554/usb/0");
    EXPECT_EQ(p.cameraSettings().asJson(), json::parse(R"({"codec":"h264","bitrate":2000,"resolutionPreset":"1280x720"})"));
    EXPECT_EQ(p.wifiSettings().asJson(), json::object());
    EXPECT_EQ(p.crsfBaud(), 420000u);
    EXPECT_EQ(p.crsfMode(), CrsfSettings::FlightController);
    EXPECT_EQ(p.mavBaud(), 115200u);
    EXPECT_EQ(p.updaterPassword(), "");
}

}  // namespace

TEST(Parameters, MissingFileGivesDefaultsAndCreatesNothing) {
    TempDir dir;
    Parameters p(dir / "settings.json");
    // An absent file is a normal start and no failure, so init() returns true; a damaged one makes
    // it return false.
    EXPECT_TRUE(p.init());
    expectDefaults(p);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(Parameters, PartialFileKeepsItsKeysAndDefaultsTheRest) {
    TempDir dir;
    // Defaults fill gaps at each level: whole settings such as mavBaud, single keys inside
    // cameraSettings (only bitrate is given), and the missing username of the second TURN entry,
    // which becomes empty.
    writeFile(dir / "settings.json", R"({"token":"tok","crsfBaud":9600,"crsfMode":"rx",
        "turnServers":[{"url":"turn:t.example:3478","username":"u","password":"pw"},{"url":"turn:x"}],
        "stunServers":["stun:s1","stun:s2"],"cameraSettings":{"bitrate":800}})");
    Parameters p(dir / "settings.json");
    // Read without calling init(), so this also shows that the constructor has loaded the file.
    EXPECT_EQ(p.token(), "tok");
    EXPECT_EQ(p.crsfBaud(), 9600u);
    EXPECT_EQ(p.crsfMode(), CrsfSettings::Receiver);
    EXPECT_EQ(p.stunServers(), (std::vector<std::string>{"stun:s1", "stun:s2"}));
    auto turn = p.turnServers();
    ASSERT_EQ(turn.size(), 2u);
    EXPECT_EQ(turn[0].url, "turn:t.example:3478");
    EXPECT_EQ(turn[0].username, "u");
    EXPECT_EQ(turn[0].password, "pw");
    EXPECT_EQ(turn[1].username, "");
    auto camera = p.cameraSettings();
    EXPECT_EQ(camera.bitrate, 800u);
    EXPECT_EQ(camera.codec, CameraSettings::H264);
    EXPECT_EQ(camera.resolutionPreset, "1280x720");
    EXPECT_EQ(p.mavBaud(), 115200u);
    EXPECT_EQ(p.camUrl(), "rtsp://127.0.0.1:554/usb/0");
}

// A damaged file is reported, never rewritten, and its secret never shows in the log.
TEST(Parameters, DamagedFileGivesDefaultsAndStaysByteIdentical) {
    struct Case {
        const char* text;
        bool tokenKept;  // a wrong type in one setting spares the others
    };
    // The first four texts cannot be parsed or are no object, so nothing in them is used and the
    // token is lost as well. The others are sound objects with one unfit setting, which alone
    // falls back to its default.
    const Case cases[] = {
        {R"({"updaterPassword":"s3cr3tpw", "token":"tok", )", false},
        {R"(["updaterPassword","s3cr3tpw"])", false},
        {R"("s3cr3tpw")", false},
        {"", false},
        {R"({"updaterPassword":"s3cr3tpw","token":"tok","crsfBaud":"fast"})", true},
        {R"({"updaterPassword":"s3cr3tpw","token":"tok","mavBaud":-1})", true},
        {R"({"updaterPassword":"s3cr3tpw","token":"tok","mavBaud":1.5})", true},
        {R"({"updaterPassword":"s3cr3tpw","token":"tok","crsfMode":"xx"})", true},
        {R"({"updaterPassword":"s3cr3tpw","token":"tok","stunServers":"stun:a"})", true},
        {R"({"updaterPassword":"s3cr3tpw","token":"tok","turnServers":[{"username":"u"}]})", true},
        {R"({"updaterPassword":"s3cr3tpw","token":"tok","cameraSettings":{"codec":"vp8"}})", true},
        {R"({"updaterPassword":"s3cr3tpw","token":"tok","wifiSettings":[1]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const std::string path = dir / "settings.json";
        writeFile(path, c.text, 0600);
        // Capturing starts before the constructor, because both it and init() may log.
        CaptureFd err(STDERR_FILENO);
        Parameters p(path);
        bool ok = p.init();
        std::string log = err.stop();
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find(path), std::string::npos) << log;
        // Looks for the first part of the secret only, so a shortened excerpt of the file in the
        // log would be caught too.
        EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
        EXPECT_EQ(readFile(path), c.text);
        // The token tells the two kinds of damage apart. The checks after it hold for both,
        // because no case carries a usable value for those settings.
        EXPECT_EQ(p.token(), c.tokenKept ? "tok" : "");
        EXPECT_EQ(p.crsfBaud(), 420000u);
        EXPECT_EQ(p.mavBaud(), 115200u);
        EXPECT_EQ(p.crsfMode(), CrsfSettings::FlightController);
        EXPECT_EQ(p.cameraSettings().codec, CameraSettings::H264);
        EXPECT_TRUE(p.stunServers().empty());
    }
}

TEST(Parameters, SaveIsAtomicPrivateAndReadsBack) {
    TempDir dir;
    const std::string path = dir / "etc/vantor/settings.json";  // folder missing
    Parameters p(path);
    // The merge changes memory only. serverExtra is a key the class has no getter for, and it has
    // to come through the save untouched.
    ASSERT_TRUE(p.merge(R"({"token":"tok","updaterPassword":"12345678","serverExtra":{"a":1}})"));
    p.setCameraSettings(json::parse(R"({"codec":"h265","bitrate":3500,"resolutionPreset":"1920x1080"})"));
    p.setCrsfMode(CrsfSettings::Transmitter);
    p.setMavBaud(57600);
    // The folder etc/vantor does not exist yet, so save() has to create it before it can write.
    ASSERT_TRUE(p.save());

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Owner-only access, since the file holds the token and the updater password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "etc/vantor")) names.push_back(e.path().filename());
    // The listing would also reveal a temporary file under a name other than the one checked
    // above.
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});

    auto doc = json::parse(readFile(path));
    EXPECT_EQ(doc["serverExtra"], json::parse(R"({"a":1})"));  // unknown keys survive
    EXPECT_EQ(doc["crsfMode"], "tx");
    EXPECT_EQ(doc["cameraSettings"]["codec"], "h265");

    // A fresh object on the same path: what it returns can only have come from the disk.
    Parameters again(path);
    EXPECT_EQ(again.token(), "tok");
    EXPECT_EQ(again.updaterPassword(), "12345678");
    EXPECT_EQ(again.crsfMode(), CrsfSettings::Transmitter);
    EXPECT_EQ(again.mavBaud(), 57600u);
    EXPECT_EQ(again.cameraSettings().asJson(), p.cameraSettings().asJson());
}

TEST(Parameters, SaveReplacesAStaleTemporaryAndAnOpenFileMode) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    writeFile(path, R"({"token":"old"})", 0644);
    // A leftover such as an interrupted save could leave behind. It must neither block the new
    // save nor pass its wide mode or its content on to the final file.
    writeFile(path + ".tmp", "leftover", 0666);
    Parameters p(path);
    ASSERT_TRUE(p.merge(R"({"token":"new"})"));
    ASSERT_TRUE(p.save());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The old file was 0644. The saved one has the mode of a new private file and does not inherit
    // that of the file it replaces.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(json::parse(readFile(path))["token"], "new");
}

TEST(Parameters, SaveFailureIsReportedAndLeavesNothing) {
    TempDir dir;
    // A regular file where a folder is needed makes the save fail for any user, root included,
    // which a folder without write permission would not.
    writeFile(dir / "plain", "not a folder");
    Parameters p(dir / "plain/settings.json");
    CaptureFd err(STDERR_FILENO);
    EXPECT_FALSE(p.save());
    EXPECT_NE(err.stop().find("not saved"), std::string::npos);
    EXPECT_EQ(readFile(dir / "plain"), "not a folder");
}

TEST(Parameters, DamagedFileIsOverwrittenOnlyByADeliberateSave) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    writeFile(path, "{broken");
    Parameters p(path);
    // Setters and resetToDefault() leave the disk alone, so the broken text is still there for
    // someone to repair until save() is called.
    p.setCrsfBaud(115200);
    p.resetToDefault();
    EXPECT_EQ(readFile(path), "{broken");
    ASSERT_TRUE(p.save());
    EXPECT_EQ(json::parse(readFile(path)), Parameters::defaults());
}

TEST(Parameters, ResetKeepsTheUpdaterLoginAndDropsTheUserSettings) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    Parameters p(path);
    ASSERT_TRUE(p.merge(R"({"updaterPassword":"s3cret","wsUrl":"wss://s.example/ws"})"));
    p.setCrsfBaud(115200);
    p.resetToDefault();
    ASSERT_TRUE(p.save());
    Parameters reloaded(path);
    ASSERT_TRUE(reloaded.init());
    EXPECT_EQ(reloaded.updaterPassword(), "s3cret");
    EXPECT_EQ(reloaded.crsfBaud(), Parameters::defaults().at("crsfBaud").get<uint32_t>());
    EXPECT_EQ(reloaded.wsUrl(), Parameters::defaults().at("wsUrl").get<std::string>());
}

// The updater may renew the login after the link client loaded the store: the reset
// keeps the renewed one, not the one the link client read at its start.
TEST(Parameters, ResetKeepsTheUpdaterLoginAsSavedSince) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    Parameters linkClient(path);
    ASSERT_TRUE(linkClient.merge(R"({"updaterPassword":"old"})"));
    ASSERT_TRUE(linkClient.save());
    Parameters updater(path);
    ASSERT_TRUE(updater.merge(R"({"updaterPassword":"renewed"})"));
    ASSERT_TRUE(updater.save());
    linkClient.resetToDefault();
    ASSERT_TRUE(linkClient.save());
    Parameters reloaded(path);
    ASSERT_TRUE(reloaded.init());
    EXPECT_EQ(reloaded.updaterPassword(), "renewed");
}

TEST(Parameters, MergeTakesFittingPatchesAndRefusesTheRest) {
    struct Case {
        const char* patch;
        bool accepted;
    };
    // An accepted patch may hold unknown keys and null, which brings back a default. Refused are
    // wrong types, 4294967296 (2^32, one past the 32-bit range), a resolution without the WxH
    // form, a TURN url that is no text, and whole documents that are no object or do not parse.
    const Case cases[] = {
        {R"({"wsUrl":"wss://s.example/ws","stunServers":["stun:a"]})", true},
        {R"({"cameraSettings":{"bitrate":900}})", true},  // merged into the current object
        {R"({"token":null})", true},                      // back to its default
        {R"({"newServerKey":[1,2]})", true},
        {R"({"wsUrl":5})", false},
        {R"({"crsfBaud":4294967296})", false},
        {R"({"cameraSettings":{"resolutionPreset":"big"}})", false},
        {R"({"turnServers":[{"url":1}]})", false},
        {R"([1,2])", false},
        {R"("text")", false},
        {R"({"wsUrl":)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        TempDir dir;
        Parameters p(dir / "settings.json");
        // A start away from the defaults: if a refused patch reset the token or the codec, the
        // comparison below would notice.
        ASSERT_TRUE(p.merge(R"({"token":"tok","cameraSettings":{"codec":"h265"}})"));
        // Taken before the patch, because a refusal has to leave each of these values as it was.
        json before = json::object({{"token", p.token()},
                                    {"wsUrl", p.wsUrl()},
                                    {"camera", p.cameraSettings().asJson()},
                                    {"crsfBaud", p.crsfBaud()}});
        EXPECT_EQ(p.merge(c.patch), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(p.token(), before["token"]);
            EXPECT_EQ(p.wsUrl(), before["wsUrl"]);
            EXPECT_EQ(p.cameraSettings().asJson(), before["camera"]);
            EXPECT_EQ(p.crsfBaud(), before["crsfBaud"]);
        }
    }
    TempDir dir;
    Parameters p(dir / "settings.json");
    ASSERT_TRUE(p.merge(R"({"token":"tok","cameraSettings":{"codec":"h265"}})"));
    // Two effects in one patch: bitrate 900 joins the stored camera object, which keeps h265, and
    // null empties the token.
    ASSERT_TRUE(p.merge(R"({"cameraSettings":{"bitrate":900},"token":null})"));
    EXPECT_EQ(p.cameraSettings().codec, CameraSettings::H265);
    EXPECT_EQ(p.cameraSettings().bitrate, 900u);
    EXPECT_EQ(p.token(), "");
}

TEST(Parameters, SettersRefuseObjectsThatDoNotFit) {
    TempDir dir;
    Parameters p(dir / "settings.json");
    // Unlike merge(), which returns false, the setters throw. A bitrate of 0 has the right type
    // but is out of range, and "1280*720" has the wrong separator.
    const json bad[] = {json::array(), json::parse(R"({"codec":"mjpeg"})"), json::parse(R"({"bitrate":"2000"})"),
                        json::parse(R"({"bitrate":0})"), json::parse(R"({"resolutionPreset":"1280*720"})")};
    for (const auto& b : bad) EXPECT_THROW(p.setCameraSettings(b), std::invalid_argument) << b;
    // After five refusals the camera is still at its defaults, so no part of a bad object was
    // taken over.
    EXPECT_EQ(p.cameraSettings().asJson(), CameraSettings{}.asJson());
    // This is a JSON string, not an object with that key.
    EXPECT_THROW(p.setWifiSettings(json("ssid")), std::invalid_argument);
    p.setWifiSettings(json::parse(R"({"ssid":"net","psk":"x"})"));
    EXPECT_EQ(p.wifiSettings().asJson()["ssid"], "net");
}

// Readers never see a half-written camera object while writers and saves run.
TEST(Parameters, ConcurrentGettersSettersAndSaves) {
    TempDir dir;
    Parameters p(dir / "settings.json");
    // a and b differ in all three fields, so an object mixed from both equals neither and is
    // noticed.
    const json a = json::parse(R"({"codec":"h264","bitrate":1000,"resolutionPreset":"640x480"})");
    const json b = json::parse(R"({"codec":"h265","bitrate":4000,"resolutionPreset":"1920x1080"})");
    // Readers may run before any writer: start from one of the two values.
    p.setCameraSettings(a);
    // Atomic because several readers may set it at once; failures are gathered here and checked
    // after the threads have ended.
    std::atomic<bool> mismatch{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 300; ++i) {
                // Adding w makes neighbouring writers store opposite values in the same round,
                // which raises the chance of a clash.
                p.setCameraSettings((i + w) % 2 ? a : b);
                p.setCrsfBaud(i % 2 ? 420000 : 115200);
                p.merge(i % 2 ? R"({"token":"one"})" : R"({"token":"two"})");
                // Runs at i = 0, 50, up to 250: six saves for each writer, 18 in all, mixed in
                // with the changes.
                if (i % 50 == 0) p.save();
            }
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 600; ++i) {
                // Each getter is a call of its own, so camera, baud and token may stem from
                // different moments. Only the camera object has to be consistent in itself.
                json cam = p.cameraSettings().asJson();
                auto baud = p.crsfBaud();
                auto token = p.token();
                // The empty token is valid until the first merge. The baud needs no such extra
                // value, as its default, 420000, is also one of the two written.
                if ((cam != a && cam != b) || (baud != 420000 && baud != 115200) || (token != "one" && token != "two" && token != ""))
                    mismatch = true;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(mismatch);
    // Which save came last is open, but whatever it left must be a complete file that loads
    // without complaint.
    Parameters reread(dir / "settings.json");
    EXPECT_TRUE(reread.init());
}

TEST(ParametersConstants, FileValuesDefaultsAndDamage) {
    TempDir dir;
    // The defaults are seen first through an absent file; this object also serves below as the
    // reference for probeHosts.
    ParametersConstants missing(dir / "none.json");
    EXPECT_EQ(missing.serverUrl(), "vantor-server.local");
    EXPECT_EQ(missing.probeHosts(), (std::vector<std::string>{"google.com", "cloudflare.com"}));

    writeFile(dir / "c.json", R"({"serverUrl":"srv.example","probeHosts":["a.example","b.example"]})");
    ParametersConstants given(dir / "c.json");
    EXPECT_EQ(given.serverUrl(), "srv.example");
    EXPECT_EQ(given.probeHosts(), (std::vector<std::string>{"a.example", "b.example"}));

    // Text where a list is expected spoils only its own key: serverUrl is still taken from the
    // file, while the hosts fall back.
    writeFile(dir / "p.json", R"({"serverUrl":"srv.example","probeHosts":"a.example"})");
    ParametersConstants partly(dir / "p.json");
    EXPECT_EQ(partly.serverUrl(), "srv.example");
    EXPECT_EQ(partly.probeHosts(), missing.probeHosts());

    writeFile(dir / "d.json", "{");
    ParametersConstants damaged(dir / "d.json");
    EXPECT_EQ(damaged.serverUrl(), "vantor-server.local");
}

// Another program's save between this one's load and save stays, except for the
// settings this one changed.
TEST(Parameters, SaveKeepsWhatAnotherProgramSavedMeanwhile) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    writeFile(path, R"({"token":"t0","mavBaud":57600})", 0600);
    Parameters mine(path), theirs(path);
    theirs.setMavBaud(921600);
    ASSERT_TRUE(theirs.merge(R"({"token":"t1"})"));
    ASSERT_TRUE(theirs.save());
    mine.setCrsfBaud(115200);
    ASSERT_TRUE(mine.save());
    auto doc = json::parse(readFile(path));
    EXPECT_EQ(doc["token"], "t1");
    EXPECT_EQ(doc["mavBaud"], 921600);
    EXPECT_EQ(doc["crsfBaud"], 115200);
    EXPECT_EQ(mine.mavBaud(), 921600u);  // the store now holds what was saved
}

TEST(Parameters, SaveOverAFileThatCannotBeReadIsRefusedAndKeepsIt) {
    for (const char* damage : {"{broken", R"({"token":1e400})", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"}) {
        TempDir dir;
        const std::string path = dir / "settings.json";
        writeFile(path, damage, 0600);
        Parameters p(path);
        EXPECT_FALSE(p.init()) << damage;
        p.setMavBaud(9600);
        CaptureFd err(STDERR_FILENO);
        EXPECT_FALSE(p.save()) << damage;
        EXPECT_NE(err.stop().find("kept for repair"), std::string::npos);
        EXPECT_EQ(readFile(path), damage);
        EXPECT_FALSE(p.merge(R"({"camUrl":1e400})"));
    }
}
