// Addresses read by libcurl's URL parser (Linux), the same parser that then requests them.
#include <curl/curl.h>

#include <memory>

#include "store/fetch/ImageTransport.h"

namespace lorivan::store {

namespace {

struct TUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> Part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

std::optional<TUrlParts> ParseUrl(std::string_view text) {
    std::unique_ptr<CURLU, TUrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::optional<std::string> scheme = Part(url.get(), CURLUPART_SCHEME);
    std::optional<std::string> host = Part(url.get(), CURLUPART_HOST);
    std::optional<std::string> full = Part(url.get(), CURLUPART_URL);
    if (!scheme || !host || !full) return std::nullopt;
    return TUrlParts{std::move(*scheme), std::move(*host), std::move(*full)};
}

std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference) {
    std::unique_ptr<CURLU, TUrlFree> url(curl_url());
    // A URL set on top of another one is read relative to it.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return Part(url.get(), CURLUPART_URL);
}

}  // namespace lorivan::store
