// Profile life: capabilities, opening and creating the local copy, locking and
// removing it; leases; the host's observation and proof packets.
#include <algorithm>

#include "store/Errors.h"
#include "store/FileSystem.h"
#include "store/Store.h"

namespace lorivan::store {

namespace {

// Governs whether a scope's local copy can be opened, and creates, locks and removes it, with
// marker files holding the state that must outlast the process. Unlock and Enroll both end in
// HandleResult, which gives the caller's token a session handle. Lock, Clear and RevokeAll end
// sessions and transfers, close the account and put the lock head on the reply. Observe and Proof
// serve packets from the host and reply ok even when their work fails; Proof also locks the copy
// when another user shows up and removes it on a revocation.
constexpr const char* kLockedMarker = "locked";
constexpr const char* kRevokedMarker = "revoked";

// Both ids must be non-empty strings within kMaxIdLength. The empty case matters beyond form: an
// empty stored user_id is how Unlock and Enroll recognise an unfinished enrolment.
bool ValidIdentity(const TJson& identity) {
    for (const char* field : {"tenant_id", "user_id"}) {
        // contains comes first because operator[] on a const JSON object requires that the key
        // exists.
        if (!identity.contains(field) || !identity[field].is_string()) return false;
        const std::string value = identity[field].get<std::string>();
        if (value.empty() || value.size() > kMaxIdLength) return false;
    }
    return true;
}

// Only the id of each entry is checked; other fields pass through to the stored list as they came.
// An empty array is accepted.
void CheckAccountList(const TJson& accounts) {
    if (!accounts.is_array()) TArgs::Bad();
    for (const TJson& account : accounts) {
        if (!account.is_object() || !account.contains("id") || !account["id"].is_string() ||
            account["id"].get<std::string>().empty() || account["id"].get<std::string>().size() > kMaxIdLength)
            TArgs::Bad();
    }
}

// Removes the store's own files from a data folder; true when all went.
bool RemoveStoreFiles(const std::string& folder) {
    bool all = true;
    const std::string blobs = folder + "/" + kBlobFolder;
    if (DirectoryExists(blobs)) {
        // RemoveFile stands before && so that it runs for each file even after a failure; the
        // other way round, one file in use would keep all later ones in place.
        for (const std::string& name : FolderNames(blobs)) all = RemoveFile(blobs + "/" + name) && all;
        all = (RemoveFolder(blobs) || !FileExists(blobs)) && all;
    }
    if (DirectoryExists(folder)) {
        std::vector<std::string> names;
        for (const std::string& name : FolderNames(folder)) {
            // Files the store does not know stay in the folder. The prefix test on "common.db"
            // also catches SQLite's side files such as "common.db-wal", and the length test leaves
            // a file named just ".tmp" alone.
            const bool ours = name == kProfileKeyFile || name == kLockedMarker || name == kRevokedMarker ||
                              name.rfind("common.db", 0) == 0 || name.rfind("box-", 0) == 0 ||
                              (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
            if (ours) names.push_back(name);
        }
        // The key goes last: until then the folder still counts as a local copy.
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            // false sorts before true, so the key file ranks after all other names, which count as
            // equal among themselves.
            return (a == kProfileKeyFile) < (b == kProfileKeyFile);
        });
        for (const std::string& name : names) all = RemoveFile(folder + "/" + name) && all;
    }
    SyncFolder(folder);
    return all;
}

}  // namespace

// Ends all use of the copy, then deletes its files. CloseAccount has to come first, since Windows
// does not delete a database file that SQLite holds open. A folder that does not exist counts as
// success, so a repeated call does too.
bool TStore::RemoveLocalCopy(const std::string& scope, const TDataFolder& folder) {
    FSessions.Invalidate(scope);
    FTransfers.EndScope(scope);
    CloseAccount(scope);
    return folder.Folder.empty() || !DirectoryExists(folder.Folder) || RemoveStoreFiles(folder.Folder);
}

TJson TStore::Capabilities(TCall& call) {
    ReachableFolder(call.Request.Scope);
    return TJson{{"version", 1},          {"secureStorage", true}, {"persistentShell", true},
                 {"platform", "windows"}, {"automaticScopes", 1},  {"sessionRenewal", 1},
                 {"richDrafts", 1},       {"nativeShell", true},   {"desktopImages", 1}};
}

