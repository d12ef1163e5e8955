// One remote image request on libcurl (Linux): https only, no proxy, no redirect followed,
// and every address curl is about to connect to checked first.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "store/ImageAddress.h"
#include "store/fetch/ImageBody.h"
#include "store/fetch/ImageTransport.h"

namespace lorivan::store {

namespace {

constexpr long kConnectMs = 10000;
// Says nothing about the reader: the image's server learns as little as possible.
constexpr const char* kUserAgent = "Mozilla/5.0";

struct TEasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request's state, seen by curl's callbacks.
struct TRequest {
    TRequest(const TImageFetchOptions& options, const std::atomic<bool>& stop, TImageBody& body)
        : Options(options), Stop(stop), Body(body) {}
    const TImageFetchOptions& Options;
    const std::atomic<bool>& Stop;
    TImageBody& Body;
    CURL* Easy = nullptr;
    bool TestHost = false;
    bool Refused = false;
};

bool IsTestAddress(const curl_sockaddr* a, const TImageFetchOptions& options) {
    if (a->family != AF_INET || a->addrlen < sizeof(sockaddr_in)) return false;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a->addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return options.TestAddress == text && ntohs(v4->sin_port) == options.TestPort;
}

// Every connection curl makes passes here with the address it resolved, so a name
// that resolves (or re-resolves) to a private address is refused on the spot.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
    auto& r = *static_cast<TRequest*>(user);
    const bool allowed = purpose == CURLSOCKTYPE_IPCXN &&
                         (IsPublicSocketAddress(&a->addr, a->addrlen) || (r.TestHost && IsTestAddress(a, r.Options)));
    if (!allowed) {
        r.Refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
    auto& r = *static_cast<TRequest*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(r.Easy, CURLINFO_RESPONSE_CODE, &status);
    return r.Body.Take(status, std::string_view(data, n)) ? n : 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TRequest*>(user)->Stop.load() ? 1 : 0;
}

}  // namespace

TImageNetwork::TImageNetwork() { curl_global_init(CURL_GLOBAL_DEFAULT); }
TImageNetwork::~TImageNetwork() { curl_global_cleanup(); }

THop RequestImageOnce(const std::string& url, bool testHost, const TImageFetchOptions& options,
                      std::chrono::milliseconds left, TImageBody& body, const std::atomic<bool>& stop) {
    std::unique_ptr<CURL, TEasyFree> easy(curl_easy_init());
    if (!easy) return THop{};
    TRequest r(options, stop, body);
    r.Easy = easy.get();
    r.TestHost = testHost;
    std::unique_ptr<curl_slist, TListFree> headers(
        curl_slist_append(nullptr, "Accept: image/png,image/jpeg,image/gif,image/webp,image/bmp"));
    std::unique_ptr<curl_slist, TListFree> connectTo;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Each redirect target is checked by the caller before it is requested.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // a proxy would connect on our behalf, past the address check
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxImageBytes));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &r);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);
    if (r.TestHost) {
        const std::string mapping = options.TestHost + "::" + options.TestAddress + ":" + std::to_string(options.TestPort);
        connectTo.reset(curl_slist_append(nullptr, mapping.c_str()));
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
    }
    // The system's certificate folder stays in use beside it.
    if (!options.TestCaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.TestCaFile.c_str());
    const CURLcode code = curl_easy_perform(c);
    THop hop;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.Status);
    if (code == CURLE_FILESIZE_EXCEEDED) {
        hop.End = THopEnd::heTooLarge;
    } else if (code == CURLE_WRITE_ERROR && (body.TooLarge || body.NotRaster)) {
        hop.End = THopEnd::heAnswered;  // the body said enough
    } else if (code != CURLE_OK && r.Refused) {
        // A refused address counts only when no other address of the host answered.
        hop.End = THopEnd::heRefused;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        hop.End = THopEnd::heTimeout;
    } else if (code == CURLE_OK) {
        hop.End = THopEnd::heAnswered;
        char* next = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) hop.Location = next;
    }
    return hop;
}

}  // namespace lorivan::store
