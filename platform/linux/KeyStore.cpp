/*
 * Creates, stores and finds the master key, and decides which store is in charge. TFileKeyStore
 * keeps it in a tagged file, and TChosenKeyStore passes calls to that store or to the Secret
 * Service. In automatic mode FChosen stays null until a key file, a marker file or a key obtained
 * from the service settles the matter. Load and LoadOrCreate hold FLock for the whole call, so two
 * threads cannot settle on different stores.
 */
#include "platform/linux/KeyStore.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Types.h"
#include "platform/linux/PrivateFiles.h"
#include "platform/linux/XdgFolders.h"

namespace lorivan::platform::linux_ {

namespace {

// Key file layout: this tag, then the 32 key bytes.
constexpr char kKeyFileTag[4] = {'L', 'V', 'K', '1'};

}  // namespace

TSecretBytes NewMasterKey() {
    TSecretBytes key(kMasterKeySize);
    // RAND_bytes returns 1 only on success; after any other result the buffer must not be used as
    // a key.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw TSystemError("no random bytes for a new master key");
    return key;
}

namespace {

bool FileExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// Accepts exactly 4 + 32 = 36 bytes that begin with the tag; anything shorter, longer or untagged
// gives nullopt. The text is taken by value so that it can be wiped here once the key is copied
// out.
std::optional<TSecretBytes> ParseKeyFile(std::string content) {
    std::optional<TSecretBytes> key;
    if (content.size() == sizeof kKeyFileTag + kMasterKeySize &&
        std::memcmp(content.data(), kKeyFileTag, sizeof kKeyFileTag) == 0) {
        TSecretBytes bytes(kMasterKeySize);
        std::memcpy(bytes.data(), content.data() + sizeof kKeyFileTag, kMasterKeySize);
        key = std::move(bytes);
    }
    SecureZero(content);
    return key;
}

std::string KeyFileContent(const TSecretBytes& key) {
    std::string content(kKeyFileTag, sizeof kKeyFileTag);
    content.append(reinterpret_cast<const char*>(key.data()), key.size());
    return content;
}

}  // namespace

// ---- the key file ----

TFileKeyStore::TFileKeyStore(std::string keyFile)
    : FKeyFile(keyFile.empty() ? DefaultKeyFile() : std::move(keyFile)) {}

std::optional<TSecretBytes> TFileKeyStore::Load() {
    if (FKeyFile.empty()) return std::nullopt;
    auto content = ReadWholeFile(FKeyFile);
    if (!content) return std::nullopt;
    return ParseKeyFile(std::move(*content));
}

TSecretBytes TFileKeyStore::LoadOrCreate() {
    if (FKeyFile.empty()) throw TSystemError(ErrnoText(ENOENT));
    // Nullopt covers both a missing file and one that does not parse, so the two cases are told
    // apart again by FileExists below.
    if (auto key = Load()) return std::move(*key);
    EnsurePrivateFolder(ParentFolder(FKeyFile));
    TSecretBytes key = NewMasterKey();
    std::string content = KeyFileContent(key);
    try {
        if (FileExists(FKeyFile)) {
            // A file that is not a key file (damaged or truncated) cannot open anything;
            // it is replaced so that new logins can be sealed again.
            WriteFileAtomically(FKeyFile, content);
        } else if (!CreateFileExclusively(FKeyFile, content)) {
            // Another process created the key first: use that one.
            SecureZero(content);
            // The key made here was not stored, so returning it would seal data that nobody could
            // open later. If the other file does not parse either, the call fails.
            if (auto theirs = Load()) return std::move(*theirs);
            throw TSystemError(FKeyFile + ": " + ErrnoText(EIO));
        }
    } catch (...) {
        // The text holds the raw key, so it is wiped on the failure path as well as after success.
        SecureZero(content);
        throw;
    }
    SecureZero(content);
    return key;
}

std::string DefaultKeyFile() {
    const std::string data = XdgDataHome();
    if (data.empty()) return {};
    return data + "/" + kAppFolderName + "/master.key";
}

// ---- the choice ----

TKeyStoreChoice TKeyStoreOptions::ChoiceFromEnvironment() {
    const char* value = std::getenv("LORIVAN_KEYSTORE");
    if (!value) return TKeyStoreChoice::kcAutomatic;
    // The comparison is exact: "File" or any other unknown text means automatic.
    if (std::strcmp(value, "file") == 0) return TKeyStoreChoice::kcFile;
    if (std::strcmp(value, "secret") == 0) return TKeyStoreChoice::kcSecretService;
    return TKeyStoreChoice::kcAutomatic;
}

TChosenKeyStore::TChosenKeyStore(TKeyStoreOptions options)
    : FOptions(std::move(options)),
      FFile(FOptions.KeyFile),
      FSecret(FOptions.SecretServiceTimeoutMs) {}

// The caller must hold FLock. While nothing is decided this returns FSecret but leaves FChosen
// null, and callers test FChosen to tell that case from a settled choice.
IMasterKeyStore& TChosenKeyStore::Chosen() {
    switch (FOptions.Choice) {
        case TKeyStoreChoice::kcFile: return FFile;
        case TKeyStoreChoice::kcSecretService: return FSecret;
        case TKeyStoreChoice::kcAutomatic: break;
    }
    if (FChosen) return *FChosen;
    // The key file is tested first, so it wins even when a marker lies beside it.
    if (FileExists(FFile.KeyFile()))
        FChosen = &FFile;
    else if (FileExists(MarkerFile()))
        FChosen = &FSecret;
    return FChosen ? *FChosen : static_cast<IMasterKeyStore&>(FSecret);
}

std::string TChosenKeyStore::MarkerFile() const {
    return FFile.KeyFile().empty() ? std::string() : FFile.KeyFile() + ".secret-service";
}

void TChosenKeyStore::ChooseSecretService() {
    // Set before the marker is attempted, so the choice holds for this object even if the marker
    // cannot be written.
    FChosen = &FSecret;
    const std::string marker = MarkerFile();
    if (marker.empty() || FileExists(marker)) return;
    try {
        EnsurePrivateFolder(ParentFolder(marker));
        WriteFileAtomically(marker, "The master key is kept in the Secret Service.\n");
    } catch (const TSystemError&) {
        // Without the marker a later silent Secret Service could still hand over to a key
        // file; the key itself is safe in the service either way.
    }
}

std::optional<TSecretBytes> TChosenKeyStore::Load() {
    std::lock_guard guard(FLock);
    IMasterKeyStore& store = Chosen();
    if (&store != &FSecret || FOptions.Choice != TKeyStoreChoice::kcAutomatic || FChosen)
        return store.Load();
    if (!TSecretServiceKeyStore::SessionBusAvailable()) return std::nullopt;
    // The choice is recorded only when a key was found. An empty answer leaves it open, so a later
    // LoadOrCreate can still fall back to the key file.
    auto key = FSecret.Load();
    if (key) ChooseSecretService();
    return key;
}

TSecretBytes TChosenKeyStore::LoadOrCreate() {
    std::lock_guard guard(FLock);
    IMasterKeyStore& store = Chosen();
    if (&store != &FSecret || FOptions.Choice != TKeyStoreChoice::kcAutomatic || FChosen)
        return store.LoadOrCreate();
    if (TSecretServiceKeyStore::SessionBusAvailable()) {
        try {
            // The marker follows only after the service has returned a key; written earlier, it
            // would rule out the key file although the service had failed.
            TSecretBytes key = FSecret.LoadOrCreate();
            ChooseSecretService();
            return key;
        } catch (const TSystemError&) {
            // No usable Secret Service: the key file takes over.
        }
    }
    // From here on this object stays with the file, even if the service starts to answer later.
    FChosen = &FFile;
    return FFile.LoadOrCreate();
}

std::string TChosenKeyStore::Kind() const {
    std::lock_guard guard(FLock);
    switch (FOptions.Choice) {
        case TKeyStoreChoice::kcFile: return FFile.Kind();
        case TKeyStoreChoice::kcSecretService: return FSecret.Kind();
        case TKeyStoreChoice::kcAutomatic: break;
    }
    // Reports the state without calling Chosen, so asking for the name does not itself settle the
    // choice.
    return FChosen ? FChosen->Kind() : std::string("undecided");
}

}  // namespace lorivan::platform::linux_
