// download_and_install with the real gzip, tar and cp against the kit's HTTPS server,
// whose throwaway authority the download is told to trust.
#include <cstdlib>

#include "kit_https_server.h"
#include "updater_test_support.h"
#include "vantor/exceptions.h"

namespace {

using namespace updater_test;
using kit::KitServer;
using nlohmann::json;

// Percent-decoding of a request path as the server saw it.
std::string decoded(const std::string& path) {
    // A '%' is decoded only when two characters follow it. In "a%20b" the '%' is at index 1, "20"
    // read as hex gives 32, a blank, and i moves to 3 so that the loop goes on at 'b'. A '%' too
    // near the end is copied as it stands, and two characters that are no hex digits make
    // std::stoi throw.
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            out += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

// Each test gets its own server, folders and package. SetUp builds a valid package with a matching
// hash file, and a test then spoils just the part it is about.
class Install : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        // The unpack folder firmware/tmp is left out on purpose: the installation has to create
        // it, and the first test expects it to be gone again at the end.
        ASSERT_EQ(sh({"mkdir", "-p", "--", tmp / "firmware", tmp / "root"}), 0);
        updater.setPaths({tmp / "firmware/tmp", tmp / "root", tmp / "from", tmp / "to"});
        updater.setDownloadLimits({10, 3, 1000, 60});
        updater.setDownloadCaFile(server.caFile());
        // The name with a blank in "new tool" takes quoting through packing, unpacking and
        // copying.
        makePackage(tmp.path(), server.dir().string() + "/update.tar.gz",
                    {{"etc/vantor/installed.conf", "installed\n"}, {"opt/new tool", "tool"}});
    }
    // Serves the package and its hash file under `path` (as the server sees it).
    void servePackage(const std::string& path) {
        // The routes name files in server.dir(), not their content, so a test may rewrite the
        // package or its hash file after this call and the next download gets the new bytes.
        // `path` must be in its percent-encoded form where the URL needs encoding.
        server.routes({{"GET " + path, {{"file", "update.tar.gz"}}},
                       {"GET " + path + ".md5", {{"file", "update.tar.gz.md5"}}}});
    }
    std::string package() const { return tmp / "firmware/update.tar.gz"; }
    // The update_error text of an installation, "" when it succeeded.
    std::string installError(const std::string& url, const std::string& pkg) {
        // Only update_error is turned into text. Another exception leaves the helper and fails the
        // test, and a non-zero return is recorded as a failure even though "" is returned.
        try {
            EXPECT_EQ(updater.download_and_install(url, pkg), 0);
            return "";
        } catch (const vantor::update_error& e) {
            return e.what();
        }
    }

    // Members are built in this order and destroyed in reverse: the updater's wait function points
    // into `waits`, so `waits` has to be declared before `updater`.
    KitServer server;
    Waits waits;
    Updater updater{nullptr, waits.fn()};
};

TEST_F(Install, PackageIsCheckedUnpackedAndItsOverlayInstalled) {
    // Left over from an earlier run that failed half-way.
    ASSERT_EQ(sh({"mkdir", "-p", "--", tmp / "firmware/tmp/stale"}), 0);
    // The intermediate archive is the package name without ".gz", so this file lies exactly where
    // the new archive has to go.
    writeFile(tmp / "firmware/update.tar", "stale");
    writeFile(tmp / "root/etc-placeholder", "kept");
    servePackage("/pkg/update.tar.gz");

    EXPECT_EQ(installError(server.url("127.0.0.1") + "/pkg/update.tar.gz", package()), "");
    EXPECT_EQ(readFile(tmp / "root/etc/vantor/installed.conf"), "installed\n");
    EXPECT_EQ(readFile(tmp / "root/opt/new tool"), "tool");
    // The overlay is copied over the existing root, which must not be emptied or replaced.
    EXPECT_EQ(readFile(tmp / "root/etc-placeholder"), "kept");
    // The package and its hash file stay; what was unpacked goes.
    EXPECT_EQ(readFile(package()), readFile(server.dir().string() + "/update.tar.gz"));
    EXPECT_TRUE(exists(package() + ".md5"));
    EXPECT_FALSE(exists(tmp / "firmware/update.tar"));
    EXPECT_FALSE(exists(tmp / "firmware/tmp"));
    // The base fixture sets the state to -1, so 3 can only have been written by the installation.
    EXPECT_EQ(state(), 3);
}

TEST_F(Install, UrlWithBlankSemicolonAndQuotesIsFetchedUnchanged) {
    // Unquoted in a shell line, the semicolon would split the command, and $(touch x) and `id`
    // would be run. The server's record shows whether the text arrived literally.
    const std::string path = "/dl/a b;c'd\"$(touch x)`id`.tar.gz";
    // The blanks, the double quote and the backticks go out percent-encoded.
    servePackage("/dl/a%20b;c'd%22$(touch%20x)%60id%60.tar.gz");
    EXPECT_EQ(installError(server.url("127.0.0.1") + path, package()), "");
    const auto requests = server.requests();
    // An assertion rather than an expectation, as the next lines index both entries. The package
    // is requested first, its hash file second.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(decoded(requests[0]["path"]), path);
    EXPECT_EQ(decoded(requests[1]["path"]), path + ".md5");
    EXPECT_EQ(readFile(tmp / "root/etc/vantor/installed.conf"), "installed\n");
}

