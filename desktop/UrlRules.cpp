/*
 * Decides what a URL may be used for by comparing its origin, path and characters with fixed
 * rules. The mailbox tests build on one another: the home test needs the mailbox test, which needs
 * an equal origin. MessageWindowKey is the strictest, combining the link rules, one path and a
 * closed set of query parameters into a key. The functions keep no state between calls.
 */
#include "desktop/UrlRules.h"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "main/AutoLoginUrls.h"

namespace lorivan::desktop {

namespace {

using main::UrlOrigin;

constexpr std::size_t kMaxLinkLength = 4096;
constexpr std::size_t kMaxKeyPart = 36;

// IsMailboxHomeUrl picks the first two entries by index, so their position matters.
const char* const kMailboxPaths[] = {
    "/ps/plugin-email-klient-schranka",
    "/ps/plugin-email-klient-schranka.php",
    "/ps/plugin-email-klient-schranka-mobil",
    "/ps/plugin-email-klient-schranka-mobil.php",
};

// An empty origin matches nothing, even where UrlOrigin yields an empty string too.
bool SameOrigin(const std::string& origin, const std::string& url) {
    return !origin.empty() && UrlOrigin(url) == origin;
}

// Length in UTF-16 code units, the measure the limits are given in.
std::size_t Utf16Length(const std::string& text) {
    std::size_t units = 0;
    // For example, a, é and a four-byte emoji take 1 + 2 + 4 = 7 bytes but count as 1 + 1 + 2 = 4
    // units.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) == 0x80) continue;  // continuation bytes add nothing
        units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
    }
    return units;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::char_traits<char>::length(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Empty pieces are kept: "a&&b" gives three and an empty text gives one, so MessageWindowKey
// refuses a doubled or trailing separator.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

}  // namespace

std::string UrlPathOf(const std::string& url) {
    const auto parts = main::CrackUrl(url);
    return parts ? parts->Path : std::string();
}

bool IsMailboxUrl(const std::string& origin, const std::string& url) {
    if (!SameOrigin(origin, url)) return false;
    const std::string path = UrlPathOf(url);
    return std::any_of(std::begin(kMailboxPaths), std::end(kMailboxPaths),
                       [&](const char* p) { return path == p; });
}

bool IsMailboxHomeUrl(const std::string& origin, const std::string& url) {
    if (!IsMailboxUrl(origin, url)) return false;
    const std::string path = UrlPathOf(url);
    // The parameter name is searched for in the whole URL, fragment included, and its mere
    // presence rules the page out.
    return (path == kMailboxPaths[0] || path == kMailboxPaths[1]) &&
           url.find("ek_okno_zpravy") == std::string::npos;
}

bool IsWebmailStartUrl(const std::string& origin, const std::string& url) {
    if (!SameOrigin(origin, url)) return false;
    const std::string path = UrlPathOf(url);
    return path == "/ps/index.php" || path == "/ps/";
}

bool IsExternalLinkUrl(const std::string& url) {
    if (Utf16Length(url) > kMaxLinkLength) return false;
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) return false;
    const bool unsafe = std::any_of(url.begin(), url.end(), [](char ch) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F || c == '\\';
    });
    return !unsafe && main::IsWebUrl(url);
}

// The allowed characters leave out '/', so a key joined from two parts splits in one way only; '%'
// is out too, so percent-escaped values are refused.
bool IsMessageKeyPart(const std::string& text) {
    if (text.empty() || text.size() > kMaxKeyPart) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool MessageWindowKey(const std::string& origin, const std::string& url, std::string& key) {
    // Cleared first, so a failed call leaves no earlier key behind.
    key.clear();
    if (origin.empty() || !IsExternalLinkUrl(url) || UrlOrigin(url) != origin) return false;
    if (UrlPathOf(url) != "/ps/plugin-email-klient-schranka.php") return false;
    const std::string beforeFragment = url.substr(0, url.find('#'));
    const auto question = beforeFragment.find('?');
    if (question == std::string::npos) return false;
    std::string account, message;
    int accounts = 0, messages = 0;
    for (const auto& piece : SplitAt(beforeFragment.substr(question + 1), '&')) {
        const auto equals = piece.find('=');
        if (equals == std::string::npos || equals == 0) return false;
        const std::string name = piece.substr(0, equals);
        const std::string value = piece.substr(equals + 1);
        if (!IsMessageKeyPart(value)) return false;
        if (name == "ucet") {
            ++accounts;
            account = value;
        } else if (name == "ek_okno_zpravy") {
            ++messages;
            message = value;
        } else {
            return false;
        }
    }
    // Counting catches a repeated name, whose later value would otherwise replace the first.
    // Either order works: ?ek_okno_zpravy=42&ucet=a1#x gives a1/42.
    if (accounts != 1 || messages != 1) return false;
    key = account + "/" + message;
    return true;
}

}  // namespace lorivan::desktop
