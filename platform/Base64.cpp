/*
 * Converts bytes to Base64 text and back. Both encoders build one unbroken text and then wrap it;
 * the decoders share one routine, which first filters and checks the symbols and then collects
 * their bits. Bad input gives nullopt rather than partial output, whereas empty input decodes to
 * an empty value.
 */
#include "platform/Base64.h"

#include <cstdint>

namespace lorivan::platform {

namespace {

// A symbol's position is its 6-bit value, and ValueOf must stay the exact inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Missing bytes of the last group count as zero and their symbols become '=': the single byte 0x4D
// gives values 19 and 16, hence "TQ==".
std::string EncodeFlat(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t n = (std::uint32_t(data[i]) << 16) |
                                (i + 1 < size ? std::uint32_t(data[i + 1]) << 8 : 0) |
                                (i + 2 < size ? std::uint32_t(data[i + 2]) : 0);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? kAlphabet[n & 63] : '=');
    }
    return out;
}

std::string Wrap(std::string flat, std::size_t lineLength) {
    if (lineLength == 0 || flat.size() <= lineLength) return flat;
    std::string out;
    out.reserve(flat.size() + flat.size() / lineLength * 2);
    for (std::size_t i = 0; i < flat.size(); i += lineLength) {
        // Breaks go only between lines: 8 symbols at length 4 give two lines and no trailing
        // break.
        if (i) out += "\r\n";
        out.append(flat, i, lineLength);
    }
    return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, std::size_t lineLength) {
    return Wrap(EncodeFlat(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), lineLength);
}

std::string Base64Encode(const TBytes& bytes, std::size_t lineLength) {
    return Wrap(EncodeFlat(bytes.data(), bytes.size()), lineLength);
}

std::optional<std::string> Base64Decode(std::string_view text, TBase64Rules rules) {
    std::string symbols;
    symbols.reserve(text.size());
    for (const char c : text)
        if (!(rules.SkipLineBreaks && (c == '\r' || c == '\n'))) symbols.push_back(c);

    std::size_t data = symbols.size();
    while (data > 0 && symbols[data - 1] == '=') --data;
    const std::size_t padding = symbols.size() - data;
    if (padding > 2) return std::nullopt;
    // One symbol left over holds just 6 bits, too few for a byte, so that length is refused even
    // when padding is optional.
    if (rules.PaddingOptional ? data % 4 == 1 : symbols.size() % 4 != 0) return std::nullopt;

    std::string out;
    out.reserve(data / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data; ++i) {
        const int v = ValueOf(symbols[i]);
        if (v < 0) return std::nullopt;  // includes '=' before the end
        // Used bits are not cleared; they move up and out of the unsigned buffer, and only the low
        // bits are read.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // "TQ" leaves four zero bits and passes, while "TR" leaves 0001 and is refused, though both
    // would decode to 0x4D.
    if (rules.ZeroPadBits && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<TBytes> Base64DecodeBytes(std::string_view text, TBase64Rules rules) {
    auto bytes = Base64Decode(text, rules);
    if (!bytes) return std::nullopt;
    return TBytes(bytes->begin(), bytes->end());
}

}  // namespace lorivan::platform
