/*
 * Gives tests an in-memory registry, a reversible seal for byte strings, and system calls whose
 * results the test chooses. Registry keys are thin handles: the values, failure switches and write
 * count live in the registry, under one lock. Sealing and unsealing share a blob layout and a
 * mask, so a change to one must be matched in the other. Shell outcomes are delivered at once or
 * queued for the test to release in order.
 */
#include "tests/fakes/FakeSystem.h"

#include <cstring>

namespace lorivan::fakes {

using platform::TSystemError;

// ---- TFakeRegistry ----------------------------------------------------------------------

class TFakeRegistryKey final : public platform::IRegistryKey {
public:
    TFakeRegistryKey(TFakeRegistry& registry, std::string path)
        : FRegistry(registry), FPath(std::move(path)) {}

    std::optional<TRegValue> ReadValue(const std::string& name) const override {
        return FRegistry.Value(FPath, name);
    }

    // The failure check comes first, so a refused write changes neither the stored value nor the
    // count. Indexing by path recreates a key removed since this handle was opened.
    void WriteValue(const std::string& name, const TRegValue& value) override {
        std::lock_guard lock(FRegistry.FLock);
        if (FRegistry.FFailWrites) throw TSystemError(FRegistry.FWriteError);
        FRegistry.FKeys[FPath][name] = value;
        ++FRegistry.FWrites;
    }

private:
    // Must outlive the key, which goes back to it on each read and write.
    TFakeRegistry& FRegistry;
    std::string FPath;
};

std::unique_ptr<platform::IRegistryKey> TFakeRegistry::OpenCurrentUserKey(const std::string& path,
                                                                          bool forWrite) {
    std::lock_guard lock(FLock);
    if (FFailOpen) {
        if (forWrite) throw TSystemError(FOpenError);
        return nullptr;
    }
    // A missing key reads as null, while opening for writing creates it empty, so HasKey is true
    // before any value is written.
    if (!FKeys.contains(path)) {
        if (!forWrite) return nullptr;
        FKeys[path];
    }
    return std::make_unique<TFakeRegistryKey>(*this, path);
}

// Ignores the failure switches and leaves the write count alone, so values can be seeded at any
// time.
void TFakeRegistry::SetValue(const std::string& path, const std::string& name,
                             const TRegValue& value) {
    std::lock_guard lock(FLock);
    FKeys[path][name] = value;
}

// Takes FLock itself, and the mutex is not recursive, so callers such as ReadValue must not hold
// it.
std::optional<TRegValue> TFakeRegistry::Value(const std::string& path,
                                              const std::string& name) const {
    std::lock_guard lock(FLock);
    auto key = FKeys.find(path);
    if (key == FKeys.end()) return std::nullopt;
    auto value = key->second.find(name);
    if (value == key->second.end()) return std::nullopt;
    return value->second;
}

bool TFakeRegistry::HasKey(const std::string& path) const {
    std::lock_guard lock(FLock);
    return FKeys.contains(path);
}

void TFakeRegistry::RemoveKey(const std::string& path) {
    std::lock_guard lock(FLock);
    FKeys.erase(path);
}

void TFakeRegistry::FailOpen(bool fail, std::string text) {
    std::lock_guard lock(FLock);
    FFailOpen = fail;
    FOpenError = std::move(text);
}

void TFakeRegistry::FailWrites(bool fail, std::string text) {
    std::lock_guard lock(FLock);
    FFailWrites = fail;
    FWriteError = std::move(text);
}

int TFakeRegistry::Writes() const {
    std::lock_guard lock(FLock);
    return FWrites;
}

// ---- TFakeDataProtection ----------------------------------------------------------------
//
// Blob layout: "LVFAKE1", user length (1 byte), user, entropy length (4 bytes, little
// endian), entropy, then the plain bytes each XORed with a position-dependent mask.

namespace {
constexpr char kMagic[] = "LVFAKE1";
constexpr std::size_t kMagicSize = sizeof kMagic - 1;

// The sum wraps to one byte: positions 0, 1 and 3 give 165, 196 and 2 (258 - 256). XOR with the
// same mask undoes itself, so both directions use it.
std::uint8_t Mask(std::size_t i) { return static_cast<std::uint8_t>(0xA5 + 31 * i); }
}  // namespace

TBytes TFakeDataProtection::Protect(const TBytes& plain, const TBytes& entropy,
                                    const std::string& description, bool noUi) {
    ++FProtects;
    FLastDescription = description;
    FAlwaysNoUi = FAlwaysNoUi && noUi;
    if (FFailProtect) throw TSystemError(FFailText);
    TBytes blob(kMagic, kMagic + kMagicSize);
    // The length has one byte, so a user name must not exceed 255 bytes to read back.
    blob.push_back(static_cast<std::uint8_t>(FUser.size()));
    blob.insert(blob.end(), FUser.begin(), FUser.end());
    const auto size = static_cast<std::uint32_t>(entropy.size());
    // Low byte first: a size of 300 is stored as 44, 1, 0, 0.
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(size >> shift));
    blob.insert(blob.end(), entropy.begin(), entropy.end());
    for (std::size_t i = 0; i < plain.size(); ++i) blob.push_back(plain[i] ^ Mask(i));
    return blob;
}

