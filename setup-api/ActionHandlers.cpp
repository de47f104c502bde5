// Connectivity, the server's health, the camera snapshot and the restart.
#include <civetweb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "WebServer.h"
#include "logger.h"
#include "vantor/common.h"
#include "vantor/sleep.h"

using nlohmann::json;
using vantor::Globals;
using vantor::level;
using vantor::Logger;

namespace {

// Enough for a message; a script that prints pages must not make a huge image.
constexpr std::size_t kMaxShownOutput = 512;

// Length of the UTF-8 sequence at text[i] and its code point; 0 when the bytes there
// are not one (a stray, overlong, surrogate or cut-off sequence).
std::size_t utf8Sequence(const std::string& text, std::size_t i, char32_t& cp) {
    // char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07;
    } else {
        // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong ones, and
        // leads above 0xF4 would pass U+10FFFF.
        return 0;
    }
    // Must come before the loop, which reads the following bytes without a check of its own.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Six bits are added per byte: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest code point that needs a sequence of the indexed length; lengths 0 and 1 don't get
    // here. E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
    static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

// The script's words as XML text, never as markup: escaped, with what XML 1.0 does
// not allow (bad UTF-8, control characters, U+FFFE and U+FFFF) replaced, and cut at
// a character boundary.
std::string xmlText(const std::string& text) {
    std::string out;
    // shown counts characters of the input, not bytes of the result: an escaped '&' counts once
    // but adds five bytes, so the output can be longer than the limit.
    std::size_t i = 0, shown = 0;
    while (i < text.size() && shown < kMaxShownOutput) {
        char32_t cp = 0;
        std::size_t length = utf8Sequence(text, i, cp);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for the one byte that fits nothing
            // Moving on by a single byte guarantees progress and loses no good text: E2 82
            // followed by 'a' gives two U+FFFD and then the 'a'.
            i += 1;
        } else {
            switch (cp) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&apos;"; break;
                default:
                    if ((cp < 0x20 && cp != '\n' && cp != '\t' && cp != '\r') || cp == 0xFFFE ||
                        cp == 0xFFFF)
                        out += ' ';
                    else
                        out.append(text, i, length);
            }
            i += length;
        }
        shown += 1;
    }
    return out;
}

}  // namespace

// output passes through xmlText and so can't add elements or break the SVG around it.
std::string snapshot_placeholder(const std::string& output) {
    return "\n\t\t<svg width=\"400\" height=\"300\" xmlns=\"http://www.w3.org/2000/svg\">"
           "\n\t\t\t<rect width=\"100%\" height=\"100%\" fill=\"#ccc\"/>"
           "\n\t\t\t<text x=\"50%\" y=\"50%\" text-anchor=\"middle\" dy=\".3em\" "
           "font-family=\"Arial\" font-size=\"16\">" +
           xmlText(output) + "\n\t\t\t</text>\n\t\t</svg>";
}

int handle_is_online(mg_connection* conn, void*) {
    // Any result but zero counts as online; being offline is still a normal 200 answer.
    int online = vantor::is_connected(Globals::m_parameters_constants.probeHosts(),
                                      Globals::m_board_config.wanInterface);
    return WebServer::jsonReply(conn, 200, json{{"online", online != 0}, {"error", ""}});
}

// An exception from the check is logged and becomes part of the answer: online stays false, error
// carries its text, and the status is still 200.
int handle_health_check(mg_connection* conn, void* data) {
    ServerApiClient& api = WebServer::of(data).serverApi();
    bool online = false;
    std::string error;
    try {
        online = api.healthCheck();
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
        error = e.what();
    }
    return WebServer::jsonReply(
        conn, 200, json{{"server_host", api.host()}, {"online", online}, {"error", error}});
}

// The bit 8 is also part of 0xC6F, so the service restarted is among those stopped just before.
// The outcome of the stops isn't reported; "error" carries the restart's result alone, 0 for
// success. The reply goes out only after the six-second sleep, which holds this handler for that
// time.
int handle_restart(mg_connection* conn, void*) {
    vantor::SystemCtl::stopByMask(0xC6F);
    int result = vantor::SystemCtl::restart(8);
    vantor::sleepFor(std::chrono::seconds(6));
    return WebServer::jsonReply(conn, 200, json{{"error", result}});
}

int handle_camshot(mg_connection* conn, void* data) {
    std::string output;
    std::vector<char> image;
    {
        // Requests share one image file, so removing the old one, running the script and reading
        // the result must not mix with another snapshot. The lock ends before the reply is sent,
        // so a slow client doesn't hold up others.
        std::lock_guard<std::mutex> lock(WebServer::of(data).snapshotMutex());
        const std::string& file = vantor::Defaults::camerashot_file;
        // An image left from an earlier snapshot must not pass for this one.
        ::unlink(file.c_str());
        std::string line;
        if (vantor::build_command(line, {vantor::Defaults::ffmpeg_camerashot_script,
                                         vantor::Defaults::rtsp_sdp_file, file, "10"}))
            output = vantor::execute_command_ret(line);
        else
            output = "snapshot command too long";
        // Opened at the end so that tellg gives the size; seekg goes back before reading.
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        if (in) {
            std::streamoff size = in.tellg();
            if (size > 0) {
                image.resize(static_cast<std::size_t>(size));
                in.seekg(0);
                // An incomplete read is thrown away, so the caller gets the placeholder rather
                // than a cut-off picture.
                if (!in.read(image.data(), size)) image.clear();
            }
        }
    }

    // The image itself decides whether the snapshot worked; the script's exit status isn't looked
    // at.
    if (!image.empty()) {
        if (!WebServer::beginReply(conn, "image/jpeg")) return 500;
        std::string length = std::to_string(image.size());
        mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
        mg_response_header_send(conn);
        mg_write(conn, image.data(), image.size());
        return 200;
    }

    // No usable image: the script's output, or the message about the command's length, is shown as
    // a picture. It is also sent with 200, so only the content type tells the two apart.
    const std::string body = snapshot_placeholder(output);
    if (!WebServer::beginReply(conn, "image/svg+xml")) return 500;
    // Taken from the finished body, because escaping and replacement change the length of the
    // text.
    std::string length = std::to_string(body.size());
    mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
    mg_response_header_send(conn);
    mg_write(conn, body.data(), body.size());
    return 200;
}
