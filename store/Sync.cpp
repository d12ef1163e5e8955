// The sync engine's methods: settings, scopes, message pages and download jobs.
#include <set>

#include "store/StoredMessage.h"
#include "store/Errors.h"
#include "store/FileSystem.h"
#include "store/ListColumns.h"
#include "store/RemoteImages.h"
#include "store/Store.h"
#include "store/WorkQueue.h"

namespace lorivan::store {

namespace {

// Applies to text and html separately, so one body may bring up to 32 MiB.
constexpr std::size_t kMaxBodyText = 16 * 1024 * 1024;
constexpr const char* kUnknownAccount = "unknown_account";

// Fills the people column of the search index, so one search there covers name, sender, to and cc
// together.
std::string People(const TJson& m) {
    return TextOf(m, "name") + " " + TextOf(m, "sender") + " " + TextOf(m, "to") + " " + TextOf(m, "cc");
}

// Drops malformed entries without failing. Callers may therefore use "account" as a string and
// "folders" as an array unchecked, but the single folder entries are not checked here.
TJson ScopesOf(const TJson& settings) {
    TJson out = TJson::array();
    if (!settings.is_object() || !settings.contains("scopes") || !settings["scopes"].is_array()) return out;
    for (const TJson& s : settings["scopes"])
        if (s.is_object() && IsIdText(s.value("account", TJson())) && s.contains("folders") && s["folders"].is_array())
            out.push_back(s);
    return out;
}

// The job a page call names: `message_id`, `attachment_id` (absent for a body), `body_revision`.
struct TJobKey {
    std::string MessageId;
    // Empty for a body, matching attachment_id = '' in the jobs table.
    std::string AttachmentId;
    std::string BodyRevision;
};

// Replaces the message's row of the full-text index.
void Reindex(TDatabase& db, const std::string& id, const TJson& m, const std::string& body) {
    // The search row shares its rowid with the messages row, so the message must be stored first;
    // without it nothing is indexed.
    auto row = db.Prepare("SELECT rowid FROM messages WHERE id = ?1");
    row.Bind(1, id);
    if (!row.Step()) return;
    const std::int64_t rowid = row.Int(0);
    row.Reset();
    // The search row is rebuilt whole. A caller that passes an empty body takes the message's body
    // text out of the index.
    auto unindex = db.Prepare("DELETE FROM search WHERE rowid = ?1");
    unindex.Bind(1, rowid).Run();
    auto index = db.Prepare("INSERT INTO search(rowid, subject, people, body) VALUES (?1, ?2, ?3, ?4)");
    index.Bind(1, rowid).Bind(2, TextOf(m, "subject")).Bind(3, People(m)).Bind(4, body).Run();
}

// Raises the bad argument error for a malformed key. An empty body_revision is accepted, since it
// only has to be a string.
TJobKey JobOf(const TArgs& a) {
    const TJson& job = a.Obj("job");
    if (!IsIdText(job.value("message_id", TJson())) || !job.contains("body_revision") || !job["body_revision"].is_string())
        TArgs::Bad();
    TJobKey key{job["message_id"].get<std::string>(), TextOf(job, "attachment_id"),
                job["body_revision"].get<std::string>()};
    // TextOf does not enforce the length limit that IsIdText callers rely on, so both remaining
    // parts are measured here.
    if (key.AttachmentId.size() > kMaxIdLength || key.BodyRevision.size() > kMaxIdLength) TArgs::Bad();
    return key;
}

}  // namespace

// Parsed anew on each call, so a change is seen at once. Unreadable settings count as empty, which
// leaves the fields at their defaults.
TJson TStore::StoredSettings(TAccount& account) {
    TJson settings = TJson::parse(account.Meta("settings", "{}"), nullptr, false);
    return settings.is_object() ? settings : TJson::object();
}

bool TStore::FilesWanted(TAccount& account) { return BoolOf(StoredSettings(account), "files", false); }

// An existing mailbox is returned as it is. A new one is made only for an account in the stored
// scopes, so a late call for a revoked account raises "unknown_account" and does not bring its
// mailbox back.
TDatabase& TStore::Mailbox(TAccount& account, const std::string& accountId) {
    if (TDatabase* db = account.Box(accountId, false)) return *db;
    for (const TJson& scope : ScopesOf(StoredSettings(account)))
        if (scope["account"] == accountId) return *account.Box(accountId, true);
    throw TStoreError(kUnknownAccount);
}

// Stats counts the rows of the last ten minutes to estimate how long the queue will take. Body
// calls this inside its own transaction, so the row and the content are kept or lost together.
void TStore::RecordStored(TDatabase& db, const char* kind, std::int64_t bytes) {
    auto insert = db.Prepare("INSERT INTO stored(utc_ms, kind, bytes) VALUES (?1, ?2, ?3)");
    insert.Bind(1, NowUnixMs()).Bind(2, kind).Bind(3, bytes).Run();
    // Only the last hour counts for rates and estimates.
    auto trim = db.Prepare("DELETE FROM stored WHERE utc_ms < ?1");
    trim.Bind(1, NowUnixMs() - 3600000).Run();
}

namespace {

// Names that begin with a dot are left out of the total.
std::int64_t FolderBytes(const std::string& folder) {
    std::int64_t total = 0;
    for (const std::string& name : FolderNames(folder))
        if (name[0] != '.') total += FileBytes(folder + "/" + name);
    return total;
}

}  // namespace

std::int64_t TStore::CountBlobBytes(TAccount& account) {
    const std::int64_t total = FolderBytes(account.Folder() + "/" + kBlobFolder);
    // Replaces the running total, which RemoveBlobFile then adjusts by differences.
    account.SetBlobBytes(total);
    return total;
}

// The few database and key files are looked at each time; the blob folder, which grows
// with every attachment, only through its running total.
std::int64_t TStore::UsedBytes(TAccount& account) {
    // Empty until the folder has been counted once; only then is the walk needed.
    const std::optional<std::int64_t> blobs = account.BlobBytes();
    return FolderBytes(account.Folder()) + (blobs ? *blobs : CountBlobBytes(account));
}

void TStore::RemoveBlobFile(TAccount& account, const std::string& fileId) {
    const std::string path = account.Folder() + "/" + kBlobFolder + "/" + fileId + ".lvb";
    // The size must be read before the removal. The total goes down only when the file is really
    // gone, so one that could not be removed still counts against the quota.
    const std::int64_t bytes = FileBytes(path);
    if (FileExists(path) && RemoveFile(path)) account.AddBlobBytes(-bytes);
}

// Files still being written count with their announced size: several downloads run at once,
// and each must find room for all of them.
void TStore::CheckQuota(TAccount& account, std::int64_t adding) {
    // A limit of zero or less, or none stored, means no limit.
    const std::int64_t limit = IntOf(StoredSettings(account), "maxBytes");
    if (limit <= 0) return;
    const std::int64_t writing = static_cast<std::int64_t>(FTransfers.Reserved(account.Scope()));
    // Reaching the limit exactly is allowed: with a limit of 1000, 700 used and 200 reserved,
    // another 100 passes and 101 raises "quota".
    if (UsedBytes(account) + writing + adding > limit) throw TStoreError("quota");
}

// Unreadable account data is answered as an empty list. An absent selectionRevision is sent as
// null, whereas selection is left out altogether unless it is an object.
TJson TStore::Settings(TCall& call) {
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    const TJson settings = StoredSettings(account);
    TJson accounts = TJson::parse(account.Meta("accounts", "[]"), nullptr, false);
    TJson out{{"accounts", accounts.is_array() ? accounts : TJson::array()},
              {"scopes", ScopesOf(settings)},
              {"days", IntOf(settings, "days")},
              {"maxBytes", IntOf(settings, "maxBytes")},
              {"files", BoolOf(settings, "files")},
              {"selectionRevision", settings.value("selectionRevision", TJson())}};
    if (settings.contains("selection") && settings["selection"].is_object()) out["selection"] = settings["selection"];
    return out;
}

// All accounts and scopes are checked before anything is written, so one bad entry leaves the old
// configuration untouched. The settings object replaces the stored one as a whole. Messages
// outside the new scopes are not dropped here; Reconcile does that.
TJson TStore::Configure(TCall& call) {
    const TJson& settings = call.Args.Obj("settings");
    const TJson& accounts = call.Args.Arr("accounts");
    for (const TJson& a : accounts)
        if (!a.is_object() || !IsIdText(a.value("id", TJson()))) TArgs::Bad();
    for (const TJson& s : settings.value("scopes", TJson::array()))
        if (!s.is_object() || !IsIdText(s.value("account", TJson())) || !s.value("folders", TJson()).is_array()) TArgs::Bad();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    // Must be read before the new settings overwrite the old, since only the change from off to on
    // queues files.
    const bool filesBefore = FilesWanted(account);
    {
        TDatabase& db = account.Common();
        TTransaction tx(db);
        account.SetMeta("settings", Dump(settings));
        account.SetMeta("accounts", Dump(accounts));
        tx.Commit();
    }
    // Turning files off needs no counterpart: the file jobs stay, and Downloads and Stats pass
    // over queued ones unless they have priority.
    if (!filesBefore && BoolOf(settings, "files")) {
        // Files are downloaded from now on: every stored message gets its file jobs.
        for (const TBoxRecord& box : account.Boxes()) {
            TDatabase& db = account.BoxByNumber(box.Box);
            TTransaction tx(db);
            // The messages are read out completely first, so that the query is finished before the
            // inserts start.
            std::vector<TJson> messages;
            auto all = db.Prepare("SELECT data FROM messages");
            while (all.Step()) messages.push_back(TJson::parse(all.Text(0), nullptr, false));
            all.Reset();
            for (const TJson& m : messages)
                if (m.is_object() && m.contains("attachments") && m["attachments"].is_array())
                    for (const TJson& file : m["attachments"]) {
                        if (!file.is_object() || !IsIdText(file.value("id", TJson()))) continue;
                        // A message and attachment pair has at most one job. A pair that already
                        // has one, perhaps through Want, keeps its state and priority.
                        auto job = db.Prepare(
                            "INSERT OR IGNORE INTO jobs(message_id, body_revision, attachment_id, bytes) VALUES (?1, ?2, ?3, ?4)");
                        job.Bind(1, TextOf(m, "id")).Bind(2, TextOf(m, "body_revision")).Bind(3, file["id"].get<std::string>())
                            .Bind(4, IntOf(file, "bytes")).Run();
                    }
            tx.Commit();
        }
    }
    return nullptr;
}

// Puts one body or attachment at the front of the download queue, even while files are not
// downloaded in general.
TJson TStore::Want(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string messageId = a.Id("message_id");
    const std::string revision = a.Str("body_revision");
    const std::string attachment = a.OptStr("attachment_id").value_or("");
    const bool autoImage = a.Bool("autoImage", false);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    // Opened before the revision is checked, so the check and the queued job belong to one unit.
    TTransaction tx(db);
    const TJson stored = StoredMessageAt(db, messageId, revision);
    // An automatic ask (always-show switch, trusted sender) queues only an external image
    // the store itself allows, and leaves one found unavailable alone: it comes with every
    // showing of the message, unlike the user's own ask.
    if (autoImage && !AutoImageWanted(account, accountId, stored, attachment)) return nullptr;
    // A wanted item goes first; an unavailable one is tried again.
    auto job = db.Prepare(
        "INSERT INTO jobs(message_id, body_revision, attachment_id, priority) VALUES (?1, ?2, ?3, 1)"
        " ON CONFLICT(message_id, attachment_id) DO UPDATE SET priority = 1,"
        " state = CASE WHEN state = 2 AND NOT ?4 THEN 0 ELSE state END");
    // Job states are 0 queued, 1 finished and 2 unavailable. The user's own ask turns 2 back into
    // 0; an automatic one leaves 2 as it is, and a finished job stays finished in both cases. An
    // existing row keeps its body_revision.
    job.Bind(1, messageId).Bind(2, revision).Bind(3, attachment).Bind(4, autoImage).Run();
    tx.Commit();
    return nullptr;
}

// Adds up the counts of the mailboxes and also sends a short form of them in the reply head.
TJson TStore::Stats(TCall& call) {
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    std::int64_t pending = 0, queued = 0, failed = 0, recent = 0;
    bool listed = true;
    const bool files = FilesWanted(account);
    const TJson scopes = ScopesOf(StoredSettings(account));
    std::set<std::string> synced;  // accounts with folders to synchronise
    for (const TJson& s : scopes)
        if (!s["folders"].empty()) synced.insert(s["account"].get<std::string>());
    std::set<std::string> unseen = synced;  // synchronised accounts without a mailbox yet
    for (const TBoxRecord& box : account.Boxes()) {
        TDatabase& db = account.BoxByNumber(box.Box);
        // A select without a table of its own, so it gives exactly one row per mailbox. The
        // condition for queued jobs is the same as in Downloads: file jobs that would not be
        // handed out are not counted as waiting. Unavailable jobs count whatever the files setting
        // is.
        auto stmt = db.Prepare(
            "SELECT (SELECT COUNT(*) FROM ops WHERE state IN ('queued', 'claimed')),"
            " (SELECT COUNT(*) FROM jobs WHERE state = 0 AND (attachment_id = '' OR ?1 OR priority > 0)),"
            " (SELECT COUNT(*) FROM jobs WHERE state = 2),"
            " (SELECT COUNT(*) FROM stored WHERE utc_ms >= ?2),"
            " (SELECT cursor IS NOT NULL AND rebuilding = 0 FROM state WHERE k = 1)");
        stmt.Bind(1, files).Bind(2, NowUnixMs() - 600000);
        stmt.Step();
        pending += stmt.Int(0);
        queued += stmt.Int(1);
        failed += stmt.Int(2);
        recent += stmt.Int(3);
        // Only mailboxes that are synchronised must have a complete listing.
        if (synced.count(box.Account)) {
            // A mailbox is fully listed when it has a cursor and no full listing is under way. One
            // incomplete mailbox makes the whole result incomplete.
            listed = listed && stmt.Int(4) != 0;
            unseen.erase(box.Account);
        }
    }
    const std::string last = account.Meta("lastSyncAt");
    // Items per minute over the last ten minutes give the estimate.
    const std::int64_t estimate = queued > 0 && recent > 0 ? (queued * 10 + recent - 1) / recent : 0;
    const std::int64_t boxes = static_cast<std::int64_t>(synced.size());
    // Two unavailable jobs, one synchronised account, files on and an estimate of 7 minutes give
    // "SYNC_META/2/1/1/7". The second number counts accounts with folders in scope, not mailboxes
    // on disk.
    call.Head = "SYNC_META/" + std::to_string(failed) + "/" + std::to_string(boxes) + "/" + (files ? "1" : "0") +
                "/" + std::to_string(estimate);
    // A synchronised account without a mailbox has never been listed.
    listed = listed && unseen.empty();
    // A finished sync time alone is not enough for ready. With no synchronised accounts the
    // listing counts as complete, and only the time decides.
    return TJson{{"ready", !last.empty() && listed},
                 {"pendingCount", pending},
                 {"usedBytes", UsedBytes(account)},
                 {"lastSyncAt", last.empty() ? TJson() : TJson(last)},
                 {"missing", queued + failed},
                 {"failed", failed},
                 {"estimateMinutes", estimate}};
}

// Brings the local copy in line with the accounts and folders the server lists now. It trims the
// scopes, removes mailboxes of accounts that are gone, stores the result and then drops messages
// outside the remaining folders. The settings and account list are committed first; each mailbox
// follows in its own transaction.
TJson TStore::Reconcile(TCall& call) {
    const TArgs& a = call.Args;
    const TJson& accounts = a.Arr("accounts");
    std::map<std::string, std::set<std::string>> serverFolders;
    for (const TJson& acc : accounts) {
        if (!acc.is_object() || !IsIdText(acc.value("id", TJson())) || !acc.value("folders", TJson()).is_array()) TArgs::Bad();
        auto& folders = serverFolders[acc["id"].get<std::string>()];
        // A malformed account fails the call, but a malformed folder entry is only skipped and so
        // counts as not listed.
        for (const TJson& f : acc["folders"])
            if (f.is_object() && IsIdText(f.value("id", TJson()))) folders.insert(f["id"].get<std::string>());
    }
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TJson settings = StoredSettings(account);
    // Kept to tell at the end whether the settings changed, by new scopes or by trimming.
    const TJson before = settings;
    // Without scopes in the call the stored ones are trimmed again, and a selection or
    // selectionRevision sent alone is not read.
    if (a.Has("scopes")) {
        const TJson& scopes = a.Arr("scopes");
        for (const TJson& s : scopes)
            if (!s.is_object() || !IsIdText(s.value("account", TJson())) || !s.value("folders", TJson()).is_array()) TArgs::Bad();
        settings["scopes"] = scopes;
        if (a.Has("selection")) settings["selection"] = a.Obj("selection");
        if (a.Has("selectionRevision")) settings["selectionRevision"] = a.Raw()["selectionRevision"];
    }
    // Only folders the server still lists stay in a scope.
    TJson scopes = TJson::array();
    for (const TJson& s : ScopesOf(settings)) {
        auto server = serverFolders.find(s["account"].get<std::string>());
        // An account the server does not list loses its whole scope, not just its folders.
        if (server == serverFolders.end()) continue;
        TJson folders = TJson::array();
        for (const TJson& f : s["folders"])
            if (f.is_string() && server->second.count(f.get<std::string>())) folders.push_back(f);
        // Stored folders a and b against server folders b and c leave only b; c is not added. The
        // entry is rebuilt from these two keys, so others in it are not kept, and a scope may
        // remain with no folders.
        scopes.push_back(TJson{{"account", s["account"]}, {"folders", folders}});
    }
    settings["scopes"] = scopes;
    // The history limit travels with each scope to the server's sync request.
    TJson answer = scopes;
    // Added to the copy for the reply only; the settings took the scopes without days just before.
    for (TJson& s : answer) s["days"] = IntOf(settings, "days");
    TJson revoked = TJson::array();
    // Only accounts that have a mailbox here can be reported as revoked.
    for (const TBoxRecord& box : account.Boxes())
        if (!serverFolders.count(box.Account)) revoked.push_back(box.Account);
    const std::string oldAccounts = account.Meta("accounts", "[]");
    // The account lists are compared as text, so the same accounts in another order also count as
    // a change.
    const bool changed = !revoked.empty() || before != settings || Dump(accounts) != oldAccounts;
    {
        TDatabase& common = account.Common();
        TTransaction tx(common);
        account.SetMeta("settings", Dump(settings));
        account.SetMeta("accounts", Dump(accounts));
        for (const TJson& id : revoked) account.RemoveBox(id.get<std::string>());
        tx.Commit();
    }
    // Messages of folders that left a scope go; the cursor no longer fits the folder set.
    for (const TJson& s : scopes) {
        // A scope with no folders does not get a mailbox made just to be empty. If it already has
        // one, it goes on with an empty keep set, and all its messages are dropped.
        if (s["folders"].empty() && !account.BoxNumber(s["account"].get<std::string>())) continue;
        TDatabase& db = *account.Box(s["account"].get<std::string>(), true);
        std::set<std::string> keep;
        for (const TJson& f : s["folders"]) keep.insert(f.get<std::string>());
        TTransaction tx(db);
        auto stored = db.Prepare("SELECT DISTINCT folder_id FROM messages");
        // The folder ids are gathered first because the deletions below change the table this
        // query reads; the message ids are gathered for the same reason.
        std::vector<std::string> gone;
        while (stored.Step())
            if (!keep.count(stored.Text(0))) gone.push_back(stored.Text(0));
        for (const std::string& folder : gone) {
            auto ids = db.Prepare("SELECT id FROM messages WHERE folder_id = ?1");
            ids.Bind(1, folder);
            std::vector<std::string> list;
            while (ids.Step()) list.push_back(ids.Text(0));
            for (const std::string& id : list) DropMessage(db, id);
        }
        tx.Commit();
        // Comes after the commit because it opens a transaction of its own on the same database.
        DropUnusedBlobs(account, db);
    }
    // Whatever other windows show of a removed account is gone as a whole.
    if (!revoked.empty()) call.Head = offline::kHeadRefresh;
    return TJson{{"scopes", answer}, {"revoked", revoked}, {"changed", changed}};
}

// Tells the engine which cursor to continue from.
TJson TStore::Position(TCall& call) {
    const std::string id = call.Args.Id("account");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase* db = account.Box(id, false);
    // An account without a mailbox is answered like one that was never listed. Mailbox would raise
    // an error or make the database, and a mere question should do neither.
    if (!db) return TJson{{"cursor", nullptr}, {"rebuilding", false}};
    auto stmt = db->Prepare("SELECT cursor, rebuilding FROM state WHERE k = 1");
    stmt.Step();
    return TJson{{"cursor", stmt.IsNull(0) ? TJson() : TJson(stmt.Text(0))}, {"rebuilding", stmt.Int(1) != 0}};
}

// Runs inside the caller's transaction. The search row has to go first, because its rowid is
// looked up through the messages row. Blob files stay on disk until DropUnusedBlobs finds them
// without a reference.
void TStore::DropMessage(TDatabase& db, const std::string& id) {
    auto unindex = db.Prepare("DELETE FROM search WHERE rowid = (SELECT rowid FROM messages WHERE id = ?1)");
    unindex.Bind(1, id).Run();
    for (const char* sql : {"DELETE FROM messages WHERE id = ?1", "DELETE FROM bodies WHERE id = ?1",
                            "DELETE FROM jobs WHERE message_id = ?1",
                            "DELETE FROM blob_refs WHERE message_id = ?1"}) {
        auto stmt = db.Prepare(sql);
        stmt.Bind(1, id).Run();
    }
}

// A blob that several messages share stays as long as one of them refers to it.
void TStore::DropUnusedBlobs(TAccount& account, TDatabase& db) {
    std::vector<std::string> files;
    {
        TTransaction tx(db);
        auto stmt = db.Prepare("SELECT file FROM blobs WHERE sha256 NOT IN (SELECT sha256 FROM blob_refs)");
        while (stmt.Step()) files.push_back(stmt.Text(0));
        db.Prepare("DELETE FROM blobs WHERE sha256 NOT IN (SELECT sha256 FROM blob_refs)").Run();
        tx.Commit();
    }
    // Files are removed only after the rows are committed. If the process ends in between, a file
    // without a row is left over, but no row that points to a missing file.
    for (const std::string& file : files) RemoveBlobFile(account, file);
}

void TStore::QueueJobs(TDatabase& db, const TJson& message, bool files) {
    const std::string id = message["id"].get<std::string>();
    const std::string revision = TextOf(message, "body_revision");
    // A plain insert, which fails if the message still has a body job. Page deletes the message's
    // old jobs before it calls this.
    auto body = db.Prepare(
        "INSERT INTO jobs(message_id, body_revision, attachment_id, bytes) VALUES (?1, ?2, '', ?3)");
    body.Bind(1, id).Bind(2, revision).Bind(3, IntOf(message, "bytes")).Run();
    // With files off only the body is queued; Want can still add a single attachment later.
    if (!files || !message.contains("attachments") || !message["attachments"].is_array()) return;
    for (const TJson& file : message["attachments"]) {
        if (!file.is_object() || !IsIdText(file.value("id", TJson()))) continue;
        // Ignoring duplicates covers an attachment id that the message lists twice.
        auto stmt = db.Prepare(
            "INSERT OR IGNORE INTO jobs(message_id, body_revision, attachment_id, bytes) VALUES (?1, ?2, ?3, ?4)");
        stmt.Bind(1, id).Bind(2, revision).Bind(3, file["id"].get<std::string>()).Bind(4, IntOf(file, "bytes")).Run();
    }
}

// Stores one page of the server's listing together with the cursor that follows it. The cursor the
// caller continues from must match the stored one, so pages are applied in order and a repeated
// page does no harm.
TJson TStore::Page(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const TJson& batch = a.Obj("batch");
    const bool reset = a.Bool("reset", false);
    std::optional<std::string> previous = a.OptStr("previous", 4096);
    // A batch of one account must not end up in the mailbox of another.
    if (TextOf(batch, "account_id") != accountId) TArgs::Bad();
    if (!batch.contains("next_cursor") || !batch["next_cursor"].is_string() ||
        batch["next_cursor"].get<std::string>().size() > 4096)
        TArgs::Bad();
    // Static, because listOf returns a reference that is used long after the lambda has returned.
    static const TJson kNone = TJson::array();
    // Absent and null lists count as empty; any other type that is not an array is refused.
    const auto listOf = [&batch](const char* name) -> const TJson& {
        auto it = batch.find(name);
        if (it == batch.end() || it->is_null()) return kNone;
        if (!it->is_array()) TArgs::Bad();
        return *it;
    };
    const TJson& upserts = listOf("upserts");
    const TJson& removed = listOf("removed");
    // Checked before the mailbox is touched. A bad entry among the removed ids is not an error; it
    // is skipped below.
    for (const TJson& m : upserts)
        if (!m.is_object() || !IsIdText(m.value("id", TJson()))) TArgs::Bad();
    const std::string next = batch["next_cursor"].get<std::string>();
    const bool initial = BoolOf(batch, "initial");
    const bool hasMore = BoolOf(batch, "has_more");

    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    const bool files = FilesWanted(account);
    // A page lost to a power cut takes its cursor with it: the engine asks for it again.
    TTransaction tx(db, TDurability::dbRelaxed);
    auto state = db.Prepare("SELECT cursor, rebuilding FROM state WHERE k = 1");
    state.Step();
    // No value means that no page has been stored yet, which is something else than an empty
    // cursor text.
    const std::optional<std::string> stored = state.IsNull(0) ? std::nullopt : std::optional(state.Text(0));
    bool rebuilding = state.Int(1) != 0;
    state.Reset();
    // A reset starts a full listing whatever the stored cursor is, and the mailbox counts as
    // rebuilding until the last page has arrived.
    if (reset) {
        previous.reset();
        rebuilding = true;
    } else if (previous != stored) {
        // The same page delivered again changes nothing; any other mismatch is a cursor
        // that does not continue from where the copy stands.
        if (stored && *stored == next) return nullptr;
        // With c5 stored, a page from c5 to c6 is applied, a page from c4 to c5 was answered above
        // as already stored, and a page from c3 to c4 ends here.
        throw TStoreError(codes::kConflict);
    }
    // True after a reset, or for the very first page, when neither side has a cursor. The marks
    // are kept in the table because a full listing can span several calls.
    if (!previous) {
        // A full listing starts: whatever it does not list again is gone when it ends.
        db.Prepare("UPDATE messages SET listed = 0").Run();
    }
    bool droppedContent = !previous;
    // The server's message replaces the stored one; a local flag change it has not applied
    // yet stays visible until the queue replays it.
    const std::set<std::string> locallyFlagged = MessagesWithOpenFlags(db);
    for (const TJson& m : upserts) {
        const std::string id = m["id"].get<std::string>();
        auto old = db.Prepare("SELECT body_revision FROM messages WHERE id = ?1");
        old.Bind(1, id);
        // Has to be read before StoreMessage replaces the row, or a change of revision could not
        // be seen.
        const std::optional<std::string> oldRevision = old.Step() ? std::optional(old.Text(0)) : std::nullopt;
        StoreMessage(db, id, m);
        if (locallyFlagged.count(id)) {
            ReapplyOpenFlags(db, id);
            MessageFlagsChanged(db, id);
        }
        // A message whose revision is unchanged, for example after a flag change, keeps its body,
        // jobs and blob references, so nothing is downloaded again.
        const bool newContent = !oldRevision || *oldRevision != TextOf(m, "body_revision");
        std::string bodyText;
        if (newContent) {
            droppedContent = droppedContent || oldRevision.has_value();
            // Everything that belongs to the old revision goes before QueueJobs adds the new jobs;
            // a body job left behind would make its insert fail.
            for (const char* sql : {"DELETE FROM bodies WHERE id = ?1", "DELETE FROM jobs WHERE message_id = ?1",
                                    "DELETE FROM blob_refs WHERE message_id = ?1"}) {
                auto stmt = db.Prepare(sql);
                stmt.Bind(1, id).Run();
            }
            QueueJobs(db, m, files);
        } else {
            // Reindex writes the whole search row, so the stored text has to be handed back to it.
            // For new content the text stays empty until Body delivers it.
            auto text = db.Prepare("SELECT text FROM bodies WHERE id = ?1");
            text.Bind(1, id);
            if (text.Step()) bodyText = text.Text(0);
        }
        Reindex(db, id, m, bodyText);
    }
    // After the upserts, so a message that appears in both lists ends up removed.
    for (const TJson& id : removed)
        if (IsIdText(id)) DropMessage(db, id.get<std::string>());
    // Only the last page of a full listing may judge what is missing. On an earlier page, messages
    // still to come would be taken for deleted ones.
    if (initial && !hasMore) {
        // The listing is complete: messages it did not list are no longer on the server.
        auto gone = db.Prepare("SELECT id FROM messages WHERE listed = 0");
        std::vector<std::string> ids;
        while (gone.Step()) ids.push_back(gone.Text(0));
        for (const std::string& id : ids) DropMessage(db, id);
        rebuilding = false;
    }
    // Saved in the same transaction as the messages, so the cursor never runs ahead of what is
    // stored.
    auto save = db.Prepare("UPDATE state SET cursor = ?1, rebuilding = ?2 WHERE k = 1");
    save.Bind(1, next).Bind(2, rebuilding).Run();
    tx.Commit();
    if (!removed.empty() || droppedContent) DropUnusedBlobs(account, db);
    return nullptr;
}

// Hands out queued jobs without marking them as taken. A job is offered again on the next call
// until Body, Missing or another step changes its state.
TJson TStore::Downloads(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::int64_t limit = a.OptInt("limit", 8, 1, 500);
    const bool priorityOnly = a.Bool("priorityOnly", false);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TJson jobs = TJson::array();
    TDatabase* db = account.Box(accountId, false);
    // No mailbox means an empty list, not an error.
    if (!db) return jobs;
    // Wanted items come first, then the order in which jobs were queued. File jobs are included
    // only when files are on or the job has priority, and priorityOnly narrows the list to wanted
    // ones.
    auto stmt = db->Prepare(
        "SELECT id, message_id, body_revision, attachment_id, bytes, priority FROM jobs"
        " WHERE state = 0 AND (attachment_id = '' OR ?1 OR priority > 0) AND (NOT ?2 OR priority > 0)"
        " ORDER BY priority DESC, id LIMIT ?3");
    stmt.Bind(1, FilesWanted(account)).Bind(2, priorityOnly).Bind(3, limit);
    while (stmt.Step()) {
        TJson job{{"job", stmt.Int(0)}, {"account_id", accountId}, {"message_id", stmt.Text(1)},
                  {"body_revision", stmt.Text(2)}, {"bytes", stmt.Int(4)}, {"priority", stmt.Int(5) > 0}};
        // An empty attachment_id marks the body job; its key is then left out of the answer, which
        // is also the form JobOf accepts.
        if (!stmt.Text(3).empty()) {
            job["attachment_id"] = stmt.Text(3);
            job["kind"] = "file";
        } else {
            job["kind"] = "body";
        }
        jobs.push_back(job);
    }
    return jobs;
}

// Stores a downloaded body, puts its text into the search index and finishes the job, all in one
// transaction, so a finished job always has its content.
TJson TStore::Body(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const TJobKey key = JobOf(a);
    // Attachment content does not come through this call.
    if (!key.AttachmentId.empty()) TArgs::Bad();
    const std::string text = a.Str("text", kMaxBodyText);
    const std::string html = a.Has("html") ? a.Str("html", kMaxBodyText) : std::string();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    // Checked before the transaction starts, with the sizes of both texts together.
    CheckQuota(account, static_cast<std::int64_t>(text.size() + html.size()));
    // Downloaded content: lost to a power cut, it is only fetched again.
    TTransaction tx(db, TDurability::dbRelaxed);
    // The revision must match too. When Page has stored a newer revision, the old job is gone, and
    // a late body for it raises "missing" and cannot overwrite anything.
    auto job = db.Prepare("SELECT id, state FROM jobs WHERE message_id = ?1 AND attachment_id = '' AND body_revision = ?2");
    job.Bind(1, key.MessageId).Bind(2, key.BodyRevision);
    if (!job.Step()) throw TStoreError(codes::kMissing);
    const std::int64_t jobId = job.Int(0);
    if (job.Int(1) == 1) return nullptr;  // finished before: nothing changes
    // The stored message is needed for the subject and people columns, since Reindex writes them
    // along with the body.
    auto message = db.Prepare("SELECT data FROM messages WHERE id = ?1");
    message.Bind(1, key.MessageId);
    if (!message.Step()) throw TStoreError(codes::kMissing);
    const TJson m = TJson::parse(message.Text(0), nullptr, false);
    auto body = db.Prepare("INSERT OR REPLACE INTO bodies(id, body_revision, text, html) VALUES (?1, ?2, ?3, ?4)");
    body.Bind(1, key.MessageId).Bind(2, key.BodyRevision).Bind(3, text).Bind(4, html).Run();
    Reindex(db, key.MessageId, m, text);
    // The row is kept as finished, not deleted, so a second delivery of the same body is
    // recognised above.
    auto done = db.Prepare("UPDATE jobs SET state = 1, code = '', http = 0, updated = ?2 WHERE id = ?1");
    done.Bind(1, jobId).Bind(2, NowIso()).Run();
    // Counts towards the rate from which Stats derives its estimate.
    RecordStored(db, "body", static_cast<std::int64_t>(text.size() + html.size()));
    tx.Commit();
    return nullptr;
}

// Marks a job as unavailable, so Downloads no longer offers it. It is queued again when the user
// asks through Want or when a new revision arrives.
TJson TStore::Missing(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const TJobKey key = JobOf(a);
    std::string code = a.Str("code", 48);
    // An empty code is allowed and gets a word of its own; any other must have the form of a code
    // word.
    if (code.empty()) code = "unknown";
    if (!IsCodeWord(code)) TArgs::Bad();
    const std::int64_t http = a.OptInt("http", 0, 0, 999);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db, TDurability::dbRelaxed);
    // Only the job of that body revision: a late answer about an older revision leaves
    // the newer job queued.
    auto stmt = db.Prepare(
        "UPDATE jobs SET state = 2, code = ?3, http = ?4, attempts = attempts + 1, updated = ?5"
        " WHERE message_id = ?1 AND attachment_id = ?2 AND body_revision = ?6 AND state <> 1");
    stmt.Bind(1, key.MessageId).Bind(2, key.AttachmentId).Bind(3, code).Bind(4, http).Bind(5, NowIso())
        .Bind(6, key.BodyRevision).Run();
    tx.Commit();
    return nullptr;
}

