// Package download, hash check and install; the two MD5 helpers.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

#include "Updater.h"
#include "UpdaterFlags.h"
#include "logger.h"
#include "vantor/exceptions.h"
#include "vantor/md5.h"
#include "vantor/shell.h"

using vantor::level;
using vantor::Logger;

namespace {

// Counts the terminating null as well, so the longest command has 1023 characters.
constexpr std::size_t kCommandBuffer = 1024;

bool fileExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links; directories and devices do not count as files.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The digest as 32 lowercase hexadecimal digits, or "" when the file cannot be hashed.
std::string hashOf(const std::string& path) {
    unsigned char digest[16];
    if (!fileExists(path) || vantor::md5sum(path, digest) < 0) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : digest) {
        // High half first: 0x3f becomes "3f".
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    return text;
}

// Only an https address without control characters goes to the downloader; quoting
// keeps everything else (blanks, quotes, semicolons) inside its one argument.
bool acceptableUrl(const std::string& url) {
    if (url.rfind("https://", 0) != 0 || url.size() <= 8) return false;
    for (unsigned char c : url)
        if (std::iscntrl(c)) return false;
    return true;
}

// The tool takes the shell's place, so that it is the child that ends with the
// updater, however the updater ends.
std::string asTheShell(const std::string& commandLine) { return "exec " + commandLine; }

}  // namespace

int runCommand(const std::vector<std::string>& words) {
    std::string line;
    if (!vantor::build_command(line, words, kCommandBuffer)) return -1;
    return vantor::execute_command(asTheShell(line), kToolTimeLimit);
}

// Compares the file's digest with the one stored beside it in "<path>.md5". A missing digest file
// leaves `stored` empty, which never equals a computed digest and so gives 1.
int check_md5(const std::string& path) {
    setFlashState(kStateChecking);
    std::string computed = hashOf(path);
    // Tested before the force flag, so an unhashable file gives 2 even with --force.
    if (computed.empty()) {
        Logger::log(level::error, "Failed to hash file: %s", path.c_str());
        setFlashState(kStateFailed);
        return 2;
    }
    std::string stored;
    std::ifstream hashFile(path + ".md5");
    if (hashFile) {
        std::getline(hashFile, stored);
        // Drops what follows the digest, such as the file name in md5sum output.
        if (stored.size() > 32) stored.resize(32);
    }
    if (UpdaterFlags::get().force) {
        Logger::log(level::warn, "Skipping md5 check");
        return 1;
    }
    Logger::log(level::info, "Comparing MD5...");
    Logger::log(level::info, "From file: %s", stored.c_str());
    Logger::log(level::info, "From firm: %s", computed.c_str());
    // The comparison is case-sensitive; a digest in capitals counts as different.
    if (stored != computed) return 1;
    Logger::log(level::warn, "MD5 is equal... skip");
    setFlashState(kStateDone);
    return 0;
}

bool write_md5(const std::string& path) {
    std::string computed = hashOf(path);
    if (computed.empty()) {
        Logger::log(level::error, "Failed to hash %s", path.c_str());
        setFlashState(kStateFailed);
        return false;
    }
    std::ofstream hashFile(path + ".md5", std::ios::trunc);
    // Written without a line break; check_md5() reads it back with getline.
    if (hashFile) hashFile << computed;
    hashFile.close();
    ::sync();
    return true;
}

void Updater::run(const std::string& commandLine, const std::string& errorText) {
    if (vantor::execute_command(asTheShell(commandLine), kToolTimeLimit) != 0)
        throw vantor::update_error(errorText);
}

int Updater::download_and_install(const std::string& url, const std::string& packagePath) {
    static const std::string kSuffix = ".gz";
    if (packagePath.size() <= kSuffix.size() ||
        packagePath.compare(packagePath.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        throw vantor::update_error("Update package name must end in .gz");
    if (!acceptableUrl(url)) throw vantor::update_error("Update package url must be https");
    const std::string archive = packagePath.substr(0, packagePath.size() - kSuffix.size());
    const std::string& unpackDir = m_paths.unpackDir;

    // Every command is built from quoted words; one that would not fit is refused.
    auto command = [](const std::vector<std::string>& words, const std::string& errorText) {
        std::string line;
        if (!vantor::build_command(line, words, kCommandBuffer))
            throw vantor::update_error(errorText);
        return line;
    };
    // In process, so that nothing of it outlives the updater. An address that would not
    // have fit a command line is refused as before.
    auto download = [&](const std::string& from, const std::string& to, const char* error) {
        if (from.size() + to.size() + 32 > kCommandBuffer ||
            !downloadFile(from, to, m_limits, m_caFile))
            throw vantor::update_error(error);
    };

    setFlashState(kStateDownloading);
    const char* kMkdir = "Cannot create dir for unpack update package (mkdir)";
    // What an interrupted run left unpacked must not be installed with this package.
    const char* kRmTmp = "Cannot remove temp update path (rm)";
    run(command({"rm", "-rf", "--", unpackDir}, kRmTmp), kRmTmp);
    run(command({"mkdir", "-pv", "--", unpackDir}, kMkdir), kMkdir);
    download(url, packagePath, "Cannot get update package (wget)");
    download(url + ".md5", packagePath + ".md5", "Cannot get md5 file (wget)");

    int hash = check_md5(packagePath);
    if (!(hash == 0 || (hash == 1 && UpdaterFlags::get().force)))
        throw vantor::update_error("Hashsum not ok (md5sum)");

    setFlashState(kStateWriting);
    const char* kRmArchive = "Cannot delete already unzipped update package (rm)";
    run(command({"rm", "-rfv", "--", archive}, kRmArchive), kRmArchive);
    const char* kGzip = "Cannot unzip update package (gzip)";
    run(command({"gzip", "-d", "-k", "--", packagePath}, kGzip), kGzip);
    const char* kTar = "Cannot untar update package (tar)";
    run(command({"tar", "-x", "-v", "-f", archive, "-C", unpackDir}, kTar), kTar);
    run(command({"rm", "-rfv", "--", archive}, kRmArchive), kRmArchive);

    // The trailing "/*" stays outside the quotes so that the shell expands it.
    const char* kCp = "Cannot copy/replace update firmware (cp)";
    std::string copy = command({"cp", "-rfv", "--"}, kCp) + " " +
                       vantor::shell_quote(unpackDir + "/package_overlay") + "/* " +
                       vantor::shell_quote(m_paths.installRoot);
    if (copy.size() + 1 > kCommandBuffer) throw vantor::update_error(kCp);
    run(copy, kCp);
    run(command({"rm", "-rfv", "--", unpackDir}, kRmTmp), kRmTmp);
    ::sync();
    return 0;
}
