#include "rtc/description.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace rtc {

namespace {

// Returns null for a direction that was never set, which makes appendLines leave the direction
// line out.
const char* directionText(Description::Direction direction) {
    switch (direction) {
    case Description::Direction::SendOnly: return "sendonly";
    case Description::Direction::RecvOnly: return "recvonly";
    case Description::Direction::SendRecv: return "sendrecv";
    case Description::Direction::Inactive: return "inactive";
    default: return nullptr;
    }
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Accepts both CRLF and plain LF endings. Blank lines are dropped, so the parser can treat every
// line it gets as having content.
std::vector<std::string> splitLines(const std::string& sdp) {
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Attribute lines the writer gives every section of its kind on its own.
bool writtenByEntry(const Description::Entry& entry, const std::string& key) {
    if (key == "ice-options") return true;
    return dynamic_cast<const Description::Media*>(&entry) && (key == "rtcp-mux" || key == "rtcp-rsize");
}

int toInt(const std::string& text) {
    size_t used = 0;
    int value = std::stoi(text, &used);
    // std::stoi stops quietly at the first character that isn't part of the number, so "96x" would
    // pass as 96 without this check.
    if (used != text.size()) throw std::invalid_argument("not a number: " + text);
    return value;
}

// A decimal number read in 64 bits, whatever the width of size_t: past 64 bits it
// saturates. Nothing for text that is not a number.
std::optional<uint64_t> toUint64(const std::string& text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = unsigned(c - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

}  // namespace

Description::Entry::Entry(std::string type, std::string mid, Direction direction)
    : m_type(std::move(type)), m_mid(std::move(mid)), m_direction(direction) {}

std::string Description::Entry::description() const { return m_type + " 9 UDP/TLS/RTP/SAVPF"; }

// Derived sections call this first and then add their own lines, so mid and direction come ahead
// of the type-specific attributes.
void Description::Entry::appendLines(std::string& out, const std::string& eol) const {
    out += "a=mid:" + m_mid + eol;
    if (const char* dir = directionText(m_direction)) out += std::string("a=") + dir + eol;
    for (const auto& attribute : m_attributes) out += "a=" + attribute + eol;
}

// A data section starts with no direction, so none is written unless the parser finds one.
Description::Application::Application(std::string mid)
    : Entry("application", std::move(mid), Direction::Unknown) {}

std::string Description::Application::description() const {
    return "application 9 UDP/DTLS/SCTP webrtc-datachannel";
}

void Description::Application::appendLines(std::string& out, const std::string& eol) const {
    Entry::appendLines(out, eol);
    out += "a=sctp-port:" + std::to_string(m_sctpPort) + eol;
    out += "a=max-message-size:" + std::to_string(m_maxMessageSize) + eol;
}

Description::Media::Media(std::string type, std::string mid, Direction direction)
    : Entry(std::move(type), std::move(mid), direction) {}

void Description::Media::addRtpMap(RtpMap map) { m_rtpMaps.push_back(std::move(map)); }

// Does not look for duplicates. A caller that may meet the same source twice has to ask hasSSRC
// first, as the parser does.
void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name,
                                 std::optional<std::string> msid,
                                 std::optional<std::string> trackId) {
    m_ssrcs.push_back(Ssrc{ssrc, std::move(name), std::move(msid), std::move(trackId)});
}

std::vector<uint32_t> Description::Media::getSSRCs() const {
    std::vector<uint32_t> result;
    for (const auto& s : m_ssrcs) result.push_back(s.ssrc);
    return result;
}

bool Description::Media::hasSSRC(uint32_t ssrc) const {
    return std::any_of(m_ssrcs.begin(), m_ssrcs.end(), [&](const Ssrc& s) { return s.ssrc == ssrc; });
}

// The payload types are listed in the order they were added, for example "video 9
// UDP/TLS/RTP/SAVPF 96 97".
std::string Description::Media::description() const {
    std::string line = m_type + " 9 UDP/TLS/RTP/SAVPF";
    for (const auto& map : m_rtpMaps) line += " " + std::to_string(map.payloadType);
    return line;
}

void Description::Media::appendLines(std::string& out, const std::string& eol) const {
    Entry::appendLines(out, eol);
    out += "a=rtcp-mux" + eol;
    out += "a=rtcp-rsize" + eol;
    for (const auto& map : m_rtpMaps) {
        std::string pt = std::to_string(map.payloadType);
        out += "a=rtpmap:" + pt + " " + map.format + "/" + std::to_string(map.clockRate);
        // The encoding parameters are an optional third part: with them the line reads
        // "a=rtpmap:111 opus/48000/2", without them "a=rtpmap:96 VP8/90000".
        if (!map.encParams.empty()) out += "/" + map.encParams;
        out += eol;
        for (const auto& fb : map.rtcpFbs) out += "a=rtcp-fb:" + pt + " " + fb + eol;
        for (const auto& fmtp : map.fmtps) out += "a=fmtp:" + pt + " " + fmtp + eol;
    }
    // One a=msid per stream the sources belong to, then the source lines.
    std::vector<std::string> msids;
    for (const auto& s : m_ssrcs)
        if (s.msid) {
            std::string line = *s.msid + (s.trackId ? " " + *s.trackId : "");
            // Several sources can belong to the same stream and track. Two sources with msid "s"
            // and track "t" give a single "a=msid:s t" line, while each still gets its own ssrc
            // lines below.
            if (std::find(msids.begin(), msids.end(), line) == msids.end()) msids.push_back(line);
        }
    for (const auto& line : msids) out += "a=msid:" + line + eol;
    for (const auto& s : m_ssrcs) {
        std::string ssrc = "a=ssrc:" + std::to_string(s.ssrc);
        // A source without a name still gets a bare ssrc line. The parser stores sources that way,
        // so they would otherwise vanish when a parsed description is written out again.
        if (s.name) out += ssrc + " cname:" + *s.name + eol;
        else out += ssrc + eol;
        if (s.msid) out += ssrc + " msid:" + *s.msid + (s.trackId ? " " + *s.trackId : "") + eol;
    }
}

Description::Audio::Audio(std::string mid, Direction direction)
    : Media("audio", std::move(mid), direction) {}

// With payload type 111 and codec "opus" this leads to "a=rtpmap:111 opus/48000/2" and
// "a=rtcp-fb:111 nack". An fmtp line follows only for a non-empty profile.
void Description::Audio::addAudioCodec(int payloadType, std::string codec,
                                       std::optional<std::string> profile) {
    RtpMap map;
    map.payloadType = payloadType;
    map.format = std::move(codec);
    map.clockRate = 48000;
    map.encParams = "2";
    map.rtcpFbs = {"nack"};
    if (profile && !profile->empty()) map.fmtps.push_back(*profile);
    addRtpMap(std::move(map));
}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> profile) {
    addAudioCodec(payloadType, "opus", std::move(profile));
}

Description::Video::Video(std::string mid, Direction direction)
    : Media("video", std::move(mid), direction) {}

void Description::Video::addVideoCodec(int payloadType, std::string codec,
                                       std::optional<std::string> profile) {
    RtpMap map;
    map.payloadType = payloadType;
    map.format = std::move(codec);
    map.clockRate = 90000;
    map.rtcpFbs = {"nack", "nack pli", "ccm fir"};
    // The lower-case copy is used only for the comparison; the SDP keeps the codec name as the
    // caller spelled it.
    std::string lower = map.format;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Three cases are told apart here: a non-empty profile is used as given, a missing profile
    // gives H.264 a default fmtp line, and an empty string suppresses the fmtp line even for
    // H.264.
    if (profile && !profile->empty())
        map.fmtps.push_back(*profile);
    else if (!profile && lower == "h264")
        map.fmtps.push_back("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    addRtpMap(std::move(map));
}

Description::Description(const std::string& sdp, const std::string& typeString)
    : Description(sdp, stringToType(typeString)) {}

Description::Description(const std::string& sdp, Type type) : m_type(type) {
    auto lines = splitLines(sdp);
    if (lines.empty() || lines.front() != "v=0")
        throw std::invalid_argument("Description is not SDP: it does not begin with v=0");
    Entry* current = nullptr;
    std::optional<Role> sessionRole;
    std::optional<Role> mediaRole;
    try {
        for (const auto& line : lines) {
            if (line.size() < 2 || line[1] != '=')
                throw std::invalid_argument("Description is not SDP: malformed line");
            if (startsWith(line, "m=")) {
                std::istringstream fields(line.substr(2));
                std::string kind, port, proto;
                fields >> kind >> port >> proto;
                if (kind.empty() || proto.empty())
                    throw std::invalid_argument("Description is not SDP: malformed m= line");
                if (kind == "application") {
                    m_entries.emplace_back(Application(std::to_string(m_entries.size())));
                    current = &std::get<Application>(m_entries.back());
                } else {
                    m_entries.emplace_back(Media(kind, std::to_string(m_entries.size()),
                                                 Direction::Unknown));
                    auto& media = std::get<Media>(m_entries.back());
                    std::string pt;
                    while (fields >> pt) {
                        Media::RtpMap map;
                        try { map.payloadType = toInt(pt); } catch (...) { continue; }
                        media.addRtpMap(std::move(map));
                    }
                    current = &media;
                }
                continue;
            }
            if (!startsWith(line, "a=")) continue;
            std::string attr = line.substr(2);
            std::string key = attr.substr(0, attr.find(':'));
            std::string value = attr.find(':') == std::string::npos ? "" : attr.substr(attr.find(':') + 1);
            if (key == "ice-ufrag") m_iceUfrag = value;
            else if (key == "ice-pwd") m_icePwd = value;
            else if (key == "fingerprint") {
                auto space = value.find(' ');
                std::string algo = value.substr(0, space);
                std::transform(algo.begin(), algo.end(), algo.begin(), ::tolower);
                if (algo == "sha-256" && space != std::string::npos) m_fingerprint = value.substr(space + 1);
            } else if (key == "setup") {
                Role role = value == "active" ? Role::Active : value == "passive" ? Role::Passive : Role::ActPass;
                (current ? mediaRole : sessionRole) = role;
            } else if (key == "candidate") {
                // Every section repeats the description's candidates: keep each once.
                if (std::find(m_candidates.begin(), m_candidates.end(), attr) == m_candidates.end())
                    m_candidates.push_back(attr);
            } else if (key == "end-of-candidates") {
                m_ended = true;
            } else if (!current) {
                continue;
            } else if (writtenByEntry(*current, key)) {
                // The writer adds these itself: kept as attributes they would double.
                continue;
            } else if (key == "mid") {
                current->m_mid = value;
            } else if (key == "sendonly" || key == "recvonly" || key == "sendrecv" || key == "inactive") {
                current->m_direction = key == "sendonly" ? Direction::SendOnly
                                       : key == "recvonly" ? Direction::RecvOnly
                                       : key == "sendrecv" ? Direction::SendRecv
                                                           : Direction::Inactive;
            } else if (auto* app = dynamic_cast<Application*>(current)) {
                if (key == "sctp-port") app->m_sctpPort = uint16_t(toInt(value));
                else if (key == "max-message-size") {
                    // Larger than size_t can count is no limit in practice; 0 means no limit.
                    if (auto size = toUint64(value)) app->m_maxMessageSize = size_t(std::min<uint64_t>(*size, SIZE_MAX));
                } else app->addAttribute(attr);
            } else if (auto* media = dynamic_cast<Media*>(current)) {
                if (key == "rtpmap") {
                    std::istringstream fields(value);
                    std::string pt, codec;
                    fields >> pt >> codec;
                    int payloadType = toInt(pt);
                    for (auto& map : media->m_rtpMaps)
                        if (map.payloadType == payloadType) {
                            auto slash = codec.find('/');
                            map.format = codec.substr(0, slash);
                            if (slash != std::string::npos) {
                                std::string rest = codec.substr(slash + 1);
                                auto slash2 = rest.find('/');
                                map.clockRate = toInt(rest.substr(0, slash2));
                                if (slash2 != std::string::npos) map.encParams = rest.substr(slash2 + 1);
                            }
                        }
                } else if (key == "ssrc") {
                    std::istringstream fields(value);
                    std::string ssrc;
                    fields >> ssrc;
                    // An SSRC is 32 bits: a line with a larger number names none.
                    auto id = toUint64(ssrc);
                    if (id && *id <= UINT32_MAX && !media->hasSSRC(uint32_t(*id)))
                        media->addSSRC(uint32_t(*id), std::nullopt);
                } else {
                    media->addAttribute(attr);
                }
            }
        }
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::exception& e) {
        throw std::invalid_argument(std::string("Description is not SDP: ") + e.what());
    }
    if (sessionRole) m_role = *sessionRole;
    if (mediaRole) m_role = *mediaRole;
}

std::string Description::typeToString(Type type) {
    switch (type) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    default: return "unspec";
    }
}

// The match is exact and case-sensitive. An unknown word gives Unspec instead of an error.
Description::Type Description::stringToType(const std::string& text) {
    if (text == "offer") return Type::Offer;
    if (text == "answer") return Type::Answer;
    if (text == "pranswer") return Type::Pranswer;
    if (text == "rollback") return Type::Rollback;
    return Type::Unspec;
}

std::string Description::typeString() const { return typeToString(m_type); }

void Description::setIceCredentials(std::string ufrag, std::string pwd) {
    m_iceUfrag = std::move(ufrag);
    m_icePwd = std::move(pwd);
}

// The returned index is the section's position, which is also its place among the m= lines of the
// generated SDP.
int Description::addMedia(Media media) {
    m_entries.emplace_back(std::move(media));
    return int(m_entries.size()) - 1;
}

int Description::addApplication(Application application) {
    m_entries.emplace_back(std::move(application));
    return int(m_entries.size()) - 1;
}

bool Description::hasApplication() const {
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const EntryVariant& e) { return std::holds_alternative<Application>(e); });
}

