/*
 * Builds and reads WebSocket frames for the client end and covers the opening handshake. A URL is
 * first broken into a connection target; a random key then goes out with the upgrade request, and
 * the server's answer is tested against a digest of that same key, so the caller has to keep the
 * key until the answer is in. From then on outgoing payloads are masked into a byte buffer and
 * incoming bytes are parsed from the front of one. The functions share no state, and a parsed
 * frame points into the caller's buffer instead of holding a copy.
 */
#include "websocket_frame.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace rtc::impl {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    // Base64 makes four characters from each started group of three bytes, and EVP_EncodeBlock
    // adds a closing NUL, hence the extra byte. A 16-byte nonce needs 4 * 6 + 1 = 25; the call
    // returns 24 and the resize drops the NUL.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void randomBytes(unsigned char* out, int size) {
    if (RAND_bytes(out, size) != 1) throw std::runtime_error("No random bytes available");
}

std::string lower(std::string text) {
    // tolower is undefined for negative values, so the characters pass through unsigned char
    // first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    std::size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    std::size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// Whether a comma-separated header value holds the token, compared without case.
bool hasToken(const std::string& value, const std::string& token) {
    // The token must come in lower case, since only the list's pieces are lowered. In "keep-alive,
    // Upgrade" the comma is at 10, so the second piece starts at 11 and trims to "upgrade".
    // Treating the end of the text as a last comma puts start at size + 1, which ends the loop.
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (lower(trim(value.substr(start, comma - start))) == token) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

// data must not point into out, because growing the vector can move its storage. A size of 0 reads
// nothing from data and still gives a complete frame of header and mask.
void appendFrame(std::vector<std::uint8_t>& out, Opcode opcode, const std::uint8_t* data, std::size_t size) {
    out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    // Up to 125 the length fits the second byte; 126 and 127 there announce a 16-bit or 64-bit
    // length, high byte first. A size of 300 gives 0xFE, 0x01, 0x2C, where the top bit of 0xFE is
    // the mask flag.
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(0x80 | size));
    } else if (size <= 0xFFFF) {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        out.push_back(0x80 | 127);
        // size is widened before the shift because shifting a 32-bit size_t by 56 is undefined.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift));
    }
    unsigned char mask[4];
    randomBytes(mask, 4);
    out.insert(out.end(), mask, mask + 4);
    const std::size_t at = out.size();
    out.resize(at + size);
    for (std::size_t i = 0; i < size; ++i) out[at + i] = data[i] ^ mask[i & 3];
}

std::vector<std::uint8_t> closePayload(std::uint16_t code, const std::string& reason) {
    std::vector<std::uint8_t> payload;
    if (code == 1005) return payload;  // "no status" is never sent on the wire
    payload.push_back(static_cast<std::uint8_t>(code >> 8));
    payload.push_back(static_cast<std::uint8_t>(code));
    // A control frame carries at most 125 bytes; the code takes two of them, which leaves 123 for
    // the reason.
    payload.insert(payload.end(), reason.begin(), reason.begin() + std::min<std::size_t>(reason.size(), 123));
    return payload;
}

// A return of 0 means either too few bytes or a refused frame. closeCode and error are written
// only on refusal, so the caller must clear them beforehand to tell the two apart. After a plain
// 0, fin and opcode in frame may already be set but do not count yet.
std::size_t parseFrame(const std::uint8_t* data, std::size_t size, std::size_t maxPayload, Frame& frame,
                       std::uint16_t& closeCode, std::string& error) {
    if (size < 2) return 0;
    const bool fin = data[0] & 0x80;
    const auto opcode = static_cast<Opcode>(data[0] & 0x0F);
    const bool masked = data[1] & 0x80;
    std::uint64_t length = data[1] & 0x7F;
    std::size_t header = 2;
    auto fail = [&](std::uint16_t code, const char* why) {
        closeCode = code;
        error = why;
        return std::size_t(0);
    };
    if (data[0] & 0x70) return fail(1002, "WebSocket frame with reserved bits set");
    if (masked) return fail(1002, "WebSocket frame from the server is masked");
    const bool control = opcode & 0x8;
    if (opcode != Continuation && opcode != Text && opcode != Binary && opcode != Close && opcode != Ping &&
        opcode != Pong)
        return fail(1002, "WebSocket frame with an unknown opcode");
    // With control frames held to 125 bytes, the maxPayload limit below concerns data frames
    // alone.
    if (control && (!fin || length > 125)) return fail(1002, "WebSocket control frame fragmented or too long");
    if (length == 126) {
        if (size < 4) return 0;
        // The bytes 0x82 0x7E 0x01 0x2C give a length of 300 and a header of 4, so the whole frame
        // takes 304 bytes.
        length = (std::uint64_t(data[2]) << 8) | data[3];
        header = 4;
    } else if (length == 127) {
        if (size < 10) return 0;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | data[2 + i];
        header = 10;
    }
    frame.fin = fin;
    frame.opcode = opcode;
    // This comes before the completeness test, so an oversized payload need not be buffered whole.
    // Past this point length is at most maxPayload or 125 and therefore fits size_t.
    if (!control && length > maxPayload) {
        // Too large to keep: the caller passes over the payload as it comes.
        frame.payload = nullptr;
        frame.size = 0;
        frame.skip = length;
        return header;
    }
    // size is at least header here, so the subtraction cannot wrap, while header + length could.
    if (size - header < length) return 0;
    frame.skip = 0;
    // The pointer is good only while the caller's bytes stay in place, so the payload must be used
    // or copied before that buffer changes.
    frame.payload = data + header;
    frame.size = static_cast<std::size_t>(length);
    return header + frame.size;
}

