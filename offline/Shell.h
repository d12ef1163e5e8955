// Signed interface bundles: the four local mail files of a channel, their verification,
// the on-disk cache and the background update from the mail server.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/Http.h"

namespace lorivan::offline {

inline constexpr int kBundleFileCount = 4;
// By index: index.html, mail.css, sync.js, mail.js. Manifests match by name, resources and
// MIME types by index.
inline constexpr std::array<std::string_view, kBundleFileCount> kBundleFileNames = {
    "index.html", "mail.css", "sync.js", "mail.js"};
inline constexpr std::array<std::string_view, kBundleFileCount> kOfflineResourceNames = {
    "OFFINDEX", "OFFSTYLE", "OFFSYNC", "OFFMAIL"};
inline constexpr std::array<std::string_view, kBundleFileCount> kDesktopResourceNames = {
    "DSINDEX", "DSSTYLE", "DSSYNC", "DSMAIL"};
inline constexpr std::string_view kOfflineManifestResource = "OFFMANIFEST";
inline constexpr std::string_view kDesktopManifestResource = "DESKMANIFEST";
inline constexpr std::string_view kOfflineKeyResource = "OFFKEY";
inline constexpr std::string_view kDesktopKeyResource = "DESKKEY";
inline constexpr std::string_view kManifestName = "release.json";

inline constexpr std::string_view kOfflineProduct = "Vantorelle-Lorivan";
inline constexpr std::string_view kDesktopProduct = "Vantorelle-Lorivan-Windows";

inline constexpr std::int64_t kMaxManifestBytes = 16384;
inline constexpr std::int64_t kMaxBundleFileBytes = 4194304;
inline constexpr std::int64_t kMaxRelease = 9007199254740991;
inline constexpr std::size_t kPublicKeyBytes = 91;

inline constexpr const char* kBundleErrorText = "Neplatné vydání offline rozhraní.";

// Every refusal of a bundle: bad manifest, signature, payload, file, fetch or cache folder.
class TBundleError : public std::logic_error {
public:
    TBundleError() : std::logic_error(kBundleErrorText) {}
};

// The raw-data resources carried by the program (built-in bundles, keys, adapters).
class IRawResources {
public:
    virtual ~IRawResources() = default;
    virtual std::optional<std::string_view> Find(std::string_view name) const = 0;
};

// What bundle work needs from outside. Non-owning: the pointees outlive every source,
// including a download still running on its own thread.
struct TBundleContext {
    platform::ICrypto* Crypto = nullptr;
    platform::IHttpClient* Http = nullptr;
    const IRawResources* Resources = nullptr;
};

class IOfflineBundle {
public:
    virtual ~IOfflineBundle() = default;
    virtual std::int64_t Number() const = 0;
    virtual std::string Description() const = 0;
    virtual const std::string& FileData(int index) const = 0;
};
using TBundlePtr = std::shared_ptr<const IOfflineBundle>;

// A verified bundle; immutable once loaded.
class TBundle final : public IOfflineBundle {
public:
    TBundle(std::int64_t release, std::string stamp, std::array<std::string, kBundleFileCount> data)
        : Release(release), Stamp(std::move(stamp)), Data(std::move(data)) {}
    std::int64_t Number() const override { return Release; }
    std::string Description() const override;
    const std::string& FileData(int index) const override { return Data.at(index); }

    const std::int64_t Release;
    const std::string Stamp;
    const std::array<std::string, kBundleFileCount> Data;
};

class IOfflineSource {
public:
    virtual ~IOfflineSource() = default;
    virtual void Check() = 0;
    virtual TBundlePtr Current() const = 0;
};
using TSourcePtr = std::shared_ptr<IOfflineSource>;

class TSource;

// r and s of a strictly parsed DER ECDSA signature, each right-aligned in 32 bytes;
// nullopt when the encoding breaks any rule.
std::optional<platform::TBytes> ParseDerSignature(std::string_view der);
// Raises TBundleError unless `signature` (DER) is a valid signature of `payload`
// under the channel's key resource.
void VerifySignature(const TBundleContext& context, std::string_view payload,
                     std::string_view signature, bool desktopKey);
// The four ways: download (source given), built-in (no folder, no source), cached folder.
// `folder`, when given, ends with a path delimiter. Raises TBundleError.
TBundlePtr LoadBundle(const TBundleContext& context, const std::string& folder, TSource* source,
                      std::int64_t minRelease, bool desktop);
// The whole file, which must hold 1 to `limit` bytes. Raises TBundleError.
std::string ReadLimitedFile(const std::string& path, std::int64_t limit);
// Raises TBundleError when the channel's built-in bundle does not verify.
std::shared_ptr<TSource> CreateSource(const TBundleContext& context, const std::string& origin,
                                      const std::string& root, bool desktop);
// Strict standard Base64 (padded, no white space); nullopt when malformed.
std::optional<std::string> Base64Decode(std::string_view text);

// The update source of one channel for one account origin.
class TSource final : public IOfflineSource, public std::enable_shared_from_this<TSource> {
public:
    TSource(const TBundleContext& context, bool desktop, TBundlePtr active);

    // Starts a background download unless one runs or the source has nowhere to fetch from.
    void Check() override;
    TBundlePtr Current() const override;

    // The download of one newer release (runs on the background thread).
    void Download();
    // GET Base + name, at most `max` bytes. Raises TBundleError.
    std::string Fetch(const std::string& name, std::int64_t max);

    const std::string& Base() const { return FBase; }
    const std::string& Folder() const { return FFolder; }
    bool Desktop() const { return FDesktop; }
    bool Downloading() const { return FInProgress.load() != 0; }
    // Waits until no download runs; false on time-out. For orderly shutdown and tests.
    bool WaitIdle(std::chrono::milliseconds timeout) const;
    // Shutdown: no new download starts, and a running one ends at its next step or the
    // next bytes it receives.
    void Cancel() { FCancelled.store(true); }

private:
    friend std::shared_ptr<TSource> CreateSource(const TBundleContext&, const std::string&,
                                                 const std::string&, bool);
    // Replaces the active bundle when `bundle` is newer.
    void Activate(TBundlePtr bundle);
    void FinishDownload();

    const TBundleContext FContext;
    const bool FDesktop;
    std::string FBase;
    std::string FFolder;
    mutable std::mutex FLock;
    TBundlePtr FActive;
    std::atomic<int> FInProgress{0};
    std::atomic<std::int64_t> FLimit{0};
    std::atomic<bool> FCancelled{false};
    mutable std::mutex FIdleLock;
    mutable std::condition_variable FIdle;
};

// The cache folder of a channel under `root` (ends with "/").
std::string ChannelFolder(platform::ICrypto& crypto, const std::string& origin,
                          const std::string& root, bool desktop);

}  // namespace lorivan::offline
