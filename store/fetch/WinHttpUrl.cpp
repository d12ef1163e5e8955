// Addresses read by WinHTTP's own URL parser (Windows), the one that then requests them,
// and redirect targets resolved with the shell's URL functions.
#include <windows.h>
#include <shlwapi.h>
#include <winhttp.h>

#include <utility>
#include <vector>

#include "store/ImageAddress.h"
#include "store/fetch/ImageTransport.h"
#include "store/fetch/WinHttpText.h"
#include "store/fetch/WinHttpUrl.h"

namespace lorivan::store {

namespace {

// Blanks and control characters never reach the parser: libcurl refuses them too, and a
// URL of received mail that carries them is malformed.
bool NoBlanksOrControls(std::string_view text) {
    // The unsigned char matters: UTF-8 bytes from 0x80 up compare as 128 to 255, where a signed
    // char would be negative and fail the test. An empty text passes, so WinTargetOf tests for
    // that itself, while ResolveUrl accepts an empty reference.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// The authority's bracketed IPv6 host and its port, read from the text itself.
std::optional<std::pair<std::wstring, INTERNET_PORT>> BracketedHost(std::wstring_view url, INTERNET_PORT port) {
    const std::size_t start = url.find(L"://");
    if (start == std::wstring_view::npos) return std::nullopt;
    std::wstring_view authority = url.substr(start + 3);
    // Cut before looking for '@' or ']', so that such characters in a path or query are not taken
    // for part of the authority.
    authority = authority.substr(0, authority.find_first_of(L"/?#"));
    // User information ends at the last '@': "u:p@[::1]:8443" leaves "[::1]:8443".
    if (const std::size_t at = authority.rfind(L'@'); at != std::wstring_view::npos) authority = authority.substr(at + 1);
    const std::size_t close = authority.find(L']');
    if (authority.empty() || authority.front() != L'[' || close == std::wstring_view::npos) return std::nullopt;
    const std::wstring_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
        // A colon and one to five digits, so value stays at or below 99999 and cannot overflow
        // before the range test. ":8443" builds 8, 84, 844, 8443; a bare ":" is refused, and with
        // nothing after the bracket the caller's port stands.
        if (rest.front() != L':' || rest.size() == 1 || rest.size() > 6) return std::nullopt;
        unsigned long value = 0;
        for (wchar_t c : rest.substr(1)) {
            if (c < L'0' || c > L'9') return std::nullopt;
            value = value * 10 + static_cast<unsigned long>(c - L'0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        port = static_cast<INTERNET_PORT>(value);
    }
    return std::make_pair(std::wstring(authority.substr(0, close + 1)), port);
}

}  // namespace

std::optional<TWinTarget> WinTargetOf(std::string_view text) {
    if (text.empty() || !NoBlanksOrControls(text)) return std::nullopt;
    const std::optional<std::wstring> wide = WideOf(text);
    if (!wide) return std::nullopt;
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer makes WinHttpCrackUrl point into `wide` instead of
    // copying. The parts are therefore not null-terminated, and have to be copied with their
    // lengths while `wide` lives.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts) || !parts.lpszHostName ||
        !parts.lpszScheme)
        return std::nullopt;
    TWinTarget target;
    target.Scheme.assign(parts.lpszScheme, parts.dwSchemeLength);
    target.Host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.Port = parts.nPort;
    // The reading of the text wins over the parser's. Brackets that BracketedHost turned down, as
    // in "[::1]:99999", end in nullopt even if the parser accepted them.
    if (const auto bracketed = BracketedHost(*wide, parts.nPort)) {
        target.Host = bracketed->first;
        target.Port = bracketed->second;
    } else if (target.Host.find(L'[') != std::wstring::npos || target.Host.find(L']') != std::wstring::npos) {
        return std::nullopt;
    }
    if (parts.lpszUrlPath) target.Path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The extra part starts at '?' or '#': "/a.png" and "?w=2#top" join here and become
    // "/a.png?w=2" after the cut below.
    if (parts.lpszExtraInfo) target.Path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The fragment stays with the reader; it is never sent.
    if (const std::size_t hash = target.Path.find(L'#'); hash != std::wstring::npos) target.Path.resize(hash);
    if (target.Path.empty() || target.Path.front() != L'/') target.Path.insert(0, L"/");
    return target;
}

std::optional<TUrlParts> ParseUrl(std::string_view text) {
    const std::optional<TWinTarget> target = WinTargetOf(text);
    if (!target) return std::nullopt;
    std::optional<std::string> scheme = Utf8Of(target->Scheme);
    std::optional<std::string> host = Utf8Of(target->Host);
    if (!scheme || !host) return std::nullopt;
    return TUrlParts{std::move(*scheme), std::move(*host), std::string(text)};
}

std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference) {
    // This also rules out a NUL, at which c_str() below would end the reference early. The base is
    // not tested here; RequestImageOnce passes one that WinTargetOf has already accepted.
    if (!NoBlanksOrControls(reference)) return std::nullopt;
    const std::optional<std::wstring> wideBase = WideOf(base);
    const std::optional<std::wstring> wideReference = WideOf(reference);
    if (!wideBase || !wideReference) return std::nullopt;
    std::vector<wchar_t> out(2 * kMaxImageUrl + 1);  // longer than any address the rules let through
    // In: the room in characters. Out: the length without the terminator. A result that does not
    // fit fails the call, so it is never cut short.
    DWORD size = static_cast<DWORD>(out.size());
    if (UrlCombineW(wideBase->c_str(), wideReference->c_str(), out.data(), &size, URL_ESCAPE_UNSAFE) != S_OK)
        return std::nullopt;
    return Utf8Of(std::wstring_view(out.data(), size));
}

}  // namespace lorivan::store
