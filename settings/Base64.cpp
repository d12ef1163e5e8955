/*
 * Encodes bytes as Base64, with optional line breaks, and decodes such text back. Both directions
 * work on a 24-bit group that holds three bytes or four 6-bit characters.
 */
#include "settings/Base64.h"

namespace lorivan::settings {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string Base64Encode(const platform::TBytes& bytes, std::size_t lineLength) {
    std::string flat;
    flat.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Missing bytes count as zero and their characters become padding: the single byte 0x4D
        // gives 0x4D0000, whose first 6-bit values 19 and 16 make "TQ==".
        const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t(bytes[i + 1]) << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t(bytes[i + 2]) : 0);
        flat.push_back(kAlphabet[(n >> 18) & 63]);
        flat.push_back(kAlphabet[(n >> 12) & 63]);
        flat.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
        flat.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
    }
    if (lineLength == 0 || flat.size() <= lineLength) return flat;
    std::string out;
    // Breaks go between lines only: 12 characters at a length of 5 give lines of 5, 5 and 2.
    for (std::size_t i = 0; i < flat.size(); i += lineLength) {
        if (i) out += "\r\n";
        out.append(flat, i, lineLength);
    }
    return out;
}

std::optional<platform::TBytes> Base64Decode(const std::string& text) {
    platform::TBytes out;
    std::uint32_t group = 0;
    int count = 0, padding = 0;
    for (const char c : text) {
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            // Padding can stand only in the third or fourth place, since even one byte needs two
            // characters.
            if (count < 2) return std::nullopt;
            ++padding;
            ++count;
            group <<= 6;
        } else {
            const int v = ValueOf(c);
            if (v < 0 || padding) return std::nullopt;  // nothing may follow padding
            group = (group << 6) | static_cast<std::uint32_t>(v);
            ++count;
        }
        if (count == 4) {
            // Each padding character drops one byte from the end of the group: "TQ==" gives 0x4D
            // alone, and the bits left below it are ignored.
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
            if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
            if (padding) padding = 3;  // marks the end: any further group is refused
        }
    }
    // An unfinished group such as "TWE" is refused; empty text gives an empty result.
    if (count != 0) return std::nullopt;
    return out;
}

}  // namespace lorivan::settings