// Shared end of Unlock and Enroll. The handle is opened for this scope and token, and of the
// stored identity only the two ids go back to the caller.
TJson TStore::HandleResult(TCall& call, TAccount& account) {
    const std::string handle = FSessions.OpenHandle(call.Request.Scope, call.Request.Token);
    FDocuments.Watch(call.Request.Token);
    TJson identity = Identity(account);
    return TJson{{"handle", handle},
                 {"identity", TJson{{"tenant_id", TextOf(identity, "tenant_id")},
                                    {"user_id", TextOf(identity, "user_id")}}}};
}

// Opens an existing copy without changing its data. Null means there is no usable copy to open,
// while a disabled scope and a locked copy are reported as such.
TJson TStore::Unlock(TCall& call) {
    const TArgs& a = call.Args;
    std::optional<std::string> userId;
    if (a.Has("user_id")) {
        const TJson& raw = a.Raw()["user_id"];
        // A numeric id is turned into text because the stored one is text: 42 is compared as "42".
        if (raw.is_number_integer()) userId = std::to_string(raw.get<std::int64_t>());
        else userId = a.Str("user_id");
    }
    a.Bool("interactive", false);
    const std::string& scope = call.Request.Scope;
    const TDataFolder folder = ReachableFolder(scope);
    // Tested before the profile, so a disabled scope is reported as disabled whether or not a copy
    // exists.
    if (FileExists(FFolders.DisabledMarker(scope))) return TJson{{"disabled", true}};
    if (!ProfileExists(folder)) return nullptr;
    TAccount& account = Account(scope, call.Request.Origin);
    // An enrolment cut off after the key was written left no identity: there is no
    // usable copy yet, and the next enrolment completes it.
    if (TextOf(Identity(account), "user_id").empty()) return nullptr;
    const std::string lockedMarker = folder.Folder + "/" + kLockedMarker;
    if (FileExists(lockedMarker)) {
        // Locked because another identity was seen: only the profile's own user opens it.
        if (!userId || *userId != TextOf(Identity(account), "user_id")) throw TStoreError(codes::kLocked);
        // The right user lifts the lock lastingly: with the marker gone, a later Unlock no longer
        // asks for a user_id.
        RemoveFile(lockedMarker);
    }
    return HandleResult(call, account);
}

// Creates the copy, completes an unfinished one, or refreshes the settings and accounts of an
// existing one with the same identity. The arguments are checked before the folder is touched, so
// a bad call leaves nothing behind.
TJson TStore::Enroll(TCall& call) {
    const TArgs& a = call.Args;
    const TJson& identity = a.Obj("identity");
    if (!ValidIdentity(identity)) TArgs::Bad();
    const TJson& settings = a.Obj("settings");
    const TJson& accounts = a.Arr("accounts");
    CheckAccountList(accounts);
    const bool automatic = a.Bool("automatic", false);
    const std::string& scope = call.Request.Scope;
    const TDataFolder folder = ReachableFolder(scope);
    const std::string disabled = FFolders.DisabledMarker(scope);
    // Only an automatic enrolment stops at the marker; any other goes on and removes it at the
    // end.
    if (automatic && FileExists(disabled)) return TJson{{"disabled", true}};

    TAccount* account = OpenIfPresent(scope, call.Request.Origin);
    if (account) {
        TJson stored = Identity(*account);
        const bool unfinished = TextOf(stored, "user_id").empty();  // see Unlock
        // A finished copy belongs to one tenant and user, and a difference in either is refused
        // before anything is written, so one user's settings do not land in another's copy.
        if (!unfinished && (TextOf(stored, "tenant_id") != identity["tenant_id"].get<std::string>() ||
                            TextOf(stored, "user_id") != identity["user_id"].get<std::string>()))
            throw TStoreError(codes::kIdentityChanged);
    } else {
        // The order is fixed by need: the key is written into the folder, and TAccount is built
        // from the profile the key yields.
        if (!MakePrivateFolder(folder.Folder)) throw TStoreError(codes::kStorage);
        const TProfile profile = CreateProfileKey(FProtection, folder.Folder, scope);
        auto created = std::make_unique<TAccount>(scope, folder.Folder, profile, FKeyring, &FProtection);
        // The raw pointer stays valid after the move, because moving a unique_ptr does not move
        // the account; FAccounts owns it from then on.
        account = created.get();
        FAccounts[scope] = std::move(created);
    }
    {
        // One transaction, so the identity is not stored without its settings and accounts. If the
        // process ends before the commit, the key exists without an identity, which Unlock answers
        // with null and the next Enroll completes.
        TDatabase& db = account->Common();
        TTransaction tx(db);
        account->SetMeta("identity", Dump(TJson{{"tenant_id", identity["tenant_id"]}, {"user_id", identity["user_id"]}}));
        account->SetMeta("origin", call.Request.Origin);
        account->SetMeta("settings", Dump(settings));
        account->SetMeta("accounts", Dump(accounts));
        // Kept from the first enrolment; a repeated one does not move the date.
        if (account->Meta("created").empty()) account->SetMeta("created", NowIso());
        tx.Commit();
    }
    // The markers fall only after the commit, so a failed enrolment leaves a disabled, revoked or
    // locked state as it was.
    if (!automatic) RemoveFile(disabled);
    RemoveFile(folder.Folder + "/" + kRevokedMarker);
    RemoveFile(folder.Folder + "/" + kLockedMarker);
    return HandleResult(call, *account);
}

