/*
 * Turns a sync cursor into dot-separated text with a keyed digest at the end, and back.
 * EncodeCursor signs the joined fields; DecodeCursor checks the signature before it reads any
 * field, and gives no value on any mismatch. Both need the same key.
 */
#include "tools/webmail/Cursor.h"

#include <charconv>
#include <vector>

#include "tools/webmail/Digest.h"

namespace lorivan::webmail {

namespace {
// Keeps empty parts, so an empty scope still counts as a field and the total remains seven.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

template <typename T>
bool Number(const std::string& text, T& out) {
    // 20 characters are enough for the largest 64-bit value. Overflow and trailing characters, as
    // in "12x", are refused below.
    if (text.empty() || text.size() > 20) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}
}  // namespace

// Scope must not contain a dot, or decoding would count too many fields. Example:
// "1.i.3.41.200.ab12.1700000000" plus a dot and 32 hex digits.
std::string EncodeCursor(const TCursor& c, const std::string& key) {
    std::string payload = std::string("1.") + c.Kind + "." + std::to_string(c.Epoch) + "." + std::to_string(c.Seq) +
                          "." + std::to_string(c.Position) + "." + c.Scope + "." + std::to_string(c.Issued);
    return payload + "." + HmacSha256Hex(key, payload).substr(0, 32);
}

std::optional<TCursor> DecodeCursor(const std::string& text, const std::string& key) {
    if (text.size() > 256) return std::nullopt;
    std::size_t last = text.rfind('.');
    if (last == std::string::npos) return std::nullopt;
    const std::string payload = text.substr(0, last);
    if (!ConstantTimeEquals(text.substr(last + 1), HmacSha256Hex(key, payload).substr(0, 32))) return std::nullopt;
    std::vector<std::string> parts = Split(payload, '.');
    if (parts.size() != 7 || parts[0] != "1" || parts[1].size() != 1) return std::nullopt;
    TCursor c;
    c.Kind = parts[1][0];
    if (c.Kind != 'i' && c.Kind != 'd') return std::nullopt;
    if (!Number(parts[2], c.Epoch) || !Number(parts[3], c.Seq) || !Number(parts[4], c.Position) ||
        !Number(parts[6], c.Issued))
        return std::nullopt;
    c.Scope = parts[5];
    // Epoch, scope and age are handed back unjudged; the caller compares them.
    return c;
}

}  // namespace lorivan::webmail
