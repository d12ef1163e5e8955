#include "store/Account.h"

#include <cctype>
#include <set>

#include "platform/DataProtection.h"
#include "platform/Random.h"
#include "store/DataFolder.h"
#include "store/FileSystem.h"
#include "store/crypto/StoreCrypto.h"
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
    const std::string info = "lorivan-store/" + label;
    return crypto::HmacSha256(master.data(), master.size(), info.data(), info.size());
}

namespace {

constexpr char kProfileMagic[4] = {'L', 'V', 'K', '2'};
constexpr std::size_t kProfileBytes = 4 + 32 + 16 + 8;

platform::TBytes EncodeProfile(const TProfile& p) {
    platform::TBytes out(kProfileMagic, kProfileMagic + 4);
    out.insert(out.end(), p.Master.begin(), p.Master.end());
    out.insert(out.end(), p.CommonId.begin(), p.CommonId.end());
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(p.CommonCounter >> (8 * i)));
    return out;
}

// Unlisted box files: "box-" + digits + ".db", "-wal" or "-shm"; the number or -1.
int BoxFileNumber(const std::string& name) {
    if (name.rfind("box-", 0) != 0) return -1;
    std::size_t at = 4;
    int number = 0;
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && number < 100000000)
        number = number * 10 + (name[at++] - '0');
    if (at == 4) return -1;
    const std::string rest = name.substr(at);
    return rest == ".db" || rest == ".db-wal" || rest == ".db-shm" ? number : -1;
}

std::string BoxFile(int box) { return "box-" + std::to_string(box) + ".db"; }

}  // namespace

TDbSecret DatabaseSecret(const TKey& master, const TDbId& id) {
    return TDbSecret(DeriveKey(master, "db/" + DbIdHex(id)), id);
}

TDbId NewDbId() {
    TDbId id{};
    if (!platform::FillRandomBytes(id.data(), id.size())) throw TStoreError(codes::kStorage);
    return id;
}

std::string DbIdHex(const TDbId& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : id) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::optional<TDbId> DbIdFromHex(const std::string& hex) {
    TDbId id{};
    if (hex.size() != id.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i) {
        int byte = 0;
        for (char c : {hex[2 * i], hex[2 * i + 1]}) {
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0) return std::nullopt;
            byte = byte * 16 + v;
        }
        id[i] = static_cast<std::uint8_t>(byte);
    }
    return id;
}

std::optional<TProfile> LoadProfileKey(platform::IDataProtection& protection, const std::string& folder,
                                       const std::string& scope) {
    const std::optional<std::string> sealed = ReadWholeFile(folder + "/" + kProfileKeyFile);
    if (!sealed) return std::nullopt;
    std::optional<platform::TBytes> plain;
    try {
        plain = protection.Unprotect(platform::TBytes(sealed->begin(), sealed->end()), Entropy(scope), true);
    } catch (...) {
        return std::nullopt;
    }
    if (!plain) return std::nullopt;
    const std::size_t size = plain->size();
    const bool current = size == kProfileBytes && std::equal(kProfileMagic, kProfileMagic + 4, plain->begin());
    if (!current) {
        platform::SecureZero(*plain);
        // The first format held the master key alone.
        if (size == TKey().size()) throw TStoreError(codes::kIntegrity);
        return std::nullopt;
    }
    TProfile profile;
    std::copy(plain->begin() + 4, plain->begin() + 36, profile.Master.begin());
    std::copy(plain->begin() + 36, plain->begin() + 52, profile.CommonId.begin());
    for (int i = 0; i < 8; ++i) profile.CommonCounter |= std::uint64_t((*plain)[52 + i]) << (8 * i);
    platform::SecureZero(*plain);
    return profile;
}

void SaveProfile(platform::IDataProtection& protection, const std::string& folder, const std::string& scope,
                 const TProfile& profile) {
    platform::TBytes plain = EncodeProfile(profile);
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
}

TProfile CreateProfileKey(platform::IDataProtection& protection, const std::string& folder,
                          const std::string& scope) {
    TProfile profile;
    if (!platform::FillRandomBytes(profile.Master.data(), profile.Master.size()))
        throw TStoreError(codes::kStorage);
    profile.CommonId = NewDbId();
    SaveProfile(protection, folder, scope, profile);
    return profile;
}

TAccount::TAccount(std::string scope, std::string folder, const TProfile& profile, TKeyring& keyring,
                   platform::IDataProtection* protection)
    : FScope(std::move(scope)),
      FFolder(std::move(folder)),
      FMaster(profile.Master),
      FKeyring(keyring),
      FProfile(profile),
      FProtection(protection) {}

