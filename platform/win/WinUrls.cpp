// The URL seam on Windows: InternetCrackUrlW must accept the URL, and the split is the strict
// one both systems share (Wine's parser, for one, accepts texts such as "https:host" or a
// port of 99999, and reports no default port); host names go through IdnToAscii.
#include "platform/Urls.h"

#include "platform/UrlSyntax.h"
#include "platform/win/WinText.h"

#include <wininet.h>
#include <winnls.h>

namespace lorivan::platform {

std::optional<TUrlParts> CrackUrl(const std::string& url) {
    const std::wstring wide = win::Widen(url);
    URL_COMPONENTSW components{};
    components.dwStructSize = sizeof components;
    // Non-zero lengths with no buffers: the parser only points into the text.
    components.dwSchemeLength = components.dwHostNameLength = components.dwUserNameLength =
        components.dwPasswordLength = components.dwUrlPathLength = components.dwExtraInfoLength = 1;
    if (wide.empty() || !InternetCrackUrlW(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &components))
        return std::nullopt;
    return SplitUrl(url);
}

std::optional<std::string> HostToAscii(const std::string& host) {
    const std::wstring wide = win::Widen(host);
    if (wide.empty()) return std::nullopt;
    wchar_t ascii[256];
    const int length = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), ascii, 256);
    if (length <= 0) return std::nullopt;
    return win::Narrow({ascii, static_cast<std::size_t>(length)});
}

}  // namespace lorivan::platform
