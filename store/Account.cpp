#include "store/Account.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "store/DataFolder.h"
#include "store/Errors.h"
#include "store/Schema.h"

namespace lorivan::store {

namespace {

platform::TBytes Entropy(const std::string& scope) {
    const std::string text = "LorivanStore.profile/" + scope;
    return platform::TBytes(text.begin(), text.end());
}

}  // namespace

TKey DeriveKey(const TKey& master, const std::string& label) {
    TKey out{};
    unsigned int size = 0;
    const std::string info = "lorivan-store/" + label;
    HMAC(EVP_sha256(), master.data(), static_cast<int>(master.size()),
         reinterpret_cast<const unsigned char*>(info.data()), info.size(), out.data(), &size);
    return out;
}

std::optional<TKey> LoadProfileKey(platform::IDataProtection& protection, const std::string& folder,
                                   const std::string& scope) {
    const std::optional<std::string> sealed = ReadWholeFile(folder + "/" + kProfileKeyFile);
    if (!sealed) return std::nullopt;
    std::optional<platform::TBytes> plain;
    try {
        plain = protection.Unprotect(platform::TBytes(sealed->begin(), sealed->end()), Entropy(scope), true);
    } catch (...) {
        return std::nullopt;
    }
    if (!plain || plain->size() != TKey().size()) {
        if (plain) platform::SecureZero(*plain);
        return std::nullopt;
    }
    TKey key{};
    std::copy(plain->begin(), plain->end(), key.begin());
    platform::SecureZero(*plain);
    return key;
}

TKey CreateProfileKey(platform::IDataProtection& protection, const std::string& folder,
                      const std::string& scope) {
    TKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw TStoreError(codes::kStorage);
    platform::TBytes plain(key.begin(), key.end());
    platform::TBytes sealed;
    try {
        sealed = protection.Protect(plain, Entropy(scope), "Lorivan offline mail", true);
    } catch (...) {
        platform::SecureZero(plain);
        throw TStoreError(codes::kLocked);
    }
    platform::SecureZero(plain);
    if (!WriteFileDurably(folder + "/" + kProfileKeyFile, std::string(sealed.begin(), sealed.end())))
        throw TStoreError(codes::kStorage);
    return key;
}

TAccount::TAccount(std::string scope, std::string folder, const TKey& master, TKeyring& keyring)
    : FScope(std::move(scope)), FFolder(std::move(folder)), FMaster(master), FKeyring(keyring) {}

TAccount::~TAccount() {
    CloseAll();
    OPENSSL_cleanse(FMaster.data(), FMaster.size());
}

TDatabase TAccount::OpenDb(const std::string& file) {
    // Made 0600 before SQLite opens it, so that its log and index are made 0600 too.
    KeepDatabasePrivate(FFolder + "/" + file);
    return TDatabase::Open(FFolder + "/" + file, true, &FKeyring, DeriveKey(FMaster, "db/" + file));
}

TDatabase& TAccount::Common() {
    if (!FCommon.IsOpen()) {
        TDatabase db = OpenDb(kCommonDbFile);
        PrepareCommonSchema(db);
        FCommon = std::move(db);
    }
    return FCommon;
}

std::optional<int> TAccount::BoxNumber(const std::string& accountId) {
    auto stmt = Common().Prepare("SELECT box FROM boxes WHERE account = ?1");
    stmt.Bind(1, accountId);
    if (!stmt.Step()) return std::nullopt;
    return static_cast<int>(stmt.Int(0));
}

TDatabase* TAccount::Box(const std::string& accountId, bool create) {
    std::optional<int> box = BoxNumber(accountId);
    if (!box) {
        if (!create) return nullptr;
        TDatabase& common = Common();
        auto next = common.Prepare("SELECT COALESCE(MAX(box), 0) + 1 FROM boxes");
        next.Step();
        const int number = static_cast<int>(next.Int(0));
        auto insert = common.Prepare("INSERT INTO boxes(box, account, file) VALUES (?1, ?2, ?3)");
        insert.Bind(1, number).Bind(2, accountId).Bind(3, "box-" + std::to_string(number) + ".db");
        insert.Run();
        box = number;
    }
    return &BoxByNumber(*box);
}

TDatabase& TAccount::BoxByNumber(int box) {
    auto it = FBoxes.find(box);
    if (it != FBoxes.end()) return it->second;
    TDatabase db = OpenDb("box-" + std::to_string(box) + ".db");
    PrepareBoxSchema(db);
    return FBoxes.emplace(box, std::move(db)).first->second;
}

std::vector<TBoxRecord> TAccount::Boxes() {
    std::vector<TBoxRecord> out;
    auto stmt = Common().Prepare("SELECT box, account, file FROM boxes ORDER BY box");
    while (stmt.Step()) out.push_back({static_cast<int>(stmt.Int(0)), stmt.Text(1), stmt.Text(2)});
    return out;
}

void TAccount::RemoveBox(const std::string& accountId) {
    const std::optional<int> box = BoxNumber(accountId);
    if (!box) return;
    FBoxes.erase(*box);
    const std::string file = FFolder + "/box-" + std::to_string(*box) + ".db";
    for (const char* suffix : {"", "-wal", "-shm"}) RemoveFile(file + suffix);
    auto stmt = Common().Prepare("DELETE FROM boxes WHERE box = ?1");
    stmt.Bind(1, *box).Run();
}

std::string TAccount::Meta(const std::string& key, const std::string& fallback) {
    auto stmt = Common().Prepare("SELECT value FROM meta WHERE key = ?1");
    stmt.Bind(1, key);
    return stmt.Step() ? stmt.Text(0) : fallback;
}

void TAccount::SetMeta(const std::string& key, const std::string& value) {
    auto stmt = Common().Prepare(
        "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    stmt.Bind(1, key).Bind(2, value).Run();
}

void TAccount::CloseAll() {
    FBoxes.clear();
    FCommon.Close();
}

}  // namespace lorivan::store
