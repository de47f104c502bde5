// SDP text to JSON.
//
// Each line type has a list of rules; a rule is a small pattern over the line's value
// (after "x="), tried in order; the first that matches the whole value wins. Patterns:
//   %s  a word: up to a blank or the literal that follows in the pattern
//   %d  digits, stored as a number (as text when it would not fit 64 bits)
//   %n  a word stored as a number when it reads as one, else as text
//   %*  the rest of the line, as text
//   ' ' one or more blanks, '_' zero or more blanks, [...] an optional part
// Hand-written rather than std::regex so that very long lines cannot exhaust the stack.
#include "sdptransform/sdptransform.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace sdptransform {
namespace {

using nlohmann::json;

// One row of the table below. Matcher turns the pattern into a list of captures and applyRule()
// labels them by position, so names must follow the order of the conversions in the pattern.
struct Rule {
    char type;               // the line's letter
    // Empty for the media line alone, whose fields go straight into the section instead of under a
    // key.
    const char* key;         // where the result goes in its section
    bool push;               // a list of entries rather than one value
    const char* pattern;     // see above
    std::vector<const char*> names;  // one per capture; {} = the whole value; {""} = the capture itself
};

// Order matters among rows of the same type. "rtcp-fb:96 trr-int 100" would also fit the general
// rtcpFb pattern, with "trr-int" as its type, so the special row has to come first. The table is
// built on the first call and then shared.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> table = {
        {'v', "version", false, "%d", {""}},
        {'o', "origin", false, "%s %d %d %s IP%d %s",
         {"username", "sessionId", "sessionVersion", "netType", "ipVer", "address"}},
        {'s', "name", false, "%*", {""}},
        {'i', "description", false, "%*", {""}},
        {'u', "uri", false, "%*", {""}},
        {'e', "email", false, "%*", {""}},
        {'p', "phone", false, "%*", {""}},
        {'z', "timezones", false, "%*", {""}},
        {'r', "repeats", false, "%*", {""}},
        {'c', "connection", false, "IN IP%d %s", {"version", "ip"}},
        {'b', "bandwidth", true, "%s:%d", {"type", "limit"}},
        {'t', "timing", false, "%d %d", {"start", "stop"}},
        {'m', "", false, "%s %d[/%d] %s_%*", {"type", "port", "numPorts", "protocol", "payloads"}},
        {'a', "rtp", true, "rtpmap:%d %s/%d[/%d]", {"payload", "codec", "rate", "encoding"}},
        {'a', "fmtp", true, "fmtp:%d %*", {"payload", "config"}},
        {'a', "control", false, "control:%*", {""}},
        {'a', "rtcp", false, "rtcp:%d[ %s IP%d %s]", {"port", "netType", "ipVer", "address"}},
        {'a', "rtcpFbTrrInt", true, "rtcp-fb:%n trr-int %d", {"payload", "value"}},
        {'a', "rtcpFb", true, "rtcp-fb:%n %s[ %s]", {"payload", "type", "subtype"}},
        {'a', "ext", true, "extmap:%d[/%s] %s[ %*]", {"value", "direction", "uri", "config"}},
        {'a', "extmapAllowMixed", false, "extmap-allow-mixed", {}},
        {'a', "crypto", true, "crypto:%d %s %s[ %*]", {"id", "suite", "config", "sessionConfig"}},
        {'a', "setup", false, "setup:%s", {""}},
        {'a', "connectionType", false, "connection:%s", {""}},
        {'a', "mid", false, "mid:%s", {""}},
        {'a', "msid", false, "msid:%s[ %s]", {"id", "appdata"}},
        {'a', "ptime", false, "ptime:%n", {""}},
        {'a', "maxptime", false, "maxptime:%n", {""}},
        {'a', "direction", false, "sendrecv", {}},
        {'a', "direction", false, "recvonly", {}},
        {'a', "direction", false, "sendonly", {}},
        {'a', "direction", false, "inactive", {}},
        {'a', "iceLite", false, "ice-lite", {}},
        {'a', "iceUfrag", false, "ice-ufrag:%s", {""}},
        {'a', "icePwd", false, "ice-pwd:%s", {""}},
        {'a', "iceOptions", false, "ice-options:%*", {""}},
        {'a', "fingerprint", false, "fingerprint:%s %s", {"type", "hash"}},
        {'a', "candidates", true,
         "candidate:%s %d %s %d %s %d typ %s[ raddr %s rport %d]%*",
         {"foundation", "component", "transport", "priority", "ip", "port", "type", "raddr",
          "rport", "_rest"}},
        {'a', "endOfCandidates", false, "end-of-candidates", {}},
        {'a', "remoteCandidates", false, "remote-candidates:%*", {""}},
        {'a', "ssrcs", true, "ssrc:%d %s[:%*]", {"id", "attribute", "value"}},
        {'a', "ssrcGroups", true, "ssrc-group:%s %*", {"semantics", "ssrcs"}},
        {'a', "msidSemantic", false, "msid-semantic:_%s[ %*]", {"semantic", "token"}},
        {'a', "groups", true, "group:%s[ %*]", {"type", "mids"}},
        {'a', "rtcpMux", false, "rtcp-mux", {}},
        {'a', "rtcpRsize", false, "rtcp-rsize", {}},
        {'a', "sctpmap", false, "sctpmap:%d %s[ %d]", {"sctpmapNumber", "app", "maxMessageSize"}},
        {'a', "sctpPort", false, "sctp-port:%d", {""}},
        {'a', "maxMessageSize", false, "max-message-size:%d", {""}},
        {'a', "framerate", false, "framerate:%n", {""}},
        {'a', "rid", true, "rid:%s %s[ %*]", {"id", "direction", "params"}},
        {'a', "simulcast", false, "simulcast:%*", {""}},
        {'a', "bundleOnly", false, "bundle-only", {}},
        {'a', "label", false, "label:%*", {""}},
        {'a', "content", false, "content:%*", {""}},
        {'a', "range", false, "range:%*", {""}},
    };
    return table;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A number when the whole text is one, else nullopt-as-null.
