/*
 * Fetches remote images on worker threads and hands the results back to the thread that owns
 * TImageFetches. FetchRemoteImage runs the whole exchange for one URL, following redirects itself
 * so that each new address passes CheckImageUrl before it is requested. Start puts that call on a
 * thread of its own, and TakeFinished collects what is done without waiting for the rest. A worker
 * shares a heap-allocated TState with its job and reads the options and the stop flag by
 * reference, so the object must outlive its threads. The job list has no lock and belongs to the
 * owning thread.
 */
#include "store/ImageFetcher.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "store/ImageAddress.h"
#include "store/ImageSniff.h"
#include "store/fetch/ImageBody.h"
#include "store/fetch/ImageTransport.h"

namespace lorivan::store {

namespace {

// Three redirects allow four requests: hops 0 to 3, where another redirect at hop 3 fails.
constexpr int kMaxRedirects = 3;
constexpr auto kTotalTime = std::chrono::seconds(20);

TFetchResult Failure(const char* code, bool transient) { return TFetchResult{false, {}, code, transient}; }

// Other 3xx answers, such as 304, are not followed and end as a permanent "http" failure.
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
    // Capitals are refused because the name is later compared with a host that CheckImageUrl has
    // lowered.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return options;
    options.TestHost = name;
    options.TestAddress = address;
    options.TestPort = static_cast<int>(port);
    return options;
}

TFetchResult FetchRemoteImage(const std::string& url, const TImageFetchOptions& options, const std::atomic<bool>& stop) {
    // One deadline spans all hops, so a chain of slow redirects cannot add up to more time; each
    // request gets what is left. The steady clock is unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + kTotalTime;
    std::string current = url;
    for (int hop = 0;; ++hop) {
        const std::optional<TImageUrl> checked = CheckImageUrl(current);
        if (!checked) return Failure("refused", false);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Failure("timeout", true);

        // A new body for each hop keeps bytes and flags of a redirect's answer out of the final
        // image.
        TImageBody body;
        const bool testHost = !options.TestHost.empty() && checked->Host == options.TestHost;
        const THop answer = RequestImageOnce(checked->Url, testHost, options, left, body, stop);
        // Stop is looked at first, so a fetch cut off by shutdown counts as transient whatever
        // else the answer says, and not as a lasting fault of the image.
        if (stop.load()) return Failure("network", true);
        // The body's flags are read before the remaining endings, so "too_large" or "not_raster"
        // wins over a general "network" or "timeout".
        if (body.TooLarge || answer.End == THopEnd::heTooLarge) return Failure("too_large", false);
        if (body.NotRaster) return Failure("not_raster", false);
        if (answer.End == THopEnd::heRefused) return Failure("refused", false);
        if (answer.End == THopEnd::heTimeout) return Failure("timeout", true);
        if (answer.End != THopEnd::heAnswered) return Failure("network", true);
        const long status = answer.Status;
        if (IsRedirect(status)) {
            if (hop >= kMaxRedirects) return Failure("redirects", false);
            if (answer.Location.empty()) return Failure("http", false);
            current = answer.Location;
            continue;
        }
        // Server errors, 408 and 429 may pass and are marked transient; a 404 is not.
        if (status != 200) return Failure("http", status >= 500 || status == 408 || status == 429);
        // The type is judged from the bytes received, not from what the server claims.
        if (SniffRasterType(body.Bytes).empty()) return Failure("not_raster", false);
        return TFetchResult{true, std::move(body.Bytes), {}, false};
    }
}

TImageFetches::TImageFetches(TImageFetchOptions options)
    : FNetwork(std::make_unique<TImageNetwork>()), FOptions(std::move(options)) {}

TImageFetches::~TImageFetches() {
    // The flag is set before the first join so that all workers give up together instead of one
    // after another. Joining is required: they still use FOptions and FStop, and destroying a
    // joinable std::thread ends the process.
    FStop.store(true);
    for (TJob& job : FJobs)
        if (job.Thread.joinable()) job.Thread.join();
}

bool TImageFetches::Known(const TImageFetchKey& key) const {
    for (const TJob& job : FJobs)
        if (job.Key == key) return true;
    return false;
}

// Checks neither Full nor Known, so the caller must ask both first to keep to the limit and avoid
// a duplicate fetch.
void TImageFetches::Start(TImageFetchKey key, std::string url) {
    auto state = std::make_shared<TState>();
    std::thread thread([state, url = std::move(url), &options = FOptions, &stop = FStop] {
        state->Result = FetchRemoteImage(url, options, stop);
        // Must come after Result is written: this release store pairs with the acquire load in
        // TakeFinished, which makes the finished result visible there.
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
        // Done is the worker's last step, so this join hardly waits.
        it->Thread.join();
        out.push_back(TFinishedFetch{std::move(it->Key), std::move(it->State->Result)});
        // erase returns the next job, so the iterator is not advanced here. Removing the job also
        // frees its slot for Full.
        it = FJobs.erase(it);
    }
    return out;
}

}  // namespace lorivan::store