// Closes the copy but deletes nothing and writes no marker, so a later Unlock can open it again.
TJson TStore::Lock(TCall& call) {
    FSessions.Invalidate(call.Request.Scope);
    FTransfers.EndScope(call.Request.Scope);
    CloseAccount(call.Request.Scope);
    call.Head = offline::kHeadLock;
    return nullptr;
}

TJson TStore::Clear(TCall& call) {
    // The handles end in any case (head "lock"); a file left behind is reported, never hidden.
    call.Head = offline::kHeadLock;
    if (!RemoveLocalCopy(call.Request.Scope, ReachableFolder(call.Request.Scope)))
        throw TStoreError(codes::kStorage);
    return nullptr;
}

TJson TStore::RevokeAll(TCall& call) {
    const TDataFolder folder = ReachableFolder(call.Request.Scope);
    call.Head = offline::kHeadLock;
    // Removal must come before the marker is written, because RemoveStoreFiles deletes the revoked
    // marker along with the store's other files.
    const bool removed = RemoveLocalCopy(call.Request.Scope, folder);
    // The marker keeps a withdrawn copy from being unlocked; without it the revocation failed.
    const bool marked = WriteFileDurably(folder.Folder + "/" + kRevokedMarker, NowIso());
    // Tested only after both steps have run, so a file that could not be removed does not keep the
    // marker from being written.
    if (!removed || !marked) throw TStoreError(codes::kStorage);
    return nullptr;
}

// ----- leases -----

TJson TStore::Acquire(TCall& call) {
    const std::optional<std::string> lease =
        FSessions.Acquire(call.Request.Scope, call.Request.Token, call.Handle);
    // A refused lease is an ordinary answer here, not an error as in Renew.
    if (!lease) return TJson{{"held", true}};
    return TJson{{"lease", *lease}, {"ttl", FOptions.LeaseMs}};
}

// A lease that cannot be renewed ends in kLocked, so the holder learns that it must not go on as
// if it still had it.
TJson TStore::Renew(TCall& call) {
    if (!FSessions.Renew(call.Request.Scope, call.Args.Str("lease"), call.Request.Token))
        throw TStoreError(codes::kLocked);
    return nullptr;
}

TJson TStore::Release(TCall& call) {
    FSessions.Release(call.Request.Scope, call.Args.Str("lease"), call.Request.Token);
    return nullptr;
}

// ----- observation and proof -----

