// In-memory stand-ins for the registry, data protection and the small system facilities,
// so that logic tests touch no disk, no key store and no real clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DataProtection.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "tests/fakes/VirtualClock.h"

namespace lorivan::fakes {

using platform::TBytes;
using platform::TRegValue;

// The current user's keys as a map of paths to named, typed values.
class TFakeRegistry final : public platform::IRegistry {
public:
    std::unique_ptr<platform::IRegistryKey> OpenCurrentUserKey(const std::string& path,
                                                               bool forWrite) override;

    // Test side: the stored values, bypassing the key objects.
    void SetValue(const std::string& path, const std::string& name, const TRegValue& value);
    std::optional<TRegValue> Value(const std::string& path, const std::string& name) const;
    bool HasKey(const std::string& path) const;
    void RemoveKey(const std::string& path);
    // Opening fails (null for reading, TSystemError with `text` for writing).
    void FailOpen(bool fail, std::string text = "Permission denied");
    // Writing a value raises TSystemError with `text`.
    void FailWrites(bool fail, std::string text = "No space left on device");
    int Writes() const;

private:
    friend class TFakeRegistryKey;
    mutable std::mutex FLock;  // the settings store is used from several threads
    std::map<std::string, std::map<std::string, TRegValue>> FKeys;
    bool FFailOpen = false, FFailWrites = false;
    std::string FOpenError, FWriteError;
    int FWrites = 0;
};

// Seals for one named user: a blob opens only for the same user and the same entropy.
// The sealed form is not readable as the plain text, but it is no cipher: tests only.
class TFakeDataProtection final : public platform::IDataProtection {
public:
    explicit TFakeDataProtection(std::string user = "tester") : FUser(std::move(user)) {}

    TBytes Protect(const TBytes& plain, const TBytes& entropy, const std::string& description,
                   bool noUi) override;
    std::optional<TBytes> Unprotect(const TBytes& blob, const TBytes& entropy, bool noUi) override;

    // Test side.
    void SetUser(std::string user) { FUser = std::move(user); }
    void FailProtect(bool fail, std::string text = "The key store is locked") {
        FFailProtect = fail;
        FFailText = std::move(text);
    }
    const std::string& LastDescription() const { return FLastDescription; }
    // Whether every call so far asked for no user interface.
    bool AlwaysNoUi() const { return FAlwaysNoUi; }
    int Protects() const { return FProtects; }
    int Unprotects() const { return FUnprotects; }

private:
    std::string FUser;
    bool FFailProtect = false;
    std::string FFailText;
    std::string FLastDescription;
    bool FAlwaysNoUi = true;
    std::atomic<int> FProtects{0}, FUnprotects{0};
};

class TFakeSystem final : public platform::ISystem {
public:
    explicit TFakeSystem(TVirtualClock& clock) : FClock(clock) {}

    std::unique_ptr<platform::INamedEvent> CreateNamedEvent(const std::string& name) override;
    bool ShellOpen(const std::string& target) override;
    // Answers at once with ShellOpen's result, unless outcomes are held (HoldShellOutcomes):
    // then the outcome waits for FinishShellOpen, as a slow opener's would.
    void ShellOpenWithOutcome(const std::string& target, std::function<void(bool opened)> done) override;
    bool IsConnected() override;
    std::uint64_t TickCount64() override { return FClock.Now(); }
    bool LeftMouseButtonDown() override { return FLeftButton; }
    std::string ApplicationFolder() override { return FApplicationFolder; }
    std::string LocalAppDataFolder() override { return FLocalAppData; }

    // Test side.
    void SetConnected(bool connected) { FConnected = connected; }
    int ConnectivityQueries() const { return FConnectivityQueries; }
    void SetShellOpenResult(bool result) { FShellOpenResult = result; }
    std::vector<std::string> ShellOpened() const;
    void HoldShellOutcomes(bool hold) { FHoldOutcomes = hold; }
    // Delivers the oldest held outcome on the caller's thread; false when none is held.
    bool FinishShellOpen(bool opened);
    void SetLeftMouseButtonDown(bool down) { FLeftButton = down; }
    void SetApplicationFolder(std::string folder) { FApplicationFolder = std::move(folder); }
    void SetLocalAppDataFolder(std::string folder) { FLocalAppData = std::move(folder); }
    void FailNamedEvents(bool fail) { FFailEvents = fail; }
    // How often the named event was signalled, across every handle created for it.
    int Signals(const std::string& name) const;

private:
    TVirtualClock& FClock;
    std::atomic<bool> FConnected{true};
    std::atomic<int> FConnectivityQueries{0};
    bool FShellOpenResult = true;
    bool FLeftButton = false;
    bool FFailEvents = false;
    std::string FApplicationFolder = "/opt/lorivan/";
    std::string FLocalAppData = "/home/tester/.local/share";
    mutable std::mutex FLock;
    std::vector<std::string> FShellOpened;
    std::atomic<bool> FHoldOutcomes{false};
    std::deque<std::function<void(bool)>> FHeldOutcomes;
    struct TSignalBook {
        std::mutex Lock;
        std::map<std::string, int> Counts;
    };
    // Shared with the event handles, which may outlive the fake.
    std::shared_ptr<TSignalBook> FSignals = std::make_shared<TSignalBook>();
};

}  // namespace lorivan::fakes
