/*
 * Answers each request frame with one text, a head and a JSON body joined by a bar. Handle splits
 * the frame and Dispatch chooses by command; an RPC goes to Rpc, which checks the envelope, finds
 * the method in the table the constructor filled and has CheckMode verify the handle and lease
 * before the method runs. Failures are thrown as TStoreError and become reply codes in Rpc, or in
 * Handle for the other commands. Methods reach stored data through Account, which opens a local
 * copy on first use and keeps it in FAccounts for later calls.
 */
#include "store/Store.h"

#include <chrono>
#include <ctime>

#include "store/Errors.h"

namespace lorivan::store {

namespace {

// 48 MiB. A body call may bring text and html of 16 MiB each (kMaxBodyText in Sync.cpp), so 32 MiB
// before JSON escaping still fits.
constexpr std::size_t kMaxRpcPayload = 48 * 1024 * 1024;
// 64 MiB, measured over the whole reply: head, bar and serialised body.
constexpr std::size_t kMaxReplyText = 67108864;

// The id is null when a request fails before its id could be read.
TJson Failure(const TJson& id, const std::string& code) {
    return TJson{{"v", 1}, {"id", id}, {"ok", false}, {"code", code}};
}

// The size is known only after serialising. A reply that is too long is replaced by a short
// failure that keeps the request's id but has an empty head.
std::string Join(const std::string& head, const TJson& body) {
    std::string text = head + "|" + Dump(body);
    if (text.size() > kMaxReplyText) return "|" + Dump(Failure(body.value("id", TJson()), codes::kTooLarge));
    return text;
}

}  // namespace

std::string NowIso() {
    // Seconds and milliseconds both come from this one reading; two readings could fall on either
    // side of a second's end and disagree.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part within the second: 1767323045678 % 1000 gives 678.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0. The fixed widths make text order the same as
    // time order.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return text;
}

// Wall clock time, so it can step when the system clock is set. Sync.cpp trims and counts its
// stored rows by it.
std::int64_t NowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// FFolders, FSessions and FTransfers read FOptions, because the parameter has been moved from by
// then. This relies on FOptions being declared before them in Store.h.
TStore::TStore(platform::IDataProtection& protection, TStoreOptions options)
    : FProtection(protection),
      FOptions(std::move(options)),
      FFolders(FOptions.OfflineRoot),
      FSessions(FOptions.LeaseMs),
      FTransfers(std::chrono::milliseconds(FOptions.TransferIdleMs)) {
    // Done before an account can be opened; each TAccount is later built with the same keyring.
    RegisterCipherVfs(FKeyring);
    // The table keeps only the member pointer and gets the store as an argument at call time.
    // Adding a name twice would silently replace the first entry.
    const auto addFor = [this](const char* name, TCallMode mode, TCallAccess access, TJson (TStore::*fn)(TCall&)) {
        FMethods[name] = {mode, access, [fn](TStore& store, TCall& call) { return (store.*fn)(call); }};
    };
    const auto add = [&addFor](const char* name, TCallMode mode, TJson (TStore::*fn)(TCall&)) {
        addFor(name, mode, TCallAccess::caAnyPage, fn);
    };
    // Rpc refuses these methods with kUnsupported unless the document's kind is shell or detail.
    const auto local = [&addFor](const char* name, TCallMode mode, TJson (TStore::*fn)(TCall&)) {
        addFor(name, mode, TCallAccess::caLocalPages, fn);
    };
    using M = TCallMode;
    // These three are the only methods that run without a profile handle; CheckMode returns at
    // once for them.
    add("capabilities", M::cmDirect, &TStore::Capabilities);
    add("unlock", M::cmDirect, &TStore::Unlock);
    add("enroll", M::cmDirect, &TStore::Enroll);
    add("lock", M::cmProfile, &TStore::Lock);
    add("clear", M::cmProfile, &TStore::Clear);
    add("revokeAll", M::cmProfile, &TStore::RevokeAll);
    // The handle alone is enough here, while renew and release must name a lease that is already
    // held.
    add("acquire", M::cmProfile, &TStore::Acquire);
    add("renew", M::cmLease, &TStore::Renew);
    add("release", M::cmLease, &TStore::Release);
    add("stats", M::cmProfile, &TStore::Stats);
    add("settings", M::cmProfile, &TStore::Settings);
    add("configure", M::cmProfile, &TStore::Configure);
    add("reconcile", M::cmLease, &TStore::Reconcile);
    add("position", M::cmProfile, &TStore::Position);
    add("page", M::cmLease, &TStore::Page);
    add("downloads", M::cmProfile, &TStore::Downloads);
    add("body", M::cmLease, &TStore::Body);
    add("missing", M::cmLease, &TStore::Missing);
    add("drafts", M::cmLease, &TStore::Drafts);
    add("draft", M::cmLease, &TStore::Draft);
    add("finishDrafts", M::cmLease, &TStore::FinishDrafts);
    add("claim", M::cmLease, &TStore::Claim);
    add("resolve", M::cmLease, &TStore::Resolve);
    add("complete", M::cmLease, &TStore::Complete);
    add("revoke", M::cmLease, &TStore::Revoke);
    add("diagnostic", M::cmProfile, &TStore::Diagnostic);
    // A lease is optional for the three upload steps, but one that is given must be held: a stale
    // lease fails and does not fall back to the handle.
    add("beginBlob", M::cmProfileOrLease, &TStore::BeginBlob);
    add("appendBlob", M::cmProfileOrLease, &TStore::AppendBlob);
    add("finishBlob", M::cmProfileOrLease, &TStore::FinishBlob);
    add("readBlob", M::cmProfile, &TStore::ReadBlob);
    // The local mail interface.
    local("want", M::cmProfile, &TStore::Want);
    local("flag", M::cmProfile, &TStore::Flag);
    local("save", M::cmProfile, &TStore::Save);
    local("deskTree", M::cmProfile, &TStore::DeskTree);
    local("deskPage", M::cmProfile, &TStore::DeskPage);
    local("detail", M::cmProfile, &TStore::Detail);
    local("view", M::cmProfile, &TStore::View);
    local("deskPrefs", M::cmProfile, &TStore::DeskPrefs);
    local("list", M::cmProfile, &TStore::List);
    local("deskImages", M::cmProfile, &TStore::DeskImages);
    local("deskImage", M::cmProfile, &TStore::DeskImage);
    local("resolveFlag", M::cmProfile, &TStore::ResolveFlag);
    local("cancel", M::cmProfile, &TStore::Cancel);
    local("work", M::cmProfile, &TStore::Work);
    local("workList", M::cmProfile, &TStore::WorkList);
    local("discardWork", M::cmProfile, &TStore::DiscardWork);
    local("forwardPart", M::cmProfile, &TStore::ForwardPart);
    local("readPart", M::cmProfile, &TStore::ReadPart);
    local("popup", M::cmProfile, &TStore::Popup);
    local("openNative", M::cmProfile, &TStore::OpenNative);
    local("saveFiles", M::cmProfile, &TStore::SaveFiles);
    local("dragFiles", M::cmProfile, &TStore::DragFiles);
    local("openFile", M::cmProfile, &TStore::OpenFile);
}

// Closes the open accounts in the destructor body, while all other members still exist.
TStore::~TStore() { FAccounts.clear(); }

// Static, so a reply can be made without a store. The id is null because no envelope was read.
std::string TStore::FramingError(const char* code) { return "|" + Dump(Failure(TJson(), code)); }

// Rpc answers its own failures with the request's id. What is caught here comes from splitting the
// frame, from Dispatch or from the other commands, and is answered without an id.
std::string TStore::Handle(std::string_view frame) {
    try {
        const std::optional<offline::TStoreRequest> request = offline::SplitRequest(frame);
        if (!request) return FramingError(codes::kInvalidRequest);
        return Dispatch(*request);
    } catch (const TStoreError& e) {
        // The same "disk" head that Rpc sends when the data folder is missing.
        return (e.Code() == codes::kLocation ? "disk" : "") + FramingError(e.Code().c_str());
    } catch (...) {
        return FramingError(codes::kStorage);
    }
}

std::string TStore::Dispatch(const offline::TStoreRequest& r) {
    // A document the host dropped holds nothing any more, even without "CLOSE".
    for (const std::string& token : FDocuments.Gone()) {
        // Done before the command is looked at, so this very request already finds the leases and
        // transfers of dropped documents released.
        FSessions.CloseDocument(token);
        FTransfers.EndDocument(token);
    }
    const std::string& command = r.Command;
    if (command == offline::kCmdRpc) return Rpc(r);
    if (command == offline::kCmdMeasure || command == offline::kCmdTrace) return Observe(r);
    if (command == offline::kCmdProof) return Proof(r);
    if (command == offline::kCmdClose) {
        FDocuments.Forget(r.Token);
        FSessions.CloseDocument(r.Token);
        FTransfers.EndDocument(r.Token);
        return Join("", TJson{{"v", 1}, {"ok", true}});
    }
    if (command == offline::kCmdLock) {
        if (!IsValidScope(r.Scope)) return Join("", TJson{{"v", 1}, {"ok", false}, {"code", codes::kInvalidScope}});
        // With the handles invalid, a later profile call stops in CheckMode with "locked" and does
        // not reopen the account that is closed here.
        FSessions.Invalidate(r.Scope);
        FTransfers.EndScope(r.Scope);
        CloseAccount(r.Scope);
        return Join("", TJson{{"v", 1}, {"ok", true}});
    }
    // Tests for the prefix. The rest must equal one of kMaintWords, so Maintenance gets known
    // words only; anything else falls through to the invalid request below.
    if (command.rfind(offline::kCmdMaintPrefix, 0) == 0) {
        const std::string word = command.substr(offline::kCmdMaintPrefix.size());
        for (std::string_view known : offline::kMaintWords)
            if (word == known) return Maintenance(r, word);
    }
    return Join("", TJson{{"v", 1}, {"id", nullptr}, {"ok", false}, {"code", codes::kInvalidRequest}});
}

// The id is read as early as possible so that the later failures can carry it.
std::string TStore::Rpc(const offline::TStoreRequest& r) {
    TJson id;
    // A method that ended the handles before it failed still tells the host so (head "lock").
    std::string failedHead;
    try {
        // Checked before parsing, so an oversized payload costs no parse; its failure carries a
        // null id.
        if (r.Payload.size() > kMaxRpcPayload) throw TStoreError(codes::kTooLarge);
        TJson envelope = ParseOutside(r.Payload);
        if (envelope.is_discarded() || !envelope.is_object()) throw TStoreError(codes::kInvalidRequest);
        // A number is taken here only to be echoed: a request with id 7 fails the string check
        // below, and its failure still says id 7.
        if (envelope.contains("id") && (envelope["id"].is_string() || envelope["id"].is_number())) id = envelope["id"];
        if (envelope.value("v", TJson()) != TJson(1) || !id.is_string() || !envelope.contains("method") ||
            !envelope["method"].is_string())
            throw TStoreError(codes::kInvalidRequest);
        if (!IsValidScope(r.Scope)) throw TStoreError(codes::kInvalidScope);
        if (!IsValidOrigin(r.Origin)) throw TStoreError(codes::kInvalidOrigin);
        if (r.Token.empty() || r.Token.size() > 64) throw TStoreError(codes::kInvalidRequest);
        const std::string method = envelope["method"].get<std::string>();
        auto entry = FMethods.find(method);
        if (entry == FMethods.end()) throw TStoreError(codes::kInvalidMethod);
        if (entry->second.Access == TCallAccess::caLocalPages && r.Kind != "shell" && r.Kind != "detail")
            throw TStoreError(codes::kUnsupported);
        // Absent and null args both become an empty object; an array or a plain value is refused.
        TJson args = envelope.contains("args") ? std::move(envelope["args"]) : TJson::object();
        if (args.is_null()) args = TJson::object();
        if (!args.is_object()) throw TStoreError(codes::kInvalidArgument);
        // Handle is filled by CheckMode, Head by the method if it wants one.
        TCall call{r, TArgs(args), {}, {}};
        CheckMode(call, entry->second.Mode);
        TJson result;
        try {
            result = entry->second.Run(*this, call);
        } catch (...) {
            // Only the lock head survives a failure. Other heads a method had set describe a
            // success and are dropped with it.
            if (call.Head == offline::kHeadLock) failedHead = call.Head;
            throw;
        }
        return Join(call.Head, TJson{{"v", 1}, {"id", id}, {"ok", true}, {"result", result}});
    } catch (const TStoreError& e) {
        return Join(e.Code() == codes::kLocation ? "disk" : failedHead, Failure(id, e.Code()));
    } catch (const std::exception&) {
        // Anything unexpected, such as a JSON type error, is reported as a storage failure without
        // its text.
        return Join(failedHead, Failure(id, codes::kStorage));
    }
}

// Fills call.Handle as it checks. A missing, malformed or foreign handle or lease gives the same
// "locked" code.
void TStore::CheckMode(TCall& call, TCallMode mode) {
    if (mode == TCallMode::cmDirect) return;
    const TArgs& a = call.Args;
    if (!a.Has("profile") || !a.Raw()["profile"].is_string()) throw TStoreError(codes::kLocked);
    call.Handle = a.Raw()["profile"].get<std::string>();
    // The handle is checked together with the request's scope and document token, not by itself.
    if (!FSessions.Valid(call.Handle, call.Request.Scope, call.Request.Token)) throw TStoreError(codes::kLocked);
    // A valid handle of a folder that went away: the disk is missing.
    ReachableFolder(call.Request.Scope);
    const bool leaseGiven = a.Has("lease");
    if (mode == TCallMode::cmLease || (mode == TCallMode::cmProfileOrLease && leaseGiven)) {
        if (!leaseGiven || !a.Raw()["lease"].is_string() ||
            !FSessions.Holds(call.Request.Scope, a.Raw()["lease"].get<std::string>(), call.Request.Token))
            throw TStoreError(codes::kLocked);
    }
}

// ----- accounts -----

TDataFolder TStore::Folder(const std::string& scope) const { return FFolders.Resolve(scope); }

// A folder that does not exist passes when the scope is in neither FAccounts nor FVanished; the
// caller then simply finds no profile in it.
TDataFolder TStore::ReachableFolder(const std::string& scope) const {
    TDataFolder folder = Folder(scope);
    if (folder.Folder.empty() || !folder.Reachable) throw TStoreError(codes::kLocation);
    // A folder that went while its copy was open (deleted, or its disk gone) is missing like
    // a moved one, not an account without data; a removed copy was closed first.
    if ((FAccounts.count(scope) || FVanished.count(scope)) && !DirectoryExists(folder.Folder))
        throw TStoreError(codes::kLocation);
    return folder;
}

// The key file alone decides whether a scope counts as having a local copy.
bool TStore::ProfileExists(const TDataFolder& folder) const {
    return !folder.Folder.empty() && FileExists(folder.Folder + "/" + kProfileKeyFile);
}

// Returns nullptr when the scope has no local copy, and throws when the folder is missing, the key
// does not open or the origin differs.
TAccount* TStore::OpenIfPresent(const std::string& scope, const std::string& origin) {
    auto it = FAccounts.find(scope);
    if (it != FAccounts.end()) {
        // The cached account is used only while its own folder and the key file in the currently
        // resolved folder both exist.
        if (DirectoryExists(it->second->Folder()) && ProfileExists(Folder(scope))) return it->second.get();
        // Marked before the close below removes the FAccounts entry, so ReachableFolder still
        // reports a missing location. The mark counts only while the directory is absent, so a
        // disk that returns is used again.
        if (!DirectoryExists(it->second->Folder())) FVanished.insert(scope);
        CloseAccount(scope);
    }
    const TDataFolder folder = ReachableFolder(scope);
    if (!ProfileExists(folder)) return nullptr;
    const std::optional<TProfile> key = LoadProfileKey(FProtection, folder.Folder, scope);
    if (!key) throw TStoreError(codes::kLocked);
    // What a killed store left behind goes, and the folders are the user's alone.
    RemoveUnfinishedFiles(folder.Folder, FTransfers);
    MakePrivateFolder(folder.Folder);
    if (DirectoryExists(folder.Folder + "/" + kBlobFolder)) MakePrivateFolder(folder.Folder + "/" + kBlobFolder);
    auto account = std::make_unique<TAccount>(scope, folder.Folder, *key, FKeyring, &FProtection);
    const std::string storedOrigin = account->Meta("origin");
    // An origin is compared only when both sides have one. The throw comes before the account
    // enters FAccounts, so a refused copy does not stay open.
    if (!storedOrigin.empty() && !origin.empty() && storedOrigin != origin) throw TStoreError(codes::kInvalidOrigin);
    // Taken before the move; the pointer is good until CloseAccount erases the entry.
    TAccount* raw = account.get();
    FAccounts[scope] = std::move(account);
    return raw;
}

// For methods that cannot work without a local copy: none present is answered as "locked".
TAccount& TStore::Account(const std::string& scope, const std::string& origin) {
    TAccount* account = OpenIfPresent(scope, origin);
    if (!account) throw TStoreError(codes::kLocked);
    return *account;
}

// Destroys the account, so references and pointers obtained from Account or OpenIfPresent must not
// be used afterwards.
void TStore::CloseAccount(const std::string& scope) { FAccounts.erase(scope); }

TJson TStore::Identity(TAccount& account) {
    TJson identity = TJson::parse(account.Meta("identity", "{}"), nullptr, false);
    return identity.is_object() ? identity : TJson::object();
}

// 0 stands for no mailbox, for an empty id as well as an unknown one, so an event can still be
// recorded.
int TStore::BoxOf(TAccount& account, const std::string& accountId) {
    if (accountId.empty()) return 0;
    return account.BoxNumber(accountId).value_or(0);
}

// Folds repeats into one row. Only the newest row is compared: A, A, B gives two rows, while A, B,
// A gives three.
void TStore::RecordEvent(TAccount& account, int box, const std::string& step, std::int64_t http,
                         const std::string& code, TDurability durability) {
    TDatabase& db = account.Common();
    TTransaction tx(db, durability);
    auto last = db.Prepare("SELECT id, box, step, http, code FROM events ORDER BY id DESC LIMIT 1");
    if (last.Step() && last.Int(1) == box && last.Text(2) == step && last.Int(3) == http && last.Text(4) == code) {
        auto bump = db.Prepare("UPDATE events SET count = count + 1, utc = ?2 WHERE id = ?1");
        // The row takes the time of the latest repeat; the first time is not kept.
        bump.Bind(1, last.Int(0)).Bind(2, NowIso()).Run();
    } else {
        auto insert = db.Prepare("INSERT INTO events(utc, box, step, http, code) VALUES (?1, ?2, ?3, ?4, ?5)");
        insert.Bind(1, NowIso()).Bind(2, box).Bind(3, step).Bind(4, http).Bind(5, code).Run();
        // Keeps the newest 500 ids: with a highest id of 620, rows up to 120 go. A repeat adds no
        // row and needs no trim.
        db.Prepare("DELETE FROM events WHERE id <= (SELECT MAX(id) FROM events) - 500").Run();
    }
    tx.Commit();
}

}  // namespace lorivan::store
