// The URL seam on Linux: the strict split of UrlSyntax, and libidn2 for host names that are
// not ASCII.
#include "platform/Urls.h"

#include <idn2.h>

#include <algorithm>

#include "platform/UrlSyntax.h"

namespace lorivan::platform {

namespace {

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<TUrlParts> CrackUrl(const std::string& url) { return SplitUrl(url); }

// ASCII host names pass as they are, provided their labels have 1 to 63 characters (a
// final dot is allowed); other names go through IDNA to their punycode form.
std::optional<std::string> HostToAscii(const std::string& host) {
    if (IsAscii(host)) {
        if (host.size() > 255) return std::nullopt;
        std::size_t start = 0;
        while (start < host.size()) {
            std::size_t dot = host.find('.', start);
            if (dot == std::string::npos) dot = host.size();
            const std::size_t length = dot - start;
            if (length == 0 || length > 63) return std::nullopt;
            start = dot + 1;
        }
        return host;
    }
    char* output = nullptr;
    const int rc = idn2_to_ascii_8z(host.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || !output) {
        idn2_free(output);
        return std::nullopt;
    }
    std::string ascii = output;
    idn2_free(output);
    return ascii;
}

}  // namespace lorivan::platform
