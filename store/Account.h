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

// The per-file key: HMAC-SHA256 of the master key over a label naming the file's role.
TKey DeriveKey(const TKey& master, const std::string& label);

// profile.key: the master key sealed by the platform's data protection for this scope.
std::optional<TKey> LoadProfileKey(platform::IDataProtection& protection, const std::string& folder,
                                   const std::string& scope);
// Creates and stores a fresh key; raises TStoreError when it cannot be written.
TKey CreateProfileKey(platform::IDataProtection& protection, const std::string& folder,
                      const std::string& scope);

struct TBoxRecord {
    int Box = 0;
    std::string Account;
    std::string File;
};

class TAccount {
public:
    TAccount(std::string scope, std::string folder, const TKey& master, TKeyring& keyring);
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
    // Drops a mailbox: its database files and record.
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
    TDatabase OpenDb(const std::string& file);

    std::string FScope;
    std::string FFolder;
    TKey FMaster;
    TKeyring& FKeyring;
    TDatabase FCommon;
    std::map<int, TDatabase> FBoxes;
    std::optional<std::int64_t> FBlobBytes;
};

}  // namespace lorivan::store