// The first application section answers; without one the result is empty, which differs from a
// section that has the default port.
std::optional<uint16_t> Description::sctpPort() const {
    for (const auto& e : m_entries)
        if (auto* app = std::get_if<Application>(&e)) return app->sctpPort();
    return std::nullopt;
}

std::optional<size_t> Description::maxMessageSize() const {
    for (const auto& e : m_entries)
        if (auto* app = std::get_if<Application>(&e)) return app->maxMessageSize();
    return std::nullopt;
}

std::string Description::generateSdp(const std::string& eol) const {
    std::string out;
    if (m_sessionId.empty()) {
        // Stable per description; only needs to be a number.
        std::mt19937_64 gen(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            reinterpret_cast<uintptr_t>(this));
        m_sessionId = std::to_string(gen() >> 2);
    }
    out += "v=0" + eol;
    out += "o=rtc " + m_sessionId + " 0 IN IP4 127.0.0.1" + eol;
    out += "s=-" + eol;
    out += "t=0 0" + eol;
    std::string bundle = "a=group:BUNDLE";
    for (const auto& e : m_entries)
        bundle += " " + std::visit([](const auto& entry) { return entry.mid(); }, e);
    if (!m_entries.empty()) out += bundle + eol;
    out += "a=msid-semantic:WMS *" + eol;
    const char* setup = m_role == Role::Active ? "active" : m_role == Role::Passive ? "passive" : "actpass";
    auto appendTransport = [&] {
        if (m_iceUfrag) out += "a=ice-ufrag:" + *m_iceUfrag + eol;
        if (m_icePwd) out += "a=ice-pwd:" + *m_icePwd + eol;
        out += "a=ice-options:trickle" + eol;
        if (m_fingerprint) out += "a=fingerprint:sha-256 " + *m_fingerprint + eol;
        out += std::string("a=setup:") + setup + eol;
        for (const auto& candidate : m_candidates) out += "a=" + candidate + eol;
        if (m_ended) out += "a=end-of-candidates" + eol;
    };
    // Without a section to carry them, the transport lines go at the session level.
    if (m_entries.empty()) appendTransport();
    for (const auto& e : m_entries) {
        const Entry& entry = std::visit([](const auto& x) -> const Entry& { return x; }, e);
        out += "m=" + entry.description() + eol;
        out += "c=IN IP4 0.0.0.0" + eol;
        entry.appendLines(out, eol);
        appendTransport();
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Description& description) {
    return out << description.generateSdp();
}

std::ostream& operator<<(std::ostream& out, Description::Type type) {
    return out << Description::typeToString(type);
}

}  // namespace rtc
