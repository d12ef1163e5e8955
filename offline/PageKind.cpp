/*
 * Derives a page kind from the address alone, testing the origin first, then the path, then the
 * exact text after the origin; an empty result means that no kind matches.
 */
#include <string_view>

#include "desktop/UrlRules.h"
#include "main/AutoLoginUrls.h"
#include "offline/PageRules.h"

namespace lorivan::offline {

namespace {

// The plain alphabet shuts out '/', '?' and '%', so a part can hold neither a further separator
// nor an escape.
bool IsKeyPart(std::string_view part) {
    if (part.empty() || part.size() > 256) return false;
    for (const char c : part) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "#detail/" + key part + "/" + key part.
bool IsDetailFragment(std::string_view fragment) {
    constexpr std::string_view prefix = "#detail/";
    if (!fragment.starts_with(prefix)) return false;
    const std::string_view rest = fragment.substr(prefix.size());
    // Only the first slash splits: "#detail/a/b" gives "a" and "b", while "#detail/a/b/c" leaves
    // "b/c", which IsKeyPart refuses.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    return IsKeyPart(rest.substr(0, slash)) && IsKeyPart(rest.substr(slash + 1));
}

}  // namespace

std::string OfflinePageKind(const std::string& origin, const std::string& url) {
    if (origin.empty() || main::UrlOrigin(url) != origin) return {};
    // The size test keeps the index below in range, and the '/' test turns away a longer host that
    // merely begins with the origin's text.
    if (url.size() <= origin.size() || url.compare(0, origin.size(), origin) != 0 ||
        url[origin.size()] != '/')
        return {};
    const std::string path = desktop::UrlPathOf(url);
    if (path == "/ps/plugin-email-klient-schranka" ||
        path == "/ps/plugin-email-klient-schranka.php")
        return std::string(kKindWeb);
    // Local pages are compared with query and fragment included, so "index.html?x=1" gets no kind.
    const std::string_view rest = std::string_view(url).substr(origin.size());
    if (rest == "/ps/posta-offline/index.html" || rest == "/ps/posta-offline/index.html#settings")
        return std::string(kKindShell);
    constexpr std::string_view page = "/ps/posta-offline/index.html";
    if (rest.starts_with("/ps/posta-offline/index.html#detail/") &&
        IsDetailFragment(rest.substr(page.size())))
        return std::string(kKindDetail);
    return {};
}

}  // namespace lorivan::offline
