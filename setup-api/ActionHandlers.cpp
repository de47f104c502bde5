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

constexpr std::size_t kMaxShownOutput = 512;

WebServer& serverOf(void* data) { return *static_cast<WebServer*>(data); }

// The placeholder shows the script's words: as text, never as markup.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, kMaxShownOutput)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Control characters are not allowed in XML 1.0 text.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r')
                    out += ' ';
                else
                    out += c;
        }
    }
    return out;
}

}  // namespace

int handle_is_online(mg_connection* conn, void*) {
    int online = vantor::is_connected(Globals::m_parameters_constants.probeHosts(),
                                      Globals::m_board_config.wanInterface);
    return WebServer::jsonReply(conn, 200, json{{"online", online != 0}, {"error", ""}});
}

int handle_health_check(mg_connection* conn, void* data) {
    ServerApiClient& api = serverOf(data).serverApi();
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
        std::lock_guard<std::mutex> lock(serverOf(data).snapshotMutex());
        const std::string& file = vantor::Defaults::camerashot_file;
        // An image left from an earlier snapshot must not pass for this one.
        ::unlink(file.c_str());
        std::string line;
        if (vantor::build_command(line, {vantor::Defaults::ffmpeg_camerashot_script,
                                         vantor::Defaults::rtsp_sdp_file, file, "10"}))
            output = vantor::execute_command_ret(line);
        else
            output = "snapshot command too long";
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        if (in) {
            std::streamoff size = in.tellg();
            if (size > 0) {
                image.resize(static_cast<std::size_t>(size));
                in.seekg(0);
                if (!in.read(image.data(), size)) image.clear();
            }
        }
    }

    if (!image.empty()) {
        WebServer::beginReply(conn, "image/jpeg");
        std::string length = std::to_string(image.size());
        mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
        mg_response_header_send(conn);
        mg_write(conn, image.data(), image.size());
        return 200;
    }

    std::string body =
        "\n\t\t<svg width=\"400\" height=\"300\" xmlns=\"http://www.w3.org/2000/svg\">"
        "\n\t\t\t<rect width=\"100%\" height=\"100%\" fill=\"#ccc\"/>"
        "\n\t\t\t<text x=\"50%\" y=\"50%\" text-anchor=\"middle\" dy=\".3em\" "
        "font-family=\"Arial\" font-size=\"16\">" +
        xmlEscaped(output) + "\n\t\t\t</text>\n\t\t</svg>";
    WebServer::beginReply(conn, "image/svg+xml");
    std::string length = std::to_string(body.size());
    mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
    mg_response_header_send(conn);
    mg_write(conn, body.data(), body.size());
    return 200;
}
