// Recognises the raster image types the mail page shows from their first bytes, never
// from a name or a declared type: a remote server can claim anything in its headers.
#pragma once

#include <string_view>

namespace lorivan::store {

// Bytes needed to decide: WebP puts its mark at offset 8.
inline constexpr std::size_t kSniffBytes = 12;

// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", or empty for
// anything else (SVG, HTML, text, truncated data).
inline std::string_view SniffRasterType(std::string_view b) {
    if (b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
    if (b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
    if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return "image/gif";
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.substr(0, 2) == "BM") return "image/bmp";
    return {};
}

}  // namespace lorivan::store
