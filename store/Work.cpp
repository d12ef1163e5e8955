// Work copies of the editor: the snapshot kept while the user types, its files, and the
// tables of local drafts and flag conflicts that the queue keeps beside the operations.
#include "store/StoredMessage.h"
#include "store/Errors.h"
#include "store/Schema.h"
#include "store/Store.h"
#include "store/WorkQueue.h"

namespace lorivan::store {

namespace {

// A snapshot holds the body twice (text and HTML) plus the fields; the editor cuts quoted
// text at 250,000 characters, so this leaves ample room and still bounds one row.
constexpr std::size_t kMaxSnapshot = 16 * 1024 * 1024;

// Ids that become part of a file reference key, which "/" separates.
std::string KeyId(const TArgs& a, const char* name) {
    std::string id = a.Id(name);
    if (id.find('/') != std::string::npos) TArgs::Bad();
    return id;
}

}  // namespace

void PrepareWorkBoxSchema(TDatabase& db) {
    db.Exec(R"sql(
CREATE TABLE IF NOT EXISTS work_copies(
  work_id TEXT PRIMARY KEY,
  local_id TEXT NOT NULL,
  token TEXT NOT NULL,
  snapshot TEXT NOT NULL,
  updated TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS work_copies_local ON work_copies(local_id);
CREATE TABLE IF NOT EXISTS local_drafts(
  local_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  content TEXT NOT NULL,
  op_id TEXT NOT NULL DEFAULT '',
  draft_id TEXT NOT NULL DEFAULT '',
  base_revision TEXT NOT NULL DEFAULT '',
  synced INTEGER NOT NULL DEFAULT 0,
  updated TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS op_queued(
  op_id TEXT PRIMARY KEY,
  at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS flag_conflicts(
  message_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  local_value INTEGER NOT NULL,
  server_value INTEGER NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY(message_id, kind));
)sql");
}

TJson TStore::Work(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string workId = KeyId(a, "work_id");
    const TJson& draft = a.Obj("draft");
    // A work copy belongs to the mailbox it is kept in.
    if (TextOf(draft, "account_id") != accountId) TArgs::Bad();
    const std::string localId = TextOf(draft, "local_id");
    if (localId.size() > kMaxIdLength) TArgs::Bad();
    TJson snapshot = draft;
    snapshot.erase("work_id");
    const std::string text = Dump(snapshot);
    if (text.size() > kMaxSnapshot) throw TStoreError(codes::kTooLarge);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    const std::string scope = call.Request.Scope;
    if (EditedElsewhere(db, localId, workId, call.Request.Token,
                        [this, &scope](const std::string& token) { return FSessions.DocumentOpen(scope, token); }))
        throw TStoreError(codes::kBusy);
    auto save = db.Prepare(
        "INSERT INTO work_copies(work_id, local_id, token, snapshot, updated) VALUES (?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(work_id) DO UPDATE SET local_id = excluded.local_id, token = excluded.token,"
        " snapshot = excluded.snapshot, updated = excluded.updated");
    save.Bind(1, workId).Bind(2, localId).Bind(3, call.Request.Token).Bind(4, text).Bind(5, NowIso()).Run();
    tx.Commit();
    return nullptr;
}

TJson TStore::WorkList(TCall& call) {
    const std::string accountId = call.Args.Id("account");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TJson list = TJson::array();
    auto stmt = db.Prepare("SELECT work_id, snapshot FROM work_copies ORDER BY updated DESC, work_id");
    while (stmt.Step()) {
        TJson copy = TJson::parse(stmt.Text(1), nullptr, false);
        if (!copy.is_object()) continue;
        copy["work_id"] = stmt.Text(0);
        copy["account_id"] = accountId;
        if (!copy.value("kind", TJson()).is_string()) copy["kind"] = "new";
        list.push_back(std::move(copy));
    }
    return list;
}

TJson TStore::DiscardWork(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string workId = KeyId(a, "work_id");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    {
        TTransaction tx(db);
        auto drop = db.Prepare("DELETE FROM work_copies WHERE work_id = ?1");
        drop.Bind(1, workId).Run();
        DropRefs(db, WorkRefPrefix(workId));
        tx.Commit();
    }
    // Files attached only to this copy go with it; content-addressed blobs another copy,
    // draft or message still names stay.
    DropUnusedBlobs(account, db);
    return nullptr;
}

TJson TStore::ForwardPart(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string messageId = a.Id("message_id");
    const std::string revision = a.Str("body_revision");
    const std::string attachmentId = a.Id("attachment_id");
    const std::string workId = KeyId(a, "work_id");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    const TJson data = StoredMessageAt(db, messageId, revision);
    const TJson* listed = AttachmentEntry(data, attachmentId);
    if (!listed) TArgs::Bad();  // not a file of this message
    const TJson& entry = *listed;
    auto ref = db.Prepare(
        "SELECT b.sha256, b.bytes FROM blob_refs r JOIN blobs b ON b.sha256 = r.sha256 WHERE r.ref = ?1");
    ref.Bind(1, "m/" + messageId + "/" + attachmentId);
    if (!ref.Step()) throw TStoreError(codes::kMissing);  // not downloaded yet
    const std::string sha = ref.Text(0);
    const std::int64_t bytes = ref.Int(1);
    ref.Reset();
    auto work = db.Prepare("SELECT snapshot FROM work_copies WHERE work_id = ?1");
    work.Bind(1, workId);
    if (!work.Step()) throw TStoreError(codes::kMissing);
    TJson snapshot = TJson::parse(work.Text(0), nullptr, false);
    work.Reset();
    const TJson file{{"name", TextOf(entry, "name")}, {"bytes", bytes}, {"sha256", sha}};
    // The same bytes under a second name: only a reference, never a copy of the file.
    AddRef(db, WorkRefPrefix(workId) + sha, sha);
    if (snapshot.is_object()) {
        if (!snapshot.value("files", TJson()).is_array()) snapshot["files"] = TJson::array();
        bool present = false;
        for (const TJson& f : snapshot["files"])
            present = present || (TextOf(f, "sha256") == sha && TextOf(f, "name") == TextOf(file, "name"));
        if (!present) {
            snapshot["files"].push_back(file);
            auto update = db.Prepare("UPDATE work_copies SET snapshot = ?2, updated = ?3 WHERE work_id = ?1");
            update.Bind(1, workId).Bind(2, Dump(snapshot)).Bind(3, NowIso()).Run();
        }
    }
    tx.Commit();
    return file;
}

}  // namespace lorivan::store
