/*
 * Reads JSON configuration files and converts their numbers with range checks. readJsonFile loads
 * the whole file, passes it to parseJson, which enforces the depth limit, and then insists on an
 * object at the top. Failures come back as return values with a reason in why, not as parser
 * exceptions.
 */
#include "json_util.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace vantor::detail {

// The unsigned case comes first because is_number_integer is true for unsigned values too, and
// reading a huge one as int64_t would turn it negative. 4294967295 passes and 4294967296 does not;
// out is untouched on failure.
bool toUint32(const nlohmann::json& value, uint32_t& out) {
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v > std::numeric_limits<uint32_t>::max()) return false;
        out = static_cast<uint32_t>(v);
        return true;
    }
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
        out = static_cast<uint32_t>(v);
        return true;
    }
    return false;
}

bool toInt32(const nlohmann::json& value, int& out) {
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
        out = static_cast<int>(v);
        return true;
    }
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
        out = static_cast<int>(v);
        return true;
    }
    return false;
}

bool parseJson(const std::string& text, nlohmann::json& out, std::string& why) {
    bool tooDeep = false;
    // Returning false makes the parser drop the value, so from the first level that is too deep
    // nothing more is stored. Parsing still runs to the end, so a later syntax error is reported
    // in place of the depth.
    auto limit = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxJsonDepth) tooDeep = true;
        return !tooDeep;
    };
    try {
        out = nlohmann::json::parse(text, limit);
    } catch (const nlohmann::json::parse_error& e) {
        why = "is not valid JSON (at byte " + std::to_string(e.byte) + ")";
        return false;
    } catch (const nlohmann::json::exception& e) {
        // A number out of range among them: the library's id says which kind.
        why = "cannot be read as JSON (error " + std::to_string(e.id) + ")";
        return false;
    }
    if (tooDeep) {
        why = "nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    return true;
}

// Missing is kept for ENOENT alone and leaves why unset. An empty file is Damaged, since no text
// is not valid JSON. Use out only after Ok: a top-level array, for example, is stored there before
// it is refused.
JsonFile readJsonFile(const std::string& path, nlohmann::json& out, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return JsonFile::Missing;
        why = std::string("cannot be opened: ") + std::strerror(errno);
        return JsonFile::Damaged;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is built before close, which may overwrite errno.
            why = std::string("cannot be read: ") + std::strerror(errno);
            ::close(fd);
            return JsonFile::Damaged;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The parser's own texts quote the bytes it stopped at: they are not passed on.
    if (!parseJson(text, out, why)) return JsonFile::Damaged;
    if (!out.is_object()) {
        why = "does not hold a JSON object";
        return JsonFile::Damaged;
    }
    return JsonFile::Ok;
}

}  // namespace vantor::detail