std::optional<TBytes> TFakeDataProtection::Unprotect(const TBytes& blob, const TBytes& entropy,
                                                     bool noUi) {
    ++FUnprotects;
    FAlwaysNoUi = FAlwaysNoUi && noUi;
    std::size_t at = 0;
    // Steps over n bytes if that many remain, so a field just taken ends at `at`. As `at` never
    // passes the blob's size, the subtraction cannot wrap.
    auto take = [&](std::size_t n) -> bool {
        if (blob.size() - at < n) return false;
        at += n;
        return true;
    };
    if (blob.size() < kMagicSize || std::memcmp(blob.data(), kMagic, kMagicSize) != 0)
        return std::nullopt;
    at = kMagicSize;
    if (!take(1)) return std::nullopt;
    const std::size_t userSize = blob[at - 1];
    if (!take(userSize)) return std::nullopt;
    if (std::string(blob.begin() + static_cast<long>(at - userSize), blob.begin() + static_cast<long>(at)) != FUser)
        return std::nullopt;
    if (!take(4)) return std::nullopt;
    std::uint32_t entropySize = 0;
    for (int i = 0; i < 4; ++i) entropySize |= static_cast<std::uint32_t>(blob[at - 4 + i]) << (8 * i);
    if (!take(entropySize)) return std::nullopt;
    // Sizes are compared first because std::equal takes its length from `entropy` alone and could
    // otherwise read beyond the stored field.
    if (entropy.size() != entropySize ||
        !std::equal(entropy.begin(), entropy.end(), blob.begin() + static_cast<long>(at - entropySize)))
        return std::nullopt;
    // An empty remainder yields an empty value, not nullopt. Mask positions count from the start
    // of the plain bytes, as in Protect.
    TBytes plain(blob.begin() + static_cast<long>(at), blob.end());
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= Mask(i);
    return plain;
}

// ---- TFakeSystem ------------------------------------------------------------------------

namespace {
class TFakeNamedEvent final : public platform::INamedEvent {
public:
    TFakeNamedEvent(std::string name, std::function<void(const std::string&)> onSignal)
        : FName(std::move(name)), FOnSignal(std::move(onSignal)) {}
    void Signal() override { FOnSignal(FName); }

private:
    std::string FName;
    std::function<void(const std::string&)> FOnSignal;
};
}  // namespace

std::unique_ptr<platform::INamedEvent> TFakeSystem::CreateNamedEvent(const std::string& name) {
    if (FFailEvents) return nullptr;
    // Captures the book and not `this`, so a handle can still signal once the fake is gone.
    return std::make_unique<TFakeNamedEvent>(name, [book = FSignals](const std::string& n) {
        std::lock_guard lock(book->Lock);
        ++book->Counts[n];
    });
}

bool TFakeSystem::ShellOpen(const std::string& target) {
    std::lock_guard lock(FLock);
    FShellOpened.push_back(target);
    return FShellOpenResult;
}

// ShellOpen locks FLock itself, so it has to run before the lock below is taken. A failed start is
// answered at once with false, even while outcomes are held.
void TFakeSystem::ShellOpenWithOutcome(const std::string& target, std::function<void(bool opened)> done) {
    const bool started = ShellOpen(target);
    if (started && FHoldOutcomes) {
        std::lock_guard lock(FLock);
        FHeldOutcomes.push_back(std::move(done));
        return;
    }
    if (done) done(started);
}

bool TFakeSystem::FinishShellOpen(bool opened) {
    std::function<void(bool)> done;
    {
        std::lock_guard lock(FLock);
        if (FHeldOutcomes.empty()) return false;
        done = std::move(FHeldOutcomes.front());
        FHeldOutcomes.pop_front();
    }
    // Runs after the lock is released, so the callback may call ShellOpen or FinishShellOpen again
    // without deadlock. An empty callback still counts as a delivered outcome.
    if (done) done(opened);
    return true;
}

bool TFakeSystem::IsConnected() {
    ++FConnectivityQueries;
    return FConnected;
}

std::vector<std::string> TFakeSystem::ShellOpened() const {
    std::lock_guard lock(FLock);
    return FShellOpened;
}

int TFakeSystem::Signals(const std::string& name) const {
    std::lock_guard lock(FSignals->Lock);
    auto found = FSignals->Counts.find(name);
    return found == FSignals->Counts.end() ? 0 : found->second;
}

}  // namespace lorivan::fakes
