// SDP text to JSON (RFC 4566).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sdptransform {

// Parses an SDP text into a JSON document: session keys at the top level ("version",
// "origin", "name", "connection", "timing", ...) and one object per media section in
// "media", in order, each with "type", "port", "protocol", "payloads", "rtp" and
// "fmtp" lists and the attributes it carries ("mid", "direction", "rtcp", ...).
// Lines it does not understand are kept as {"value": text} in an "invalid" list of
// their section. Accepts CRLF and LF line ends; never throws on any text. Bytes that
// are not UTF-8 become U+FFFD, so the result can always be written out as JSON.
nlohmann::json parse(const std::string& sdp);

}  // namespace sdptransform
