// Fetching one remote image of a stored message, and the few worker threads that do it
// while the store's main thread keeps answering requests.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lorivan::store {

inline constexpr std::size_t kMaxImageBytes = 10485760;
inline constexpr std::size_t kMaxImageFetches = 3;

// Test hooks, read from the environment at start (docs/store.md). Without them every
// address check is absolute.
struct TImageFetchOptions {
    // LORIVAN_STORE_IMAGE_TEST_HOST=<name>=127.0.0.1:<port>: connections to <name> go to
    // that loopback port, and only they may reach it.
    std::string TestHost;
    std::string TestAddress;
    int TestPort = 0;
    // LORIVAN_STORE_IMAGE_CA=<pem file>: further CA certificates (the test servers'
    // throw-away ones), trusted beside the system's.
    std::string TestCaFile;
};
TImageFetchOptions ImageFetchOptionsFrom(const char* testHost, const char* caFile);

struct TFetchResult {
    bool Ok = false;
    std::string Bytes;   // the raster image when Ok
    std::string Code;    // why not: refused, network, timeout, http, too_large, not_raster, redirects
    bool Transient = false;  // worth trying again soon
};

// Fetches `url` with every check: https only, public addresses only (checked on the
// address actually connected to), at most 3 redirects each checked again, 10 s to
// connect, 20 s in all, at most 10 MiB, and only raster data. Blocks; gives up early
// when `stop` is set.
TFetchResult FetchRemoteImage(const std::string& url, const TImageFetchOptions& options,
                              const std::atomic<bool>& stop);

class TImageNetwork;

struct TImageFetchKey {
    std::string Scope, Account, MessageId, BodyRevision, Source;
    auto operator<=>(const TImageFetchKey&) const = default;
};

struct TFinishedFetch {
    TImageFetchKey Key;
    TFetchResult Result;
};

// At most kMaxImageFetches fetches, each on its own thread; finished ones wait until the
// main thread takes them. Destruction stops and joins every thread.
class TImageFetches {
public:
    explicit TImageFetches(TImageFetchOptions options);
    ~TImageFetches();
    TImageFetches(const TImageFetches&) = delete;
    TImageFetches& operator=(const TImageFetches&) = delete;

    // Started and not yet taken (also when it has just finished).
    bool Known(const TImageFetchKey& key) const;
    bool Full() const { return FJobs.size() >= kMaxImageFetches; }
    void Start(TImageFetchKey key, std::string url);
    std::vector<TFinishedFetch> TakeFinished();

private:
    struct TState {
        std::atomic<bool> Done{false};
        TFetchResult Result;
    };
    struct TJob {
        TImageFetchKey Key;
        std::shared_ptr<TState> State;
        std::thread Thread;
    };

    std::unique_ptr<TImageNetwork> FNetwork;  // set up before the first fetch, released after the last
    const TImageFetchOptions FOptions;
    std::atomic<bool> FStop{false};
    std::vector<TJob> FJobs;
};

}  // namespace lorivan::store
