/*
 * Turns text into JSON literals, tests tokens and encoding and measures length; the literal writer
 * and the validity test both take a length of 0 from Utf8Sequence as a malformed sequence.
 */
#include "offline/PageRules.h"

#include <cstdint>

#include "platform/TextCoding.h"

namespace lorivan::offline {

namespace {

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

using platform::Utf8Sequence;

}  // namespace

std::string JsonString(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    const auto escape = [&](std::uint32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
    };
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t length = Utf8Sequence(text, at, cp);
        if (length == 0) {
            // Each byte that starts no valid sequence yields its own U+FFFD and the scan moves on
            // by one, so a good character after it is kept.
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // Line and paragraph separators end a line in older script engines.
                if (cp < 0x20 || cp == 0x2028 || cp == 0x2029)
                    escape(cp);
                else
                    out.append(text.substr(at, length));
        }
        at += length;
    }
    out += '"';
    return out;
}

bool IsPageToken(std::string_view token) {
    // The size is 36 characters plus two braces; testing it first keeps front() and back() off an
    // empty view.
    if (token.size() != 38 || token.front() != '{' || token.back() != '}') return false;
    for (const char c : token.substr(1, 36))
        if (!IsHex(c) && c != '-') return false;
    return true;
}

bool IsValidUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t length = Utf8Sequence(text, at, cp);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Counts lead bytes, so the text should already be valid UTF-8: a two-byte letter adds 1, a
// four-byte emoji adds 2.
std::size_t Utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
    }
    return units;
}

}  // namespace lorivan::offline
