/*
 * Tests and normalises URLs by their cracked parts, so that origins can be compared as plain text.
 */
#include "main/AutoLoginUrls.h"

namespace lorivan::main {

namespace {

// Changes only ASCII letters, so the result does not depend on the locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

bool IsWebUrl(const std::string& url) {
    const auto parts = CrackUrl(url);
    return parts && (parts->Scheme == "http" || parts->Scheme == "https") && !parts->Host.empty() &&
           !parts->HasUserInfo;
}

std::string UrlOrigin(const std::string& url) {
    const auto parts = CrackUrl(url);
    if (!parts || parts->Scheme != "https" || parts->Host.empty() || parts->HasUserInfo) return {};
    std::string host;
    // Only an IPv6 address has a colon here, and it skips the ASCII conversion meant for names.
    if (parts->Host.find(':') != std::string::npos) {
        host = "[" + parts->Host + "]";
    } else {
        const auto ascii = platform::HostToAscii(parts->Host);
        if (!ascii) return {};
        host = *ascii;
    }
    std::string origin = "https://" + Lower(host);
    if (parts->Port != 0 && parts->Port != 443) origin += ":" + std::to_string(parts->Port);
    return origin;
}

}  // namespace lorivan::main
