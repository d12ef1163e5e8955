// Maintenance from the options and diagnostics dialogs: overview, check,
// optimisation, removal and moving the data folder.
#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "store/Errors.h"
#include "store/FileSystem.h"
#include "store/Store.h"

namespace lorivan::store {

namespace {

TJson Ok(TJson result) { return TJson{{"v", 1}, {"ok", true}, {"result", std::move(result)}}; }
TJson Fail(const std::string& code) { return TJson{{"v", 1}, {"ok", false}, {"code", code}}; }

std::int64_t DbBytes(const std::string& path) { return FileBytes(path) + FileBytes(path + "-wal"); }

// Every regular file of the store in a data folder, as paths relative to it.
std::vector<std::string> StoreFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& name : FolderNames(folder))
        if (name == kProfileKeyFile || name == "locked" || name == "revoked" || name == kCommonDbFile ||
            (name.rfind("box-", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0))
            out.push_back(name);
    for (const std::string& name : FolderNames(folder + "/" + kBlobFolder))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lvb") == 0)
            out.push_back(std::string(kBlobFolder) + "/" + name);
    return out;
}

bool IsStoreLog(const std::string& name) {
    const auto ends = [&name](std::string_view suffix) {
        return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return (name.rfind("box-", 0) == 0 || name.rfind(kCommonDbFile, 0) == 0) && (ends(".db-wal") || ends(".db-shm"));
}

// What the store may leave in a data folder besides the files a move copies: the logs
// and indexes of closed databases, unfinished blob parts and durable-write temporaries.
std::vector<std::string> LeftoverFiles(const std::string& folder) {
    std::vector<std::string> out;
    const auto ends = [](const std::string& name, std::string_view suffix) {
        return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (const std::string& name : FolderNames(folder))
        if (IsStoreLog(name) || ends(name, ".tmp")) out.push_back(name);
    for (const std::string& name : FolderNames(folder + "/" + kBlobFolder))
        if (ends(name, ".part") || ends(name, ".tmp")) out.push_back(std::string(kBlobFolder) + "/" + name);
    return out;
}

// A log still holding transactions after the databases closed: their checkpoint did not
// finish (another reader held the file), so the database file alone lacks them.
bool UnfoldedLog(const std::string& folder) {
    for (const std::string& name : LeftoverFiles(folder))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "-wal") == 0 && FileBytes(folder + "/" + name) > 0)
            return true;
    return false;
}

// A new file, 0600 like every file of the store, synced before it counts as copied.
bool CopyFile(const std::string& from, const std::string& to) {
    TFile in = TFile::Open(from, TFile::TMode::mdRead);
    if (!in) return false;
    TFile out = TFile::Open(to, TFile::TMode::mdCreateNew);
    if (!out) return false;
    bool ok = true;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const std::int64_t n = in.Read(buffer.data(), buffer.size());
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!out.WriteAll(buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ok = ok && out.Sync();
    return out.Close() && ok;
}

std::optional<std::string> FileDigest(const std::string& path) {
    const std::optional<std::string> bytes = ReadWholeFile(path);
    if (!bytes) return std::nullopt;
    return Sha256Hex(*bytes);
}

bool FolderEmpty(const std::string& folder) { return FolderNames(folder).empty(); }

// A folder given for a move: absolute, local, no "." or ".." parts, no links anywhere.
bool AcceptableParent(const std::string& parent) {
    if (parent.empty() || parent.size() > 3000) return false;
    for (unsigned char c : parent)
        if (c < 0x20 || c == 0x7F) return false;
    return IsPlainWritableFolder(parent);
}

bool Inside(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

}  // namespace

std::int64_t TStore::FreeBytes(const std::string& folder) const {
    if (FOptions.FreeBytesOverride >= 0) return FOptions.FreeBytesOverride;
    return FreeDiskBytes(folder);
}

std::string TStore::Maintenance(const offline::TStoreRequest& r, const std::string& word) {
    std::string head;
    TJson body;
    try {
        if (!IsValidScope(r.Scope)) throw TStoreError(codes::kInvalidScope);
        if (word == "INFO") body = MaintInfo(r.Scope, r.Origin, "ready");
        else if (word == "CHECK") body = MaintCheck(r.Scope, r.Origin, false);
        else if (word == "OPTIMIZE") body = MaintCheck(r.Scope, r.Origin, true);
        else if (word == "REMOVE") body = MaintRemove(r.Scope, head);
        else if (word == "MOVE") body = MaintMove(r.Scope, r.Origin, r.Payload);
        else if (word == "DIAGNOSTICS") body = MaintReport(r.Scope, r.Origin, false);
        else body = MaintReport(r.Scope, r.Origin, true);
    } catch (const TStoreError& e) {
        body = Fail(e.Code());
    } catch (...) {
        body = Fail(codes::kStorage);
    }
    if (head.empty() && body.value("code", "") == codes::kLocation) head = offline::kHeadDisk;
    return head + "|" + Dump(body);
}

TJson TStore::MaintInfo(const std::string& scope, const std::string& origin, const std::string& state) {
    const TDataFolder folder = ReachableFolder(scope);
    if (!ProfileExists(folder)) return Ok(TJson{{"state", "empty"}});
    TAccount& account = Account(scope, origin);
    TJson rows = TJson::array();
    std::int64_t bytes = 0, free = 0;
    const auto row = [&](const std::string& name, TDatabase& db, std::int64_t messages, std::int64_t pending) {
        const std::int64_t size = DbBytes(db.Path());
        const std::int64_t unused = db.FreePages() * kPageSize;
        bytes += size;
        free += unused;
        TJson r{{"name", name}, {"messages", messages}, {"bytes", size}, {"free", unused}};
        if (messages >= 0) r["pending"] = pending;
        rows.push_back(r);
    };
    row("Společné", account.Common(), -1, 0);
    TJson accounts = TJson::parse(account.Meta("accounts", "[]"), nullptr, false);
    for (const TBoxRecord& box : account.Boxes()) {
        std::string name = box.Account;
        if (accounts.is_array())
            for (const TJson& a : accounts)
                if (TextOf(a, "id") == box.Account) name = TextOf(a, "label", TextOf(a, "email", box.Account));
        TDatabase& db = account.BoxByNumber(box.Box);
        auto count = db.Prepare("SELECT (SELECT COUNT(*) FROM messages), (SELECT COUNT(*) FROM ops WHERE state <> 'done')");
        count.Step();
        row(name, db, count.Int(0), count.Int(1));
    }
    return Ok(TJson{{"state", state}, {"folder", SystemPath(folder.Folder)}, {"engine", sqlite3_libversion()},
                    {"bytes", bytes}, {"free", free}, {"rows", rows}});
}

TJson TStore::MaintCheck(const std::string& scope, const std::string& origin, bool optimize) {
    const TDataFolder folder = ReachableFolder(scope);
    if (!ProfileExists(folder)) return Ok(TJson{{"state", "empty"}});
    if (optimize && (FSessions.LeaseActive(scope) || FTransfers.Active(scope))) return Fail(codes::kBusy);
    TAccount& account = Account(scope, origin);
    std::vector<TDatabase*> dbs{&account.Common()};
    for (const TBoxRecord& box : account.Boxes()) dbs.push_back(&account.BoxByNumber(box.Box));
    std::int64_t largest = 0;
    for (TDatabase* db : dbs) {
        if (db->IntegrityCheck() != "ok") return Fail(codes::kIntegrity);
        largest = std::max(largest, DbBytes(db->Path()));
    }
    // Blob files: every chunk must open and the digest must match.
    for (const TBoxRecord& box : account.Boxes()) {
        auto stmt = account.BoxByNumber(box.Box).Prepare("SELECT sha256, file, bytes FROM blobs");
        while (stmt.Step()) {
            const std::string file = stmt.Text(1);
            if (!VerifyBlobFile(account.BlobKey(), folder.Folder + "/" + kBlobFolder + "/" + file + ".lvb", file,
                                stmt.Text(0), static_cast<std::uint64_t>(stmt.Int(2))))
                return Fail(codes::kIntegrity);
        }
    }
    // The check also sets the running total of used bytes right again.
    CountBlobBytes(account);
    if (optimize) {
        const std::int64_t free = FreeBytes(folder.Folder);
        if (free >= 0 && free < 2 * largest + 1048576) return Fail(codes::kFull);
        for (TDatabase* db : dbs) {
            db->Exec("VACUUM");
            db->Exec("PRAGMA optimize");
            db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
            if (db->IntegrityCheck() != "ok") return Fail(codes::kIntegrity);
        }
    }
    return MaintInfo(scope, origin, "ready");
}

TJson TStore::MaintRemove(const std::string& scope, std::string& head) {
    const TDataFolder folder = ReachableFolder(scope);
    if (FSessions.LeaseActive(scope) || FTransfers.Active(scope)) return Fail(codes::kBusy);
    // The handles end from here on, whatever follows.
    head = offline::kHeadLock;
    const bool removed = RemoveLocalCopy(scope, folder);
    if (!folder.Moved) RemoveFolder(folder.Folder);
    // Local mail stays off until the user enables it again; without the marker the next
    // start would enrol again, so a failed write is a failed removal.
    const bool marked = WriteFileDurably(FFolders.DisabledMarker(scope), NowIso());
    if (!removed || !marked) return Fail(codes::kStorage);
    return Ok(TJson{{"state", "removed"}});
}

TJson TStore::MaintMove(const std::string& scope, const std::string& origin, const std::string& parent) {
    const TDataFolder current = Folder(scope);
    if (current.Folder.empty() || !current.Reachable) return Fail(codes::kLocation);
    const std::string defaultFolder = FFolders.DefaultFolder(scope);
    std::string target;
    if (parent.empty()) {
        target = defaultFolder;
    } else {
        if (!AcceptableParent(parent)) return Fail("target");
        std::string clean = parent;
        while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
        target = (clean == "/" ? "" : clean) + "/" + MovedFolderName(scope);
        // The host and the next start find the copy only through the location file's rule
        // (which takes POSIX paths alone): a target it would refuse is never moved to.
        if (!TFolderMap::ParseLocation(target, scope)) return Fail("target");
    }
    if (target == current.Folder) return Ok(TJson{{"state", "unchanged"}, {"folder", SystemPath(target)}, {"cleaned", true}});
    if (Inside(target, current.Folder) || Inside(current.Folder, target)) return Fail("target");
    if (FileExists(current.Folder + "/locked")) return Fail(codes::kLocked);
    if (FSessions.LeaseActive(scope) || FTransfers.Active(scope)) return Fail(codes::kBusy);
    if (FileExists(target) && !DirectoryExists(target)) return Fail("occupied");
    if (DirectoryExists(target) && !FolderEmpty(target)) return Fail("occupied");

    const bool hasCopy = ProfileExists(current);
    if (hasCopy) {
        // Opening the key first: a copy that cannot be opened is not moved.
        TAccount& account = Account(scope, origin);
        std::vector<TDatabase*> dbs{&account.Common()};
        for (const TBoxRecord& box : account.Boxes()) dbs.push_back(&account.BoxByNumber(box.Box));
        for (TDatabase* db : dbs)
            if (db->IntegrityCheck() != "ok") return Fail(codes::kIntegrity);
        // Every transaction goes into the database files before they are copied; a
        // checkpoint that cannot finish (a reader in the way) refuses the move.
        for (TDatabase* db : dbs) {
            auto checkpoint = db->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
            if (!checkpoint.Step() || checkpoint.Int(0) != 0) return Fail(codes::kBusy);
        }
    }
    CloseAccount(scope);  // closes every database; reopened on the next call
    // The close folds the log in as well; a log left with transactions is not moved.
    if (UnfoldedLog(current.Folder)) return Fail(codes::kBusy);

    const std::vector<std::string> files = StoreFiles(current.Folder);
    std::int64_t needed = 0;
    for (const std::string& f : files) needed += FileBytes(current.Folder + "/" + f);
    const bool createdTarget = !DirectoryExists(target);
    if (!MakePrivateFolder(target) || !MakePrivateFolder(target + "/" + kBlobFolder)) return Fail("target");
    const auto undo = [&] {
        for (const std::string& f : files) RemoveFile(target + "/" + f);
        for (const std::string& f : LeftoverFiles(target)) RemoveFile(target + "/" + f);
        RemoveFolder(target + "/" + kBlobFolder);
        if (createdTarget) RemoveFolder(target);
    };
    const std::int64_t free = FreeBytes(target);
    if (free >= 0 && free < needed + needed / 20 + 1048576) {
        undo();
        return Fail(codes::kFull);
    }
    for (const std::string& f : files) {
        const std::string from = current.Folder + "/" + f;
        const std::string to = target + "/" + f;
        const std::optional<std::string> before = FileDigest(from);
        if (!CopyFile(from, to)) {
            undo();
            return Fail(FreeBytes(target) == 0 ? codes::kFull : "target");
        }
        if (!before || FileDigest(to) != before) {
            undo();
            return Fail(codes::kIntegrity);
        }
    }
    SyncFolder(target + "/" + kBlobFolder);
    SyncFolder(target);
    if (hasCopy) {
        // The copy must open with the key and pass the check before it is used.
        const std::optional<TProfile> key = LoadProfileKey(FProtection, target, scope);
        bool good = key.has_value();
        if (good) {
            TAccount copy(scope, target, *key, FKeyring);
            try {
                good = copy.Common().IntegrityCheck() == "ok";
                for (const TBoxRecord& box : copy.Boxes()) good = good && copy.BoxByNumber(box.Box).IntegrityCheck() == "ok";
            } catch (...) {
                good = false;
            }
        }
        if (!good) {
            undo();
            return Fail(codes::kIntegrity);
        }
    }
    const std::string location = FFolders.LocationFile(scope);
    if (target == defaultFolder) {
        if (!RemoveFile(location)) {
            undo();
            return Fail("target");
        }
        SyncFolder(FFolders.Root());
    } else if (!MakeFolders(FFolders.Root()) || !WriteFileDurably(location, target)) {
        undo();
        return Fail("target");
    }
    // The copy moved: the pages' handles of the old place end. A failed move leaves them working.
    FSessions.Invalidate(scope);
    // Cleaned means the old place is gone: everything the store made there is removed,
    // so that moving back later finds it empty.
    bool cleaned = true;
    for (const std::string& f : files) cleaned = RemoveFile(current.Folder + "/" + f) && cleaned;
    for (const std::string& f : LeftoverFiles(current.Folder)) cleaned = RemoveFile(current.Folder + "/" + f) && cleaned;
    const std::string oldBlobs = current.Folder + "/" + kBlobFolder;
    if (DirectoryExists(oldBlobs) && FolderEmpty(oldBlobs)) RemoveFolder(oldBlobs);
    if (DirectoryExists(current.Folder) && FolderEmpty(current.Folder)) RemoveFolder(current.Folder);
    cleaned = cleaned && !FileExists(current.Folder);
    return Ok(TJson{{"state", "ready"}, {"folder", SystemPath(target)}, {"cleaned", cleaned}});
}

}  // namespace lorivan::store