json integerOrText(std::string_view text) {
    // Callers pass digits only; nothing here checks it. Any 19-digit number fits an unsigned
    // 64-bit value, while text of 20 or more characters stays text, leading zeros included.
    // Shorter text loses its leading zeros: "007" becomes 7.
    if (text.size() > 19) return json(std::string(text));
    std::uint64_t value = 0;
    for (char c : text) {
        std::uint64_t next = value * 10 + std::uint64_t(c - '0');
        if (next / 10 != value) return json(std::string(text));
        value = next;
    }
    return json(value);
}

// Serves %n, which takes any word: "96" becomes an integer, "20.5" a floating-point number, and
// the "*" of "rtcp-fb:* nack" stays text.
json numberOrText(std::string_view text) {
    std::string copy(text);
    if (copy.empty()) return json(copy);
    bool digits = copy.find_first_not_of("0123456789") == std::string::npos;
    if (digits) return integerOrText(copy);
    // Limits what strtod gets to see, as it would also accept "inf", "nan" and hexadecimal, and
    // JSON has no form for the first two.
    if (copy.find_first_not_of("0123456789.-+eE") == std::string::npos) {
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would spoil the test below.
        errno = 0;
        double value = std::strtod(copy.c_str(), &end);
        // The end check rejects partial numbers: in "1-2" strtod stops after the 1, so the word
        // stays text. "1e999" is out of range and stays text as well.
        if (errno == 0 && end == copy.c_str() + copy.size()) return json(value);
    }
    return json(copy);
}

// Holds views only, so pattern and value must outlive it. Matching goes left to right without
// backtracking; the one thing ever undone is an optional part that failed.
class Matcher {
public:
    Matcher(std::string_view pattern, std::string_view value) : m_pat(pattern), m_val(value) {}

    // Captures in pattern order; an optional part that did not match leaves null entries.
    bool run(std::vector<json>& captures) {
        std::size_t pos = 0;
        if (!matchSpan(0, m_pat.size(), pos, captures)) return false;
        while (pos < m_val.size() && isBlank(m_val[pos])) ++pos;
        // Trailing blanks aside, the pattern must use up the whole value: "sendrecvx" does not
        // match "sendrecv". On false, captures may hold leftovers that the caller has to drop.
        return pos == m_val.size();
    }

private:
    // Counts the conversions in a piece of pattern, %* included: " raddr %s rport %d" has two.
    static std::size_t capturesIn(std::string_view pat) {
        std::size_t count = 0;
        for (std::size_t i = 0; i + 1 < pat.size(); ++i)
            if (pat[i] == '%') ++count, ++i;
        return count;
    }

