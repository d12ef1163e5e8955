// One account's open local copy: its master key, the common database and the
// mailbox databases, opened on first use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DataProtection.h"
#include "store/CipherVfs.h"
#include "store/Database.h"

namespace lorivan::store {

inline constexpr const char* kProfileKeyFile = "profile.key";
inline constexpr const char* kCommonDbFile = "common.db";
inline constexpr const char* kBlobFolder = "blobs";

// A key from the master key: HMAC-SHA256 over a label naming the key's use.
TKey DeriveKey(const TKey& master, const std::string& label);
// A database's key: from the master key and the database's own id, never from its name.
TDbSecret DatabaseSecret(const TKey& master, const TDbId& id);
TDbId NewDbId();
std::string DbIdHex(const TDbId& id);
std::optional<TDbId> DbIdFromHex(const std::string& hex);

// What profile.key holds, sealed by the platform's data protection for this scope: the
// master key, the common database's id and the write counter last recorded for it.
struct TProfile {
    TKey Master{};
    TDbId CommonId{};
    std::uint64_t CommonCounter = 0;
};

// nullopt when missing or not openable. A profile of the first format (the master key
// alone) raises TStoreError "integrity": its databases are sealed the old way and are
// not opened; the files stay untouched until the copy is cleared.
std::optional<TProfile> LoadProfileKey(platform::IDataProtection& protection, const std::string& folder,
                                       const std::string& scope);
// Writes the profile durably; raises TStoreError when it cannot be written.
void SaveProfile(platform::IDataProtection& protection, const std::string& folder, const std::string& scope,
                 const TProfile& profile);
// Creates and stores a fresh profile (new key, new common id).
TProfile CreateProfileKey(platform::IDataProtection& protection, const std::string& folder,
                          const std::string& scope);

struct TBoxRecord {
    int Box = 0;
    std::string Account;
    std::string File;
};

class TAccount {
public:
    // With `protection`, opening the common database records its advanced write counter
    // in the profile; without it (checking a copy) the profile is left as it is.
    TAccount(std::string scope, std::string folder, const TProfile& profile, TKeyring& keyring,
             platform::IDataProtection* protection = nullptr);
    ~TAccount();
    TAccount(const TAccount&) = delete;
    TAccount& operator=(const TAccount&) = delete;

    const std::string& Scope() const { return FScope; }
    const std::string& Folder() const { return FFolder; }
    TKey BlobKey() const { return DeriveKey(FMaster, "blobs"); }
    const TKey& Master() const { return FMaster; }

    TDatabase& Common();
    // The mailbox database of a server account id; nullptr when unknown and not `create`.
    TDatabase* Box(const std::string& accountId, bool create);
    TDatabase& BoxByNumber(int box);
    std::optional<int> BoxNumber(const std::string& accountId);
    std::vector<TBoxRecord> Boxes();
    // Drops a mailbox: its record at once, its database files once that is committed.
    // Mailbox numbers are never given out again.
    void RemoveBox(const std::string& accountId);

    // Bytes of the blob folder's files: counted by one walk when first asked, then kept by
    // the store as files are finished and removed; nullopt until counted.
    std::optional<std::int64_t> BlobBytes() const { return FBlobBytes; }
    void SetBlobBytes(std::int64_t bytes) { FBlobBytes = bytes; }
    void AddBlobBytes(std::int64_t delta) {
        if (FBlobBytes) *FBlobBytes = std::max<std::int64_t>(0, *FBlobBytes + delta);
    }

    std::string Meta(const std::string& key, const std::string& fallback = {});
    void SetMeta(const std::string& key, const std::string& value);

    void CloseAll();

private:
    // Files of mailboxes without a record: left by a crash between a removal's commit and
    // its file removal, or by a creation that rolled back.
    void RemoveLeftoverBoxes();

    std::string FScope;
    std::string FFolder;
    TKey FMaster;
    TProfile FProfile;
    platform::IDataProtection* FProtection;
    TKeyring& FKeyring;
    TDatabase FCommon;
    std::map<int, TDatabase> FBoxes;
    std::optional<std::int64_t> FBlobBytes;
};

}  // namespace lorivan::store
