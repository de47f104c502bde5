// A description the rtc layer reads, writes and reads again is the same description.
#include <cstdio>
#include <stdexcept>

#include "fuzz_support.h"
#include "rtc/description.hpp"

namespace {

using rtc::Description;

// Compares position by position, so the same maps in another order count as different.
bool sameMaps(const std::vector<Description::Media::RtpMap>& a, const std::vector<Description::Media::RtpMap>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].payloadType != b[i].payloadType || a[i].format != b[i].format || a[i].clockRate != b[i].clockRate ||
            a[i].encParams != b[i].encParams || a[i].rtcpFbs != b[i].rtcpFbs || a[i].fmtps != b[i].fmtps)
            return false;
    return true;
}

// Media entries are compared by RTP maps and SSRCs, application entries by SCTP port and message
// size; the fields both kinds share come last.
bool sameEntry(const Description::EntryVariant& a, const Description::EntryVariant& b) {
    // Equal indexes mean both variants hold the same alternative, so the std::get calls on b below
    // cannot throw.
    if (a.index() != b.index()) return false;
    if (auto* ma = std::get_if<Description::Media>(&a)) {
        const auto& mb = std::get<Description::Media>(b);
        if (!sameMaps(ma->rtpMaps(), mb.rtpMaps()) || ma->getSSRCs() != mb.getSSRCs()) return false;
    } else {
        const auto& aa = std::get<Description::Application>(a);
        const auto& ab = std::get<Description::Application>(b);
        if (aa.sctpPort() != ab.sctpPort() || aa.maxMessageSize() != ab.maxMessageSize()) return false;
    }
    // The explicit return type gives both alternatives one result type and yields a reference to
    // the base part, not a copy.
    const Description::Entry& ea = std::visit([](const auto& x) -> const Description::Entry& { return x; }, a);
    const Description::Entry& eb = std::visit([](const auto& x) -> const Description::Entry& { return x; }, b);
    return ea.type() == eb.type() && ea.mid() == eb.mid() && ea.direction() == eb.direction() &&
           ea.attributes() == eb.attributes();
}

bool same(const Description& a, const Description& b) {
    if (a.type() != b.type() || a.role() != b.role() || a.iceUfrag() != b.iceUfrag() || a.icePwd() != b.icePwd() ||
        a.fingerprint() != b.fingerprint() || a.candidates() != b.candidates() || a.ended() != b.ended() ||
        a.mediaCount() != b.mediaCount())
        return false;
    // Counts are equal here, so each index valid in a is valid in b.
    for (int i = 0; i < a.mediaCount(); ++i)
        if (!sameEntry(a.entry(i), b.entry(i))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Optional, so the description is built inside the try block yet outlives it for the
    // comparison.
    std::optional<Description> first;
    try {
        first.emplace(fuzz::text(data, size), "answer");
    } catch (const std::invalid_argument&) {
        // Refused input is an ordinary outcome, whereas the same exception for the written text
        // below aborts.
        return 0;
    }
    const std::string written = first->generateSdp();
    std::optional<Description> second;
    try {
        second.emplace(written, "answer");
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "the written description does not read back: %s\n%s", e.what(), written.c_str());
        std::abort();
    }
    // Compares parsed fields, not text, so the input may differ from the written form.
    if (!same(*first, *second)) {
        std::fprintf(stderr, "read back differently:\n%s---\n%s", written.c_str(), second->generateSdp().c_str());
        std::abort();
    }
    return 0;
}