    // The literal that ends a word at pattern index i (0 = only blanks end it).
    char stopAfter(std::size_t i) const {
        while (i < m_pat.size() && (m_pat[i] == '[' || m_pat[i] == ']')) ++i;
        // Brackets were skipped because the literal may stand inside the optional part that
        // follows. In "%d[/%d]" the first number ends at '/', so "9/2" is split into 9 and 2
        // rather than rejected as one word.
        if (i >= m_pat.size()) return 0;
        char c = m_pat[i];
        return (c == '%' || c == ' ' || c == '_') ? 0 : c;
    }

    // May return an empty view, which matchSpan() treats as a mismatch.
    std::string_view word(std::size_t& pos, char stop) const {
        std::size_t start = pos;
        while (pos < m_val.size() && !isBlank(m_val[pos]) && m_val[pos] != stop) ++pos;
        return m_val.substr(start, pos - start);
    }

    // Matches the pattern from p up to end and moves pos along the value. On failure pos and out
    // are left half changed, and the caller restores or discards them. Optional parts recurse one
    // level only, since the first ']' closes them and they cannot be nested.
    bool matchSpan(std::size_t p, std::size_t end, std::size_t& pos, std::vector<json>& out) {
        while (p < end) {
            char c = m_pat[p];
            if (c == '[') {
                std::size_t close = m_pat.find(']', p);
                std::size_t inner = close - p - 1;
                std::size_t saved = pos;
                std::size_t savedCount = out.size();
                if (!matchSpan(p + 1, close, pos, out)) {
                    pos = saved;
                    // Two steps: the first drops what the failed part had captured, the second
                    // adds one null per conversion so that later captures keep their index. For
                    // "typ host generation 0" the raddr part fails, entries 7 and 8 become null
                    // and the rest of the line still lands at 9, under "_rest".
                    out.resize(savedCount);
                    out.resize(savedCount + capturesIn(m_pat.substr(p + 1, inner)));
                }
                p = close + 1;
            } else if (c == '%') {
                char kind = m_pat[p + 1];
                p += 2;
                if (kind == '*') {
                    // An empty rest is fine here, unlike an empty word, so "s=" yields an empty
                    // name.
                    out.emplace_back(std::string(m_val.substr(pos)));
                    pos = m_val.size();
                    continue;
                }
                std::string_view w = word(pos, stopAfter(p));
                // A word needs at least one character, which is why "a=mid:" matches no rule and
                // ends up in the invalid list.
                if (w.empty()) return false;
                if (kind == 'd') {
                    // There is no sign in %d, so "-1" makes the rule fail instead of giving a
                    // negative number.
                    if (w.find_first_not_of("0123456789") != std::string_view::npos) return false;
                    out.push_back(integerOrText(w));
                } else if (kind == 'n') {
                    out.push_back(numberOrText(w));
                } else {
                    out.emplace_back(std::string(w));
                }
            } else if (c == ' ' || c == '_') {
                std::size_t start = pos;
                while (pos < m_val.size() && isBlank(m_val[pos])) ++pos;
                if (c == ' ' && pos == start) return false;
                ++p;
            } else {
                if (pos >= m_val.size() || m_val[pos] != c) return false;
                ++pos;
                ++p;
            }
        }
        return true;
    }

    std::string_view m_pat;
    std::string_view m_val;
};

// The words after a candidate's type: "tcptype passive generation 0 network-id 1 ...".
void addCandidateExtensions(json& candidate, const std::string& rest) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        while (pos < rest.size() && isBlank(rest[pos])) ++pos;
        std::size_t start = pos;
        while (pos < rest.size() && !isBlank(rest[pos])) ++pos;
        if (pos > start) words.push_back(rest.substr(start, pos - start));
    }
    // Words are taken in pairs, so an unknown name is skipped together with its value and the next
    // name is still read as a name. A last word without a partner is ignored.
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
        const std::string& name = words[i];
        if (name == "tcptype") candidate["tcptype"] = words[i + 1];
        else if (name == "generation" || name == "network-id" || name == "network-cost")
            candidate[name] = numberOrText(words[i + 1]);
    }
}

