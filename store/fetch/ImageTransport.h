// The network side of the remote image fetch: parsing an address and one HTTPS request
// that follows no redirect. ImageFetcher.cpp keeps every rule around it (the address
// checks, redirects checked again, the overall time, the size and raster bounds), so the
// transports only carry bytes: libcurl on Linux (CurlImageTransport.cpp, CurlUrl.cpp),
// WinHTTP on Windows (WinHttpImageTransport.cpp, WinHttpUrl.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "store/ImageFetcher.h"

namespace lorivan::store {

struct TImageBody;

// An absolute URL as the transport reads it: scheme and host as written (an IPv6 host
// keeps its brackets), and the whole URL in the form the transport will request.
struct TUrlParts {
    std::string Scheme;
    std::string Host;
    std::string Url;
};
std::optional<TUrlParts> ParseUrl(std::string_view text);
// A redirect's Location read against the address that gave it, as an absolute URL.
std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference);

enum class THopEnd {
    heAnswered,   // a response came in full (or as far as `body` wanted it)
    heRefused,    // the address connected to is not public
    heTooLarge,   // the announced length is above kMaxImageBytes
    heTimeout,
    heNetwork,    // any other failure, also a stop
};

struct THop {
    THopEnd End = THopEnd::heNetwork;
    long Status = 0;
    std::string Location;  // of a redirect, absolute
};

// One GET of `url` (already checked), within `left`, its data handed to `body`. Only
// the test host of `options` may lead to its loopback port.
THop RequestImageOnce(const std::string& url, bool testHost, const TImageFetchOptions& options,
                      std::chrono::milliseconds left, TImageBody& body, const std::atomic<bool>& stop);

// The transport's process-wide set-up, held while fetches may run.
class TImageNetwork {
public:
    TImageNetwork();
    ~TImageNetwork();
    TImageNetwork(const TImageNetwork&) = delete;
    TImageNetwork& operator=(const TImageNetwork&) = delete;
};

}  // namespace lorivan::store
