/*
 * Decides whether an attachment's request identifier, address and file name may be used, and makes
 * and clears the private folder for its file. The checks share no state, answer false on a
 * mismatch and repair nothing. PrepareDragPath joins the name as it stands, so
 * IsSafeAttachmentName has to pass first: an absolute name would replace the folder in the join.
 * RemovePreparedFile expects a path in the form PrepareDragPath returns, because it also removes
 * the parent folder.
 */
#include "desktop/DragRules.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "main/AutoLoginUrls.h"

namespace lorivan::desktop {

namespace fs = std::filesystem;

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// An empty value passes, since all_of holds for no characters; IsAttachmentUrl therefore tests id
// for emptiness itself.
bool IsIdValue(std::string_view value) {
    if (value.size() > kLongestAttachmentValue) return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

// UTF-8 to code points; any malformed sequence fails the whole text.
bool DecodeUtf8(std::string_view text, std::u32string& out) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length, and a stray continuation byte such as 0x80
        // gives 0. For C3 A9 the length is 2, the mask 0x1F leaves 3, and 3 << 6 | 0x29 makes
        // U+00E9.
        const int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t cp = length == 1 ? c : c & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        out.push_back(cp);
        i += length;
    }
    return true;
}

// Returns an empty string when 16 random bytes cannot be read; PrepareDragPath turns that into an
// exception.
std::string RandomGuid() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[16];
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return {};
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // With two digits per byte these dashes land at characters 8, 13, 18 and 23, where
        // IsGuidText expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

}  // namespace

bool IsGuidText(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
    }
    return true;
}

bool IsAttachmentUrl(const std::string& origin, const std::string& url) {
    if (origin.empty() || url.size() > kLongestAttachmentUrl || main::UrlOrigin(url) != origin) return false;
    // Unsigned, so that bytes from 0x80 up do not compare as negative numbers and fall under the
    // 0x20 limit.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F || c == '#' || c == '\\') return false;
    const auto parts = main::CrackUrl(url);
    if (!parts || parts->Path != kAttachmentPath || parts->Extra.empty() || parts->Extra[0] != '?') return false;
    const std::string query = parts->Extra.substr(1);
    std::set<std::string> seen;
    std::string akce, v, id;
    bool hasId = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = query.find('&', start);
        const std::string piece = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t eq = piece.find('=');
        // An empty piece has no "=", so a bare "?", a "&&" or a trailing "&" is refused here.
        if (eq == std::string::npos || eq == 0) return false;
        const std::string name = piece.substr(0, eq), value = piece.substr(eq + 1);
        // Names are compared as written, without percent-decoding; a repeated one is refused even
        // when its value is the same.
        if (!seen.insert(name).second) return false;
        if (name == "akce") akce = value;
        else if (name == "v") v = value;
        else if (name == "id") { id = value; hasId = true; }
        else if (name != "id_koncept" && name != "id_ucet") return false;
        if ((name == "id" || name == "id_koncept" || name == "id_ucet") && !IsIdValue(value)) return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A missing akce or v is still empty here and fails its comparison.
    return akce == "stahnout_prilohu" && v == "2" && hasId && !id.empty();
}

bool IsSafeAttachmentName(const std::string& name) {
    std::u32string text;
    if (!DecodeUtf8(name, text) || text.empty() || text.size() > kLongestAttachmentName) return false;
    auto endChar = [](char32_t c) { return c == U' ' || c == U'.'; };
    if (endChar(text.front()) || endChar(text.back())) return false;
    for (char32_t c : text) {
        if (c < 0x20) return false;
        if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) return false;
    }
    // Without a full stop find gives npos and the whole name is the stem. "con .tar.gz" has the
    // stem "con ", which is trimmed and upper-cased to CON and then refused.
    std::u32string stem = text.substr(0, text.find(U'.'));
    while (!stem.empty() && stem.front() == U' ') stem.erase(stem.begin());
    while (!stem.empty() && stem.back() == U' ') stem.pop_back();
    for (char32_t& c : stem)
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    for (const char32_t* device : {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"})
        if (stem == device) return false;
    // Only a stem of exactly four characters counts: "COM1.txt" is refused, "COM10.txt" passes.
    if (stem.size() == 4 && (stem.compare(0, 3, U"COM") == 0 || stem.compare(0, 3, U"LPT") == 0) &&
        std::u32string_view(U"0123456789\u00B9\u00B2\u00B3").find(stem[3]) != std::u32string_view::npos)
        return false;
    return true;
}

std::string PrepareDragPath(const std::string& name, const std::string& base) {
    std::error_code ec;
    const fs::path root = fs::path(base.empty() ? fs::temp_directory_path(ec).string() : base) / "LorivanDrag";
    // An error here is not tested, because mkdir below then fails and throws. The chmod also
    // narrows a root that existed before.
    fs::create_directories(root, ec);
    ::chmod(root.c_str(), 0700);
    const std::string guid = RandomGuid();
    if (guid.empty()) throw std::runtime_error("Cannot prepare a temporary attachment folder");
    const fs::path folder = root / guid;
    // mkdir fails on an existing name, so the folder is always new to this call. std::system_error
    // derives from std::runtime_error, which callers can catch for both failures.
    if (::mkdir(folder.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category());
    return (folder / name).string();
}

// The error_code overloads keep this from throwing. A file already gone is no error, and is_empty
// answers false when it fails, which leaves the folder in place.
void RemovePreparedFile(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    const fs::path folder = fs::path(path).parent_path();
    if (fs::is_empty(folder, ec)) fs::remove(folder, ec);
}

}  // namespace lorivan::desktop