std::string TStore::Observe(const offline::TStoreRequest& r) {
    const TJson ok{{"v", 1}, {"ok", true}};
    try {
        // The size limit is applied before parsing, so an oversized report costs no JSON work. A
        // dropped report gets the same reply as a recorded one.
        if (!IsValidScope(r.Scope) || r.Payload.size() > 4096) return "|" + Dump(ok);
        const TJson payload = ParseOutside(r.Payload);
        if (!payload.is_object()) return "|" + Dump(ok);
        const TDataFolder folder = Folder(r.Scope);
        // Checked before Account is called, so a report for a scope without a copy is dropped
        // here.
        if (!folder.Reachable || !ProfileExists(folder)) return "|" + Dump(ok);
        TAccount& account = Account(r.Scope, r.Origin);
        // The report carries step and outcome words only: any other text counts as "unknown".
        const auto word = [&payload](const char* name) {
            const std::string text = TextOf(payload, name);
            return IsCodeWord(text) ? text : std::string("unknown");
        };
        const std::string step = word("step");
        const std::string code = word("code");
        // Out-of-range values are bent, not refused: -5 is stored as 0 and 1200 as 999.
        const std::int64_t http = std::clamp<std::int64_t>(IntOf(payload, "http"), 0, 999);
        const int box = BoxOf(account, TextOf(payload, "account"));
        if (r.Command == offline::kCmdMeasure) {
            TDatabase& db = account.Common();
            // Timing reports: one lost to a power cut is measured again.
            TTransaction tx(db, TDurability::dbRelaxed);
            auto insert = db.Prepare("INSERT INTO requests(utc, box, step, http, ms, code) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            insert.Bind(1, NowIso()).Bind(2, box).Bind(3, step).Bind(4, http)
                .Bind(5, std::clamp<std::int64_t>(IntOf(payload, "ms"), 0, 86400000)).Bind(6, code).Run();
            // Keeps the newest 200 ids: with a highest id of 450, rows up to 250 go and 251 to 450
            // stay. Up to id 200 nothing is deleted.
            db.Prepare("DELETE FROM requests WHERE id <= (SELECT MAX(id) FROM requests) - 200").Run();
            tx.Commit();
        } else {
            RecordEvent(account, box, step, http, code, TDurability::dbRelaxed);
        }
    } catch (...) {
        // Observation is best effort; the host ignores the reply.
    }
    return "|" + Dump(ok);
}

std::string TStore::Proof(const offline::TStoreRequest& r) {
    const TJson ok{{"v", 1}, {"ok", true}};
    try {
        if (!IsValidScope(r.Scope)) return "|" + Dump(ok);
        const TJson payload = ParseOutside(r.Payload);
        if (!payload.is_object()) return "|" + Dump(ok);
        const TDataFolder folder = Folder(r.Scope);
        if (!folder.Reachable || !ProfileExists(folder)) return "|" + Dump(ok);
        TAccount& account = Account(r.Scope, r.Origin);
        const TJson identity = Identity(account);
        // Both ids must be present. A payload lacking either says nothing about the user, so it
        // neither locks nor removes the copy.
        const bool hasIdentity = payload.contains("user_id") && payload.contains("tenant_id");
        const bool sameUser = hasIdentity && TextOf(payload, "user_id") == TextOf(identity, "user_id") &&
                              TextOf(payload, "tenant_id") == TextOf(identity, "tenant_id");
        if (hasIdentity && !sameUser) {
            // Another user's session answered: the copy stays closed until its own user unlocks it.
            FSessions.Invalidate(r.Scope);
            // Everything open is ended before the marker is written. The marker carries the lock
            // past a restart, until Unlock with the stored user_id or a successful Enroll removes
            // it.
            FTransfers.EndScope(r.Scope);
            CloseAccount(r.Scope);
            WriteFileDurably(folder.Folder + "/" + kLockedMarker, NowIso());
            return std::string(offline::kHeadLock) + "|" + Dump(ok);
        }
        // A missing ok counts as true, so removal takes an explicit ok of false, the revocation
        // code and the ids of the copy's own user. The same code with another user's ids has
        // already ended in the lock above.
        if (sameUser && !BoolOf(payload, "ok", true) && TextOf(payload, "code") == "mail_revoked") {
            RemoveLocalCopy(r.Scope, folder);
            // Written after the removal for the same reason as in RevokeAll: the clean-up would
            // take the marker with it.
            WriteFileDurably(folder.Folder + "/" + kRevokedMarker, NowIso());
            return std::string(offline::kHeadLock) + "|" + Dump(ok);
        }
    } catch (...) {
    }
    return "|" + Dump(ok);
}

}  // namespace lorivan::store
