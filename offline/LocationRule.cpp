/*
 * Turns the raw bytes of a location file into a folder path, or into nothing when they break the
 * rule. Parsing bounds the size, decodes to UTF-8 by the byte-order mark, and then applies the
 * path check. That check compares the last part with the folder name built from the scope.
 */
#include "offline/LocationRule.h"

#include <cstdint>

#include "platform/TextCoding.h"

namespace lorivan::offline {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ValidUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t length = platform::Utf8Sequence(text, at, cp);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace

// A scope shorter than 16 characters is used whole.
std::string MovedFolderNameOf(std::string_view scope) {
    return "Lorivan-" + std::string(scope.substr(0, 16));
}

bool IsAcceptedLocationPath(std::string_view path, std::string_view scope) {
    if (path.size() < 2 || path[0] != '/' || path[1] == '/') return false;
    // The store never writes a line break or NUL, nor bytes that are not UTF-8.
    if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    if (!ValidUtf8(path)) return false;
    std::string_view last;
    std::size_t start = 1;
    // The "<=" gives a trailing "/" one more turn: for "/a/" start becomes 3, the size, so the
    // part is empty and the path is refused.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        last = part;
        start = end + 1;
    }
    const std::string want = MovedFolderNameOf(scope);
    if (last.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (Lower(last[i]) != Lower(want[i])) return false;
    return true;
}

std::optional<std::string> ParseLocationFile(std::string_view bytes, std::string_view scope) {
    if (bytes.size() > kMaxLocationFileBytes) return std::nullopt;
    std::string text;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        text.assign(bytes.substr(3));
    } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        // The mark's first byte tells the byte order: FE FF is big-endian, FF FE little-endian.
        const std::optional<std::string> decoded = platform::Utf16ToUtf8(bytes.substr(2), bytes[0] == '\xFE');
        if (!decoded) return std::nullopt;
        text = *decoded;
    } else {
        text.assign(bytes);
    }
    // Nothing is trimmed before the check, so a file ending in a line break is refused.
    if (!IsAcceptedLocationPath(text, scope)) return std::nullopt;
    return text;
}

}  // namespace lorivan::offline