// Leaves section untouched when the pattern does not match, so parse() can go on to the next rule.
bool applyRule(const Rule& rule, const std::string& value, json& section) {
    std::vector<json> captures;
    if (!Matcher(rule.pattern, value).run(captures)) return false;

    json result;
    if (rule.names.empty()) {
        // Patterns without conversions store their own text: "a=sendonly" sets direction to
        // "sendonly".
        result = value;
    } else if (rule.names.size() == 1 && rule.names[0][0] == '\0') {
        // A single unnamed capture is stored bare, not wrapped in an object: "mid:0" gives "mid"
        // the text "0".
        result = captures.empty() ? json(value) : captures[0];
    } else {
        result = json::object();
        for (std::size_t i = 0; i < rule.names.size() && i < captures.size(); ++i) {
            // Null marks an optional part that was absent; its key is left out of the result.
            if (captures[i].is_null()) continue;
            std::string name = rule.names[i];
            if (name == "_rest") addCandidateExtensions(result, captures[i].get<std::string>());
            else result[name] = std::move(captures[i]);
        }
    }

    if (rule.key[0] == '\0') {  // the media line: its fields open the section
        // Fields are added one by one so that the rtp and fmtp lists already in the section
        // survive.
        for (auto& item : result.items()) section[item.key()] = item.value();
    } else if (rule.push) {
        // Looking up a missing key creates a null entry, which the next line turns into a list.
        json& list = section[rule.key];
        if (!list.is_array()) list = json::array();
        list.push_back(std::move(result));
    } else {
        // A repeated line replaces the earlier one, so the last wins.
        section[rule.key] = std::move(result);
    }
    return true;
}

// Replaces every byte that is not part of a well-formed UTF-8 sequence with U+FFFD.
std::string validUtf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // The lead byte gives the sequence length. Zero means that no sequence can start here, as
        // with a stray continuation byte or a byte from 0xF8 up.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F
            // for three, 0x07 for four.
            std::uint32_t cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (in[i + k] & 0x3F);
            static const std::uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
            // Well-formed bits are not enough. 0xC0 0x80 decodes to 0, below the two-byte minimum
            // of 0x80, and is refused as overlong; surrogates and values above 0x10FFFF are
            // refused too.
            ok = cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so good text after a broken sequence is kept: 0xE2 0x82
            // followed by 'A' gives two replacement characters and then 'A'.
            ++i;
        }
    }
    return out;
}

}  // namespace

json parse(const std::string& sdp) {
    // Has to come before any value is stored, because the JSON library throws when it writes out a
    // string that is not UTF-8.
    const std::string text = validUtf8(sdp);
    json session = json::object();
    session["media"] = json::array();
    // The object that receives the current line: the session until the first media line, then the
    // newest media entry.
    json* section = &session;

    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t stop = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, stop - start);
        // After a last line without a line end this is past the end of the text, which stops the
        // loop.
        start = stop + 1;
        while (!line.empty() && (line.back() == '\r' || isBlank(line.back()))) line.pop_back();
        // Empty lines and lines not of the form "x=" with a lower-case letter are skipped without
        // a trace; the invalid list is only for lines that have the form but match no rule.
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') continue;

        const char type = line[0];
        const std::string value = line.substr(2);
        // The section opens before the line's own rule is tried, so a malformed media line still
        // starts one and is listed as invalid inside it, and the attributes after it do not land
        // in the previous section.
        if (type == 'm') {
            json media = json::object();
            media["rtp"] = json::array();
            media["fmtp"] = json::array();
            session["media"].push_back(std::move(media));
            // Taken anew after each push_back, since growing the array may move its elements and
            // leave the old pointer dangling.
            section = &session["media"].back();
        }
        bool matched = false;
        for (const Rule& rule : rules()) {
            if (rule.type == type && applyRule(rule, value, *section)) {
                matched = true;
                break;
            }
        }
        if (!matched) {
            // Also reached by letters without any rule, such as "k=". The list is created only
            // when needed, so its absence means that nothing was rejected in that section.
            json& invalid = (*section)["invalid"];
            if (!invalid.is_array()) invalid = json::array();
            invalid.push_back({{"value", value}});
        }
    }
    return session;
}

}  // namespace sdptransform