// A sequence cut off at the end counts as invalid, so text spread over several frames has to be
// joined before it is checked. Empty input is valid.
bool isValidUtf8(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t c = data[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        if (size - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
            // E2 82 AC starts with cp = 2, becomes 0x82 after the second byte and 0x20AC after the
            // third.
            cp = (cp << 6) | (data[i + k] & 0x3F);
        }
        // A code point below the least for its length is an overlong form: C0 80 decodes to 0,
        // which is under 0x80. The surrogate range is refused as well.
        const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

WebSocketTarget parseWebSocketUrl(const std::string& url) {
    // The URL may carry a token, so no message repeats it.
    auto bad = [](const char* why) { return std::invalid_argument(std::string("Invalid WebSocket URL: ") + why); };
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) throw bad("blank, control or non-ASCII character");
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos) throw bad("no scheme");
    WebSocketTarget t;
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme == "ws") t.secure = false;
    else if (scheme == "wss") t.secure = true;
    else throw bad("the scheme is not ws or wss");

    const std::size_t start = sep + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.find('@') != std::string::npos) throw bad("user information is not supported");
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) throw bad("unterminated IPv6 address");
        t.host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw bad("text after the IPv6 address");
            portText = rest.substr(1);
            if (portText.empty()) throw bad("empty port");
        }
    } else {
        // Without brackets the first colon starts the port, so a bare IPv6 address such as
        // 2001:db8::1 leaves "db8::1" as the port and fails the digit test.
        const std::size_t colon = authority.find(':');
        t.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) throw bad("empty port");
        }
    }
    if (t.host.empty()) throw bad("no host");
    const std::uint16_t defaultPort = t.secure ? 443 : 80;
    t.port = defaultPort;
    if (!portText.empty()) {
        // Five digits at most keep stoul from overflowing; the largest value it can see is 99999.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            throw bad("the port is not a number");
        const unsigned long port = std::stoul(portText);
        if (port == 0 || port > 65535) throw bad("the port is out of range");
        t.port = static_cast<std::uint16_t>(port);
    }
    const std::string hostPart = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    t.hostHeader = t.port == defaultPort ? hostPart : hostPart + ":" + std::to_string(t.port);

    if (end != std::string::npos) {
        const std::size_t hash = url.find('#', end);
        t.resource = url.substr(end, hash == std::string::npos ? std::string::npos : hash - end);
    }
    if (t.resource.empty() || t.resource[0] != '/') t.resource = "/" + t.resource;
    return t;
}

std::string makeWebSocketKey() {
    unsigned char nonce[16];
    randomBytes(nonce, sizeof nonce);
    return base64(nonce, sizeof nonce);
}

std::string webSocketAccept(const std::string& key) {
    // The digest runs over the key's base64 text as sent, not over the 16 bytes it stands for.
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(digest, sizeof digest);
}

std::string checkUpgradeResponse(const std::string& head, const std::string& key) {
    std::size_t eol = head.find("\r\n");
    const std::string status = head.substr(0, eol);
    // "HTTP/1.1 101 Switching Protocols"
    if (status.compare(0, 5, "HTTP/") != 0) return "WebSocket upgrade failed: not an HTTP response";
    const std::size_t space = status.find(' ');
    const std::string code = space == std::string::npos ? "" : status.substr(space + 1, 3);
    if (code != "101") return "WebSocket upgrade failed: HTTP status " + (code.empty() ? "missing" : code);

    bool upgrade = false, connection = false, accept = false;
    const std::string expected = webSocketAccept(key);
    while (eol != std::string::npos) {
        const std::size_t start = eol + 2;
        // eol moves on before the colon test, so a line without a colon, such as the closing blank
        // one, is passed over and the loop still ends.
        eol = head.find("\r\n", start);
        const std::string line = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "upgrade") upgrade = hasToken(value, "websocket");
        else if (name == "connection") connection = hasToken(value, "upgrade");
        else if (name == "sec-websocket-accept") accept = value == expected;
    }
    if (!upgrade || !connection) return "WebSocket upgrade failed: no Upgrade: websocket / Connection: Upgrade";
    if (!accept) return "WebSocket upgrade failed: wrong Sec-WebSocket-Accept";
    return "";
}

}  // namespace rtc::impl
