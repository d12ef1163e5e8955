// The master key in the Secret Service, through libsecret's synchronous calls, each one
// bounded by a cancellable that a timer thread trips after the time-out.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Types.h"
#include "platform/Crypto.h"
#include "platform/linux/KeyStore.h"

namespace lorivan::platform::linux_ {

namespace {

const SecretSchema* KeySchema() {
    static const SecretSchema schema = {
        "org.lorivan.MasterKey",
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

constexpr const char* kApplication = "Lorivan";
constexpr const char* kPurpose = "data-protection-master-key-v1";

// Cancels a GCancellable when the time is up, unless disarmed first.
class TCancelAfter {
public:
    explicit TCancelAfter(int timeoutMs) : FCancellable(g_cancellable_new()) {
        FTimer = std::thread([this, timeoutMs] {
            std::unique_lock lock(FLock);
            if (!FDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FFinished; }))
                g_cancellable_cancel(FCancellable);
        });
    }
    ~TCancelAfter() {
        {
            std::lock_guard lock(FLock);
            FFinished = true;
        }
        FDone.notify_all();
        FTimer.join();
        g_object_unref(FCancellable);
    }
    GCancellable* Cancellable() const { return FCancellable; }

private:
    GCancellable* FCancellable;
    std::mutex FLock;
    std::condition_variable FDone;
    bool FFinished = false;
    std::thread FTimer;
};

std::string ErrorText(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// Sized once up front, so that no partial copy of the key is left in released memory.
std::string HexOf(const TSecretBytes& key) { return HexLower(key.data(), key.size()); }

std::optional<TSecretBytes> KeyOfHex(const char* hex) {
    if (!hex || std::strlen(hex) != 2 * kMasterKeySize) return std::nullopt;
    TSecretBytes key(kMasterKeySize);
    for (std::size_t i = 0; i < kMasterKeySize; ++i) {
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        key.data()[i] = static_cast<std::uint8_t>(value);
    }
    return key;
}

// The stored key; nullopt when there is none; raises TSystemError when the service fails.
std::optional<TSecretBytes> Lookup(int timeoutMs) {
    TCancelAfter limit(timeoutMs);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(KeySchema(), limit.Cancellable(), &error,
                                                "application", kApplication, "purpose", kPurpose,
                                                nullptr);
    if (error) throw TSystemError(ErrorText(error, "Secret Service lookup failed"));
    if (!secret) return std::nullopt;
    auto key = KeyOfHex(secret);
    secret_password_free(secret);  // overwrites the text before freeing it
    return key;
}

void Store(const TSecretBytes& key, int timeoutMs) {
    TCancelAfter limit(timeoutMs);
    GError* error = nullptr;
    std::string hex = HexOf(key);
    const gboolean stored = secret_password_store_sync(
        KeySchema(), SECRET_COLLECTION_DEFAULT, "Lorivan data protection key", hex.c_str(),
        limit.Cancellable(), &error, "application", kApplication, "purpose", kPurpose, nullptr);
    SecureZero(hex);
    if (!stored || error) throw TSystemError(ErrorText(error, "Secret Service store failed"));
}

}  // namespace

TSecretServiceKeyStore::TSecretServiceKeyStore(int timeoutMs) : FTimeoutMs(timeoutMs) {}

bool TSecretServiceKeyStore::SessionBusAvailable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

std::optional<TSecretBytes> TSecretServiceKeyStore::Load() {
    if (!SessionBusAvailable()) return std::nullopt;
    try {
        return Lookup(FTimeoutMs);
    } catch (const TSystemError&) {
        return std::nullopt;
    }
}

TSecretBytes TSecretServiceKeyStore::LoadOrCreate() {
    if (!SessionBusAvailable()) throw TSystemError("no D-Bus session bus for the Secret Service");
    if (auto key = Lookup(FTimeoutMs)) return std::move(*key);
    Store(NewMasterKey(), FTimeoutMs);
    // Read back what is stored: when two processes raced, both end up with the same key.
    if (auto key = Lookup(FTimeoutMs)) return std::move(*key);
    throw TSystemError("the Secret Service did not keep the master key");
}

}  // namespace lorivan::platform::linux_
