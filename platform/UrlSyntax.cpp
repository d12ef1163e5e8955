/*
 * Splits a URL from left to right: scheme, authority, then path and extra. The authority is cut at
 * the first "/", "?" or "#", loses its user information, and is then divided into host and port. A
 * part that breaks the syntax ends the split with nullopt, so a caller never gets a half-filled
 * result.
 */
#include "platform/UrlSyntax.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstring>

namespace lorivan::platform {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Characters that cannot appear in a host name of a URL.
bool IsForbiddenHostChar(char ch) {
    // Bytes from 0x80 up are let through, so a host name in UTF-8 passes this check.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return true;
    return std::strchr("<>\"{}|\\^`%/?#@[]:", ch) != nullptr;
}

int DefaultPort(const std::string& scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
}

// Decimal port of at most five digits and at most 65535.
std::optional<int> ParsePort(const std::string& text) {
    // The length limit also keeps std::stoi within int. "99999" passes here and fails the range
    // check below.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), IsDigit))
        return std::nullopt;
    const int port = std::stoi(text);
    if (port > 65535) return std::nullopt;
    return port;
}

}  // namespace

std::optional<TUrlParts> SplitUrl(const std::string& url) {
    TUrlParts parts;
    // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
    std::size_t i = 0;
    if (url.empty() || !IsAlpha(url[0])) return std::nullopt;
    while (i < url.size() && (IsAlpha(url[i]) || IsDigit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
        ++i;
    if (i >= url.size() || url[i] != ':' || url.compare(i + 1, 2, "//") != 0) return std::nullopt;
    parts.Scheme = Lower(url.substr(0, i));
    const std::size_t authorityStart = i + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);

    // The last "@" ends the user information, so "a@b@host" gives user "a@b" and host "host".
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        parts.HasUserInfo = true;
        const std::string info = authority.substr(0, at);
        // Split at the first colon, so a password may itself contain colons.
        const auto colon = info.find(':');
        parts.UserName = info.substr(0, colon);
        if (colon != std::string::npos) parts.Password = info.substr(colon + 1);
        authority.erase(0, at + 1);
    }

    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        parts.Host = authority.substr(1, close - 1);
        in6_addr address{};
        // Also refuses "[]", whose host is empty.
        if (inet_pton(AF_INET6, parts.Host.c_str(), &address) != 1) return std::nullopt;
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        // With the last colon as the port separator, "a:b:80" leaves host "a:b", which the
        // forbidden character check refuses. IPv6 therefore needs brackets.
        const auto colon = authority.rfind(':');
        parts.Host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (std::any_of(parts.Host.begin(), parts.Host.end(), IsForbiddenHostChar)) return std::nullopt;
    }
    parts.Port = DefaultPort(parts.Scheme);
    if (hasPort && !portText.empty()) {
        const auto port = ParsePort(portText);
        if (!port) return std::nullopt;
        parts.Port = *port;
    }

    const std::size_t extraStart = std::min(url.find_first_of("?#", authorityEnd), url.size());
    parts.Path = url.substr(authorityEnd, extraStart - authorityEnd);
    parts.Extra = url.substr(extraStart);
    return parts;
}

}  // namespace lorivan::platform
