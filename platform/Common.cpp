// The helpers the seam headers declare that need no platform library.
#include <cstdio>

#include "platform/Crypto.h"
#include "platform/Random.h"
#include "platform/System.h"

namespace lorivan::platform {

std::string HexLower(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    // Two digits per byte are allocated up front; size 0 gives an empty string without reading
    // `data`.
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first, so 0x3A becomes "3a".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

// Empty when the random generator fails, so callers must check before using the result.
std::string NewGuidText() {
    unsigned char b[16];
    if (!FillRandomBytes(b, sizeof b)) return {};
    // Only the top nibble is replaced: 0xAB becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 digits, 4 hyphens, 2 braces and the terminator take 39 bytes.
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace lorivan::platform
