// Where the current user's 256-bit master key for data protection is kept.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/SecretBytes.h"

namespace lorivan::platform::linux_ {

inline constexpr std::size_t kMasterKeySize = 32;

// A fresh random master key. Raises TSystemError when no random bytes are available.
TSecretBytes NewMasterKey();

class IMasterKeyStore {
public:
    virtual ~IMasterKeyStore() = default;
    // The stored key; nullopt when none is stored or the store cannot be reached.
    virtual std::optional<TSecretBytes> Load() = 0;
    // The stored key, creating and storing a fresh random one when none exists yet.
    // Raises TSystemError with the system's text when no key can be kept.
    virtual TSecretBytes LoadOrCreate() = 0;
    // A short name for diagnostics ("file" or "secret-service").
    virtual std::string Kind() const = 0;
};

// The key in an owner-only file ("master.key", mode 0600, in a 0700 folder).
class TFileKeyStore : public IMasterKeyStore {
public:
    explicit TFileKeyStore(std::string keyFile);
    std::optional<TSecretBytes> Load() override;
    TSecretBytes LoadOrCreate() override;
    std::string Kind() const override { return "file"; }
    const std::string& KeyFile() const { return FKeyFile; }

private:
    std::string FKeyFile;
};

// The key as a secret item of the desktop's Secret Service (over the D-Bus session bus).
// Every call gives up after `timeoutMs`, so a missing or stuck service never hangs.
class TSecretServiceKeyStore : public IMasterKeyStore {
public:
    explicit TSecretServiceKeyStore(int timeoutMs = 3000);
    std::optional<TSecretBytes> Load() override;
    TSecretBytes LoadOrCreate() override;
    std::string Kind() const override { return "secret-service"; }

    // False without a session bus address: then there is no service to ask.
    static bool SessionBusAvailable();

private:
    int FTimeoutMs;
};

enum class TKeyStoreChoice {
    kcAutomatic,      // an existing key file, else the Secret Service when it answers, else a key file
    kcFile,           // always the key file
    kcSecretService,  // only the Secret Service
};

struct TKeyStoreOptions {
    // kcAutomatic unless the environment variable LORIVAN_KEYSTORE says "file" or "secret".
    TKeyStoreChoice Choice = ChoiceFromEnvironment();
    // Empty: DefaultKeyFile().
    std::string KeyFile;
    int SecretServiceTimeoutMs = 3000;

    static TKeyStoreChoice ChoiceFromEnvironment();
};

// $XDG_DATA_HOME/Lorivan/master.key (or ~/.local/share/...); empty when no folder is known.
std::string DefaultKeyFile();

// Chooses the key store as `options` say. In automatic mode the choice is made once, at the
// first use, and kept: a key file that exists always wins (keys never move between stores).
// Once the Secret Service has held the key, a marker file beside the key file says so, and
// from then on the Secret Service alone is asked: when it does not answer, sealing fails and
// opening finds no key, instead of a fresh key file silently replacing the stored key.
class TChosenKeyStore : public IMasterKeyStore {
public:
    explicit TChosenKeyStore(TKeyStoreOptions options = {});
    std::optional<TSecretBytes> Load() override;
    TSecretBytes LoadOrCreate() override;
    std::string Kind() const override;

    // "<key file>.secret-service": present once the Secret Service has held the key.
    std::string MarkerFile() const;

private:
    // The forced store, or in automatic mode the one decided so far (the Secret Service while undecided).
    IMasterKeyStore& Chosen();
    void ChooseSecretService();

    TKeyStoreOptions FOptions;
    TFileKeyStore FFile;
    TSecretServiceKeyStore FSecret;
    mutable std::mutex FLock;
    IMasterKeyStore* FChosen = nullptr;
};

}  // namespace lorivan::platform::linux_
