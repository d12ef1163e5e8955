// The HTTP client seam.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace lorivan::platform {

struct THttpRequest {
    std::string Method = "GET";
    std::string Url;
    THeaders Headers;
    std::string Body;
    int ConnectTimeoutMs = 8000;
    int ResponseTimeoutMs = 15000;
    bool FollowRedirects = false;
    bool UseCookies = false;
    // Called as bytes arrive: received so far and the announced total (-1 when unknown).
    // Returning false aborts the transfer.
    std::function<bool(std::int64_t received, std::int64_t total)> OnProgress;
    // When set, the body's bytes go here as they arrive instead of into the response's Body
    // (large downloads straight to a file). Returning false aborts the transfer.
    std::function<bool(std::string_view bytes)> OnData;
};

struct THttpResponse {
    bool Completed = false;  // a full response arrived (any status)
    bool Aborted = false;    // OnProgress said stop
    int Status = 0;
    THeaders Headers;
    std::string Body;
    std::string Error;       // the failure's text when not Completed
};

class IHttpClient {
public:
    virtual ~IHttpClient() = default;
    virtual THttpResponse Execute(const THttpRequest& request) = 0;
};

}  // namespace lorivan::platform
