#include "store/ImageFetcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "store/ImageAddress.h"
#include "store/ImageSniff.h"

namespace lorivan::store {

namespace {

constexpr int kMaxRedirects = 3;
constexpr long kConnectMs = 10000;
constexpr auto kTotalTime = std::chrono::seconds(20);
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
    TRequest(const TImageFetchOptions& options, const std::atomic<bool>& stop) : Options(options), Stop(stop) {}
    const TImageFetchOptions& Options;
    const std::atomic<bool>& Stop;
    CURL* Easy = nullptr;
    bool TestHost = false;
    bool Refused = false;
    bool TooLarge = false;
    bool NotRaster = false;
    std::size_t Discarded = 0;
    std::string Body;
};

TFetchResult Failure(const char* code, bool transient) { return TFetchResult{false, {}, code, transient}; }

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
    if (status != 200) {
        // Bodies of redirects and errors are not kept, only bounded.
        r.Discarded += n;
        if (r.Discarded > kMaxImageBytes) r.TooLarge = true;
        return r.TooLarge ? 0 : n;
    }
    if (r.Body.size() + n > kMaxImageBytes) {
        r.TooLarge = true;
        return 0;
    }
    r.Body.append(data, n);
    // No need to receive the rest of something that is not a raster image.
    if (r.Body.size() >= kSniffBytes && SniffRasterType(r.Body).empty()) {
        r.NotRaster = true;
        return 0;
    }
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TRequest*>(user)->Stop.load() ? 1 : 0;
}

bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

TImageFetchOptions ImageFetchOptionsFrom(const char* testHost, const char* caFile) {
    TImageFetchOptions options;
    if (caFile && *caFile) options.TestCaFile = caFile;
    if (!testHost || !*testHost) return options;
    const std::string hook = testHost;
    const std::size_t equals = hook.find('=');
    const std::size_t colon = hook.rfind(':');
    if (equals == std::string::npos || colon == std::string::npos || colon < equals) return options;
    const std::string name = hook.substr(0, equals);
    const std::string address = hook.substr(equals + 1, colon - equals - 1);
    char* end = nullptr;
    const long port = std::strtol(hook.c_str() + colon + 1, &end, 10);
    in_addr v4{};
    // Only a loopback port of this computer: the hook exists for a test server.
    if (name.empty() || !end || *end || port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &v4) != 1 ||
        (ntohl(v4.s_addr) >> 24) != 127)
        return options;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return options;
    options.TestHost = name;
    options.TestAddress = address;
    options.TestPort = static_cast<int>(port);
    return options;
}

TFetchResult FetchRemoteImage(const std::string& url, const TImageFetchOptions& options, const std::atomic<bool>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + kTotalTime;
    std::string current = url;
    for (int hop = 0;; ++hop) {
        const std::optional<TImageUrl> checked = CheckImageUrl(current);
        if (!checked) return Failure("refused", false);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Failure("timeout", true);

        std::unique_ptr<CURL, TEasyFree> easy(curl_easy_init());
        if (!easy) return Failure("network", true);
        TRequest r(options, stop);
        r.Easy = easy.get();
        r.TestHost = !options.TestHost.empty() && checked->Host == options.TestHost;
        std::unique_ptr<curl_slist, TListFree> headers(
            curl_slist_append(nullptr, "Accept: image/png,image/jpeg,image/gif,image/webp,image/bmp"));
        std::unique_ptr<curl_slist, TListFree> connectTo;
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_URL, checked->Url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // Each redirect target is checked here before it is requested.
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
        if (stop.load()) return Failure("network", true);
        if (r.TooLarge || code == CURLE_FILESIZE_EXCEEDED) return Failure("too_large", false);
        if (r.NotRaster) return Failure("not_raster", false);
        // A refused address counts only when no other address of the host answered.
        if (code != CURLE_OK && r.Refused) return Failure("refused", false);
        if (code == CURLE_OPERATION_TIMEDOUT) return Failure("timeout", true);
        if (code != CURLE_OK) return Failure("network", true);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (IsRedirect(status)) {
            if (hop >= kMaxRedirects) return Failure("redirects", false);
            char* next = nullptr;
            if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) return Failure("http", false);
            current = next;
            continue;
        }
        if (status != 200) return Failure("http", status >= 500 || status == 408 || status == 429);
        if (SniffRasterType(r.Body).empty()) return Failure("not_raster", false);
        return TFetchResult{true, std::move(r.Body), {}, false};
    }
}

TImageFetches::TImageFetches(TImageFetchOptions options) : FOptions(std::move(options)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

TImageFetches::~TImageFetches() {
    FStop.store(true);
    for (TJob& job : FJobs)
        if (job.Thread.joinable()) job.Thread.join();
    curl_global_cleanup();
}

bool TImageFetches::Known(const TImageFetchKey& key) const {
    for (const TJob& job : FJobs)
        if (job.Key == key) return true;
    return false;
}

void TImageFetches::Start(TImageFetchKey key, std::string url) {
    auto state = std::make_shared<TState>();
    std::thread thread([state, url = std::move(url), &options = FOptions, &stop = FStop] {
        state->Result = FetchRemoteImage(url, options, stop);
        state->Done.store(true, std::memory_order_release);
    });
    FJobs.push_back(TJob{std::move(key), std::move(state), std::move(thread)});
}

std::vector<TFinishedFetch> TImageFetches::TakeFinished() {
    std::vector<TFinishedFetch> out;
    for (auto it = FJobs.begin(); it != FJobs.end();) {
        if (!it->State->Done.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        it->Thread.join();
        out.push_back(TFinishedFetch{std::move(it->Key), std::move(it->State->Result)});
        it = FJobs.erase(it);
    }
    return out;
}

}  // namespace lorivan::store
