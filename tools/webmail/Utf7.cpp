/*
 * Turns UTF-8 folder names into the modified UTF-7 that IMAP uses. EncodeImapUtf7 reads one code
 * point at a time, copies printable ASCII and gathers everything else as UTF-16 units.
 * FlushShifted writes a gathered run as one base64 section before the next printable character and
 * once more at the end.
 */
#include "tools/webmail/Utf7.h"

#include <cstdint>
#include <vector>

namespace lorivan::webmail {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Decodes one code point; invalid bytes become U+FFFD.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c < 0x80) return c;
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : -1;
    if (extra < 0) return 0xfffd;
    char32_t cp = c & (0x3f >> extra);
    for (int k = 0; k < extra; ++k) {
        // The offending byte is not consumed, so decoding resumes with it as a new character.
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return 0xfffd;
        cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3f);
    }
    return cp;
}

void FlushShifted(std::vector<std::uint16_t>& units, std::string& out) {
    if (units.empty()) return;
    out.push_back('&');
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint16_t unit : units) {
        buffer = (buffer << 16) | unit;
        bits += 16;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
        }
    }
    // A single unit leaves 4 bits over, which are padded with zeros on the right: U+00E9 becomes
    // "&AOk-".
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
    out.push_back('-');
    units.clear();
}
}  // namespace

std::string EncodeImapUtf7(std::string_view utf8) {
    std::string out;
    std::vector<std::uint16_t> units;
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = NextCodePoint(utf8, i);
        if (cp >= 0x20 && cp <= 0x7e) {
            FlushShifted(units, out);
            if (cp == '&') out += "&-";
            else out.push_back(static_cast<char>(cp));
            continue;
        }
        // Code points above U+FFFF need a surrogate pair: U+1F600 gives d83d and de00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    FlushShifted(units, out);
    return out;
}

}  // namespace lorivan::webmail