TAccount::~TAccount() {
    CloseAll();
    platform::SecureZero(FMaster.data(), FMaster.size());
    platform::SecureZero(FProfile.Master.data(), FProfile.Master.size());
}

TDatabase& TAccount::Common() {
    if (!FCommon.IsOpen()) {
        // Made 0600 before SQLite opens it, so that its log and index are made 0600 too.
        KeepDatabasePrivate(FFolder + "/" + kCommonDbFile);
        TDatabase db = TDatabase::Open(FFolder + "/" + kCommonDbFile, true, &FKeyring,
                                       DatabaseSecret(FMaster, FProfile.CommonId));
        const std::uint64_t counter = db.AdvanceWriteCounter(FProfile.CommonCounter);
        PrepareCommonSchema(db);
        if (FProtection) {
            TProfile next = FProfile;
            next.CommonCounter = counter;
            SaveProfile(*FProtection, FFolder, FScope, next);
            FProfile.CommonCounter = counter;
            platform::SecureZero(next.Master.data(), next.Master.size());
        }
        FCommon = std::move(db);
        RemoveLeftoverBoxes();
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
        // Numbers only go up, also past removed mailboxes: a file of a removed mailbox
        // can never stand in for a new one.
        auto next = common.Prepare(
            "SELECT MAX(COALESCE((SELECT MAX(box) FROM boxes), 0),"
            " COALESCE((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'last_box'), 0)) + 1");
        next.Step();
        const int number = static_cast<int>(next.Int(0));
        next.Reset();
        // Whatever lies under that name is not this mailbox's (a creation rolled back).
        FBoxes.erase(number);
        for (const char* suffix : {"", "-wal", "-shm"}) RemoveFile(FFolder + "/" + BoxFile(number) + suffix);
        auto insert = common.Prepare(
            "INSERT INTO boxes(box, account, file, db_id, write_counter) VALUES (?1, ?2, ?3, ?4, 0)");
        insert.Bind(1, number).Bind(2, accountId).Bind(3, BoxFile(number)).Bind(4, DbIdHex(NewDbId()));
        insert.Run();
        SetMeta("last_box", std::to_string(number));
        box = number;
    }
    return &BoxByNumber(*box);
}

TDatabase& TAccount::BoxByNumber(int box) {
    auto it = FBoxes.find(box);
    if (it != FBoxes.end()) return it->second;
    TDatabase& common = Common();
    auto record = common.Prepare("SELECT db_id, write_counter FROM boxes WHERE box = ?1");
    record.Bind(1, box);
    if (!record.Step()) throw TStoreError(codes::kMissing);
    const std::optional<TDbId> id = DbIdFromHex(record.Text(0));
    const auto trusted = static_cast<std::uint64_t>(record.Int(1));
    record.Reset();
    if (!id) throw TStoreError(codes::kIntegrity);
    KeepDatabasePrivate(FFolder + "/" + BoxFile(box));  // 0600, as the common database
    TDatabase db = TDatabase::Open(FFolder + "/" + BoxFile(box), true, &FKeyring, DatabaseSecret(FMaster, *id));
    const std::uint64_t counter = db.AdvanceWriteCounter(trusted);
    PrepareBoxSchema(db);
    auto update = common.Prepare("UPDATE boxes SET write_counter = ?1 WHERE box = ?2");
    update.Bind(1, static_cast<std::int64_t>(counter)).Bind(2, box).Run();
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
    TDatabase& common = Common();
    {
        auto stmt = common.Prepare("DELETE FROM boxes WHERE box = ?1");
        stmt.Bind(1, *box).Run();
    }
    // Removed before the commit, a crash would leave a record whose database is gone,
    // which reads as a rolled-back file.
    const std::string file = FFolder + "/" + BoxFile(*box);
    common.AfterCommit([file] {
        for (const char* suffix : {"", "-wal", "-shm"}) RemoveFile(file + suffix);
    });
}

void TAccount::RemoveLeftoverBoxes() {
    std::set<int> listed;
    {
        auto stmt = FCommon.Prepare("SELECT box FROM boxes");
        while (stmt.Step()) listed.insert(static_cast<int>(stmt.Int(0)));
    }
    for (const std::string& name : FolderNames(FFolder)) {
        const int number = BoxFileNumber(name);
        if (number >= 0 && !listed.count(number)) RemoveFile(FFolder + "/" + name);
    }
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
