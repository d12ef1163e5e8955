// The HTTP client seam on libcurl.
//
// Redirects and cookies are off unless a request asks for them; certificates are always
// checked. For tests and the demo an extra CA file can be trusted besides the system's
// store, and chosen host names can be sent to 127.0.0.1 (the port stays the URL's).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Http.h"

namespace lorivan::platform::linux_ {

struct THttpClientOptions {
    std::string ExtraCaFile;                    // PEM file trusted in addition to the system's CAs
    std::vector<std::string> LoopbackHosts;     // these host names connect to 127.0.0.1
};

class TCurlHttpClient : public IHttpClient {
public:
    explicit TCurlHttpClient(THttpClientOptions options = {});
    ~TCurlHttpClient() override;
    THttpResponse Execute(const THttpRequest& request) override;

private:
    struct TCookieJar;
    THttpClientOptions FOptions;
    std::unique_ptr<TCookieJar> FCookies;
};

}  // namespace lorivan::platform::linux_
