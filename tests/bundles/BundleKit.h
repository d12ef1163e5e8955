// Test kit for the bundle tests: keys, signed releases, resources, a fake HTTP client,
// a fake hub and fake frames.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "offline/Shell.h"
#include "platform/Crypto.h"
#include "platform/Http.h"
#include "platform/linux/OpenSslCrypto.h"
#include "tools/sign/Signing.h"

namespace lorivan::bundles_test {

using offline::IRawResources;

// The program's own crypto seam implementation.
using TTestCrypto = platform::linux_::TOpenSslCrypto;

class TMapResources final : public IRawResources {
public:
    std::optional<std::string_view> Find(std::string_view name) const override {
        auto it = Items.find(std::string(name));
        if (it == Items.end()) return std::nullopt;
        return std::string_view(it->second);
    }
    std::map<std::string, std::string> Items;
};

// A private temporary folder, removed with everything in it.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    const std::string& Path() const { return FPath; }  // ends with "/"
private:
    std::string FPath;
};

// One release of a channel: four files and its signed manifest.
struct TRelease {
    std::int64_t Number = 0;
    bool Desktop = false;
    std::array<std::string, 4> Files;
    std::string Payload;
    std::string Signature;
    std::string Manifest;
};

std::array<std::string, 4> SampleFiles(const std::string& tag);
// Signs `payload` exactly as given.
TRelease SignPayload(const sign::TSigningKey& key, std::string payload,
                     std::array<std::string, 4> files, bool desktop);
TRelease MakeRelease(const sign::TSigningKey& key, std::int64_t number, bool desktop,
                     std::array<std::string, 4> files);
// Writes the four files and release.json into `folder` (created).
void WriteRelease(const std::string& folder, const TRelease& release);
std::vector<std::string> FolderEntries(const std::string& folder);

// The keys and built-in resources of a test program.
struct TKeys {
    TKeys();
    sign::TSigningKey Offline;
    sign::TSigningKey Desktop;
};

TMapResources BuiltinResourcesFor(const TKeys& keys, std::int64_t release);

// Serves answers from a table, honouring OnProgress the way a real client does:
// the announced length first, then the body in chunks.
class TFakeHttp final : public platform::IHttpClient {
public:
    struct TAnswer {
        int Status = 200;
        std::string Body;
        std::int64_t Announced = -2;  // -2: the body's size; -1: unknown
        bool Fail = false;            // a network failure
    };
    platform::THttpResponse Execute(const platform::THttpRequest& request) override;

    void Serve(const std::string& url, TAnswer answer);
    void ServeRelease(const std::string& base, const TRelease& release);
    // Runs `action` once the whole body of `url` was taken, just before it is returned.
    void AfterDelivery(const std::string& url, std::function<void()> action);
    std::vector<platform::THttpRequest> Requests();
    // Holds every request until Release() (for "one download at a time").
    void Hold();
    void Release();

private:
    std::mutex FLock;
    std::map<std::string, TAnswer> FAnswers;
    std::map<std::string, std::function<void()>> FDelivered;
    std::vector<platform::THttpRequest> FRequests;
    bool FHold = false;
    std::condition_variable FHoldChanged;
};

}  // namespace lorivan::bundles_test