TJson TStore::Complete(TCall& call) {
    const std::string at = call.Args.Str("at", 40);
    // The length is tested first so that at[4] exists. "2026-01-02" is the shortest form that
    // passes; the rest of the text is stored as given.
    if (at.size() < 10 || at[4] != '-') TArgs::Bad();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    // Stats reports ready only once this value is set.
    account.SetMeta("lastSyncAt", at);
    return nullptr;
}

// Removes one account: its scope, its entry in the account list, its blob files and its mailbox.
// Repeating the call for an account already gone changes nothing and sends no refresh.
TJson TStore::Revoke(TCall& call) {
    const std::string accountId = call.Args.Id("account");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TJson settings = StoredSettings(account);
    TJson scopes = TJson::array();
    for (const TJson& s : ScopesOf(settings))
        if (s["account"] != accountId) scopes.push_back(s);
    settings["scopes"] = scopes;
    TJson accounts = TJson::parse(account.Meta("accounts", "[]"), nullptr, false);
    // Rebuilt without the account. If the stored list is unreadable, an empty one takes its place.
    TJson kept = TJson::array();
    if (accounts.is_array())
        for (const TJson& acc : accounts)
            if (TextOf(acc, "id") != accountId) kept.push_back(acc);
    // Blob files of the mailbox go with it.
    if (TDatabase* db = account.Box(accountId, false)) {
        // The file names exist only in the mailbox's own database, so the files have to be removed
        // before RemoveBox below.
        std::vector<std::string> files;
        auto stmt = db->Prepare("SELECT file FROM blobs");
        while (stmt.Step()) files.push_back(stmt.Text(0));
        for (const std::string& f : files) RemoveBlobFile(account, f);
    }
    TDatabase& common = account.Common();
    TTransaction tx(common);
    account.SetMeta("settings", Dump(settings));
    account.SetMeta("accounts", Dump(kept));
    // Worked out before RemoveBox, after which the mailbox could no longer be found. An account
    // that was listed but never had a mailbox counts as removed as well.
    const bool removed = account.BoxNumber(accountId).has_value() || (accounts.is_array() && kept.size() != accounts.size());
    account.RemoveBox(accountId);
    tx.Commit();
    // Other windows are told to refresh only when something was really there to remove.
    if (removed) call.Head = offline::kHeadRefresh;
    return nullptr;
}

// Lets a page add a line to the event list. RecordEvent folds immediate repeats, so a step that
// fails again and again does not push out older events.
TJson TStore::Diagnostic(TCall& call) {
    const TArgs& a = call.Args;
    const std::string step = a.Str("step", 48);
    const std::string code = a.Str("code", 48);
    // Both must have the form of code words, which keeps free text out of the event rows.
    if (!IsCodeWord(step) || !IsCodeWord(code)) TArgs::Bad();
    const std::int64_t http = a.OptInt("http", 0, 0, 999);
    const std::string accountId = a.OptStr("account").value_or("");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    // An account that is absent or has no mailbox is recorded under box 0, so its event is not
    // lost.
    RecordEvent(account, BoxOf(account, accountId), step, http, code);
    return nullptr;
}

}  // namespace lorivan::store
