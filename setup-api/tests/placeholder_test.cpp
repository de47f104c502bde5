// The placeholder image shows the snapshot script's text as XML text.
#include <string>

#include <gtest/gtest.h>

#include "WebServer.h"

namespace {

// Gives the text between the tags as it stands in the SVG, still escaped. The fallback contains a
// raw "<", which properly escaped text cannot contain, so a missing element cannot pass as a
// match.
std::string textOf(const std::string& svg) {
    const std::string open = "font-size=\"16\">", close = "\n\t\t\t</text>";
    auto from = svg.find(open);
    auto to = svg.rfind(close);
    if (from == std::string::npos || to == std::string::npos) return "<no text element>";
    from += open.size();
    return svg.substr(from, to - from);
}

// Pins the whole SVG including its white space. textOf searches for the same font-size attribute
// and closing tag, so a change of the layout must be made in both.
TEST(SnapshotPlaceholder, ExactForm) {
    EXPECT_EQ(snapshot_placeholder("no camera"),
              "\n\t\t<svg width=\"400\" height=\"300\" xmlns=\"http://www.w3.org/2000/svg\">"
              "\n\t\t\t<rect width=\"100%\" height=\"100%\" fill=\"#ccc\"/>"
              "\n\t\t\t<text x=\"50%\" y=\"50%\" text-anchor=\"middle\" dy=\".3em\" "
              "font-family=\"Arial\" font-size=\"16\">no camera\n\t\t\t</text>\n\t\t</svg>");
}

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string times(int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SnapshotPlaceholder, TextIsEscapedAndMadeValid) {
    struct Case {
        const char* what;
        std::string output, shown;
    };
    // The control-character case passes its length of 5 because the text holds a NUL; its three
    // control bytes become three spaces. Invalid UTF-8 gives one U+FFFD for each byte, hence five
    // for the overlong pair and the three-byte surrogate. U+FFFE and U+FFFF are well-formed UTF-8
    // but not allowed in XML, so each becomes a space.
    const Case cases[] = {
        {"markup", "<b a='1'>\"x\" & y</b>", "&lt;b a=&apos;1&apos;&gt;&quot;x&quot; &amp; y&lt;/b&gt;"},
        {"line breaks kept", "a\nb\tc\r", "a\nb\tc\r"},
        {"control characters", std::string("a\x01\x1f\0b", 5), "a   b"},
        {"UTF-8 kept", "caméra 日本 \xF0\x9F\x93\xB7", "caméra 日本 \xF0\x9F\x93\xB7"},
        {"stray and cut-off bytes", "a\xff\xc3", "a" + times(2, kReplacement)},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", times(5, kReplacement)},
        {"not characters in XML", "\xEF\xBF\xBE\xEF\xBF\xBF", "  "},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(textOf(snapshot_placeholder(c.output)), c.shown);
    }
}

// The limit counts characters, not bytes: 512 of the 600 two-byte letters remain, which is 1024
// bytes. 512 ampersands grow to 2560 bytes of escapes without being cut further.
TEST(SnapshotPlaceholder, LongOutputIsCutAtACharacter) {
    EXPECT_EQ(textOf(snapshot_placeholder(times(600, "é"))), times(512, "é"));
    // An escape counts as the one character it stands for.
    EXPECT_EQ(textOf(snapshot_placeholder(std::string(1000, '&'))), times(512, "&amp;"));
}

}  // namespace