struct RefusedCase {
    const char* name;
    const char* url;   // "{}" stands for the server's https address
    const char* pkg;   // relative to the test folder
    const char* error;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// The expected text also shows how far a case gets. Nothing needs to listen on port 1 for
// PlainHttp, because the scheme is refused before a download is tried, while the last two cases
// pass the name checks and fail in the download.
const RefusedCase kRefused[] = {
    {"PlainHttp", "http://127.0.0.1:1/pkg/update.tar.gz", "firmware/update.tar.gz",
     "Update package url must be https"},
    {"ControlCharacter", "{}/pkg/update.tar.gz\n", "firmware/update.tar.gz",
     "Update package url must be https"},
    {"PackageNameWithoutGz", "{}/pkg/update.tar.gz", "firmware/update.tar",
     "Update package name must end in .gz"},
    {"GzNotAtTheEnd", "{}/pkg/update.tar.gz", "firmware/update.gz.tar",
     "Update package name must end in .gz"},
    {"MissingPackage", "{}/pkg/none.tar.gz", "firmware/update.tar.gz",
     "Cannot get update package (wget)"},
    {"LineTooLong", "{}/pkg/update.tar.gz?", "firmware/update.tar.gz",
     "Cannot get update package (wget)"},
};

class InstallRefused : public Install, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(InstallRefused, NothingIsInstalled) {
    const RefusedCase& c = GetParam();
    // The good package is served in every case, so a refusal comes from the case's own URL or
    // package name; only MissingPackage asks for a path without a route.
    servePackage("/pkg/update.tar.gz");
    std::string url = c.url;
    // rfind with position 0 matches at the start only, so this is a prefix test.
    // "{}/pkg/none.tar.gz" becomes the server's address plus "/pkg/none.tar.gz", and the plain
    // http URL stays as it is.
    if (url.rfind("{}", 0) == 0) url = server.url("127.0.0.1") + url.substr(2);
    // The 1100 characters are added here to keep the table readable; they land behind the '?' and
    // leave the path itself valid.
    if (std::string(c.name) == "LineTooLong") url += std::string(1100, 'x');
    EXPECT_EQ(installError(url, tmp / c.pkg), c.error);
    // SetUp creates the root empty, so an "etc" folder could only come from the overlay.
    EXPECT_FALSE(exists(tmp / "root/etc"));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Install, HashMismatchInstallsNothingUnlessForced) {
    servePackage("/pkg/update.tar.gz");
    // Replaces the matching hash file from SetUp with a well-formed line whose digest is wrong, so
    // the comparison fails and not the parsing.
    writeFile(server.dir().string() + "/update.tar.gz.md5", std::string(32, '0') + "  update.tar.gz\n");
    const std::string url = server.url("127.0.0.1") + "/pkg/update.tar.gz";
    EXPECT_EQ(installError(url, package()), "Hashsum not ok (md5sum)");
    EXPECT_FALSE(exists(tmp / "root/etc"));

    // The same mismatch is now let through. The flag has to be set after the refused run, and the
    // base fixture resets it for the next test.
    UpdaterFlags::get().force = true;
    EXPECT_EQ(installError(url, package()), "");
    EXPECT_EQ(readFile(tmp / "root/etc/vantor/installed.conf"), "installed\n");
}

TEST_F(Install, FailingTarLeavesTheUnpackFolderAndTheNextRunCopes) {
    // A gzip stream that holds no tar archive: gzip passes, tar fails.
    const std::string bad = server.dir().string() + "/update.tar.gz";
    ASSERT_EQ(vantor::execute_command("echo 'not a tar archive' | gzip -c > " + vantor::shell_quote(bad)), 0);
    // The hash must match, or the run would stop at the hash check before reaching tar. The file
    // holds the bare digest without a name, which the check accepts as well.
    writeFile(bad + ".md5", md5Tool(bad));
    servePackage("/pkg/update.tar.gz");
    const std::string url = server.url("127.0.0.1") + "/pkg/update.tar.gz";
    EXPECT_EQ(installError(url, package()), "Cannot untar update package (tar)");
    EXPECT_TRUE(exists(tmp / "firmware/tmp"));
    EXPECT_FALSE(exists(tmp / "root/etc"));

    // Overwrites both served files under the same routes. The second run starts with the unpack
    // folder of the failed one still in place.
    makePackage(tmp.path(), bad, {{"etc/vantor/installed.conf", "second\n"}});
    EXPECT_EQ(installError(url, package()), "");
    EXPECT_EQ(readFile(tmp / "root/etc/vantor/installed.conf"), "second\n");
}

TEST_F(Install, StalledServerEndsTheDownload) {
    // The server takes the request and never answers: the stall limit ends it.
    server.routes({{"GET /pkg/update.tar.gz", {{"silent", true}}}});
    EXPECT_EQ(installError(server.url("127.0.0.1") + "/pkg/update.tar.gz", package()),
              "Cannot get update package (wget)");
}

TEST_F(Install, UntrustedServerIsRefused) {
    KitServer untrusted({"--untrusted"});
    servePackage("/pkg/update.tar.gz");
    EXPECT_EQ(installError(untrusted.url("127.0.0.1") + "/pkg/update.tar.gz", package()),
              "Cannot get update package (wget)");
    // This server has no routes, so the error text alone could also mean a missing file. The empty
    // request list shows that the connection ended before a request was sent.
    EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
