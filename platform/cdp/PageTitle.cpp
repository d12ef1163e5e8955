/*
 * Recognises a title that is merely the page's address in shortened form and answers with the full
 * address instead. The part after "://" is compared with the title first as it stands and then
 * percent-decoded, each time also without one closing slash.
 */
#include "platform/cdp/PageTitle.h"

namespace lorivan::platform::cdp {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a cut-off or malformed escape is copied literally.
        // "%41" gives 4 * 16 + 1 = 65, the letter A.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool ShownAs(const std::string& address, const std::string& title) {
    if (address == title) return true;
    if (!address.empty() && address.back() == '/' && address.substr(0, address.size() - 1) == title) return true;
    return false;
}

}  // namespace

std::string ReportedTargetTitle(const std::string& title, const std::string& url) {
    if (title.empty() || url.empty()) return title;
    if (title == url) return url;
    const std::size_t scheme = url.find("://");
    // An address without "://" can only match in full, which was tested above.
    if (scheme == std::string::npos) return title;
    const std::string rest = url.substr(scheme + 3);
    if (ShownAs(rest, title) || ShownAs(PercentDecoded(rest), title)) return url;
    return title;
}

}  // namespace lorivan::platform::cdp
