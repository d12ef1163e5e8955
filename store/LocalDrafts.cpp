// Local drafts: saving the editor's snapshot (and queueing its save or send for the server),
// and taking a send back out of the outbox.
#include "store/Errors.h"
#include "store/Store.h"
#include "store/WorkQueue.h"

namespace lorivan::store {

namespace {

constexpr std::size_t kMaxDraftText = 16 * 1024 * 1024;

struct TStoredDraft {
    bool Exists = false;
    std::int64_t Version = 0;
    std::string OpId;
    std::string DraftId;
    std::string BaseRevision;
};

TStoredDraft ReadLocalDraft(TDatabase& db, const std::string& localId) {
    TStoredDraft d;
    auto stmt = db.Prepare("SELECT version, op_id, draft_id, base_revision FROM local_drafts WHERE local_id = ?1");
    stmt.Bind(1, localId);
    if (!stmt.Step()) return d;
    d.Exists = true;
    d.Version = stmt.Int(0);
    d.OpId = stmt.Text(1);
    d.DraftId = stmt.Text(2);
    d.BaseRevision = stmt.Text(3);
    return d;
}

// The server's forward reference, from the editor's `{id, rev}` or already in the server's form.
TJson ForwardOf(const TJson& forward) {
    if (!forward.is_object()) return TJson();
    if (forward.contains("message_id")) return forward;
    if (!IsIdText(forward.value("id", TJson()))) return TJson();
    return TJson{{"message_id", forward["id"]}, {"body_revision", TextOf(forward, "rev")}};
}

// The snapshot's files as the operation carries them; each must be a stored blob, whose
// own length is what counts.
TJson StoredFiles(TDatabase& db, const TJson& draft) {
    TJson files = TJson::array();
    for (const TJson& f : draft.value("files", TJson::array())) {
        const std::string sha = TextOf(f, "sha256");
        if (!f.is_object() || !IsSha256Hex(sha)) TArgs::Bad();
        auto known = db.Prepare("SELECT bytes FROM blobs WHERE sha256 = ?1");
        known.Bind(1, sha);
        if (!known.Step()) throw TStoreError(codes::kMissing);
        files.push_back(TJson{{"name", TextOf(f, "name")}, {"bytes", known.Int(0)}, {"sha256", sha},
                              {"type", TextOf(f, "type", "application/octet-stream")}});
    }
    return files;
}

// Which server draft a save replaces (draft id, base revision; empty for a new one): the one
// an earlier save created, a server draft continued under its own id, or one the snapshot names.
std::pair<std::string, std::string> ReplacedServerDraft(TDatabase& db, const TJson& draft, const std::string& localId,
                                                        const TStoredDraft& stored) {
    if (!stored.DraftId.empty() || stored.Exists) return {stored.DraftId, stored.BaseRevision};
    auto server = db.Prepare("SELECT revision, content IS NOT NULL FROM drafts WHERE draft_id = ?1");
    server.Bind(1, localId);
    if (server.Step()) {
        // Its text is not here yet: saving would replace it with an empty one.
        if (server.Int(1) == 0) throw TStoreError(codes::kMissing);
        return {localId, server.Text(0)};
    }
    if (IsIdText(draft.value("draft_id", TJson())) && IsIdText(draft.value("base_revision", TJson())))
        return {draft["draft_id"].get<std::string>(), draft["base_revision"].get<std::string>()};
    return {};
}

}  // namespace

TJson TStore::Save(TCall& call) {
    const TArgs& a = call.Args;
    const TJson& draft = a.Obj("draft");
    const std::string opId = a.Id("op_id");
    const std::optional<std::string> sendId = a.OptStr("send_id");
    const std::optional<std::string> workId = a.OptStr("work_id");
    if (workId && (workId->empty() || workId->find('/') != std::string::npos)) TArgs::Bad();
    // The desktop editor names its work copy and the plain-text choice; the offline UI
    // bundle's editor sends neither and keeps the returned version.
    const bool desktop = a.Raw().contains("work_id") || a.Raw().contains("allow_plain_text");
    const std::string accountId = TextOf(draft, "account_id", TextOf(draft, "account"));
    if (accountId.empty() || accountId.size() > kMaxIdLength) TArgs::Bad();
    std::string localId = TextOf(draft, "local_id");
    if (localId.size() > kMaxIdLength || localId.find('/') != std::string::npos) TArgs::Bad();
    if (localId.empty()) localId = RandomToken("");
    const std::int64_t version = IntOf(draft, "version", 0);

    TJson fields = TJson::object();
    for (const char* name : {"to", "cc", "bcc", "subject", "text", "html", "reply_to_id"})
        fields[name] = TextOf(draft, name);
    fields["local_id"] = localId;
    if (const TJson forward = ForwardOf(draft.value("forward", TJson())); !forward.is_null()) fields["forward"] = forward;
    fields["allow_plain_text"] = a.Bool("allow_plain_text", false);
    if (Dump(fields).size() > kMaxDraftText) throw TStoreError(codes::kTooLarge);

    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    // The same call again (its answer was lost): the draft it stored stands.
    if (const std::optional<TOpRow> same = FindOp(db, opId)) {
        const TStoredDraft stored = ReadLocalDraft(db, LocalIdOf(*same));
        if (!stored.Exists || stored.OpId != opId) throw TStoreError(codes::kConflict);
        tx.Commit();
        return desktop ? TJson() : TJson{{"version", stored.Version}};
    }
    const std::string scope = call.Request.Scope;
    if (EditedElsewhere(db, localId, workId.value_or(""), call.Request.Token,
                        [this, &scope](const std::string& token) { return FSessions.DocumentOpen(scope, token); }))
        throw TStoreError(codes::kBusy);
    const TStoredDraft stored = ReadLocalDraft(db, localId);
    if (stored.Exists) {
        const std::string state = DraftStateOf(FindOp(db, stored.OpId));
        // A send in progress cannot change under the server's feet; a sent draft is gone.
        if (state == "sent") throw TStoreError(codes::kConflict);
        if (IsSendingState(state)) throw TStoreError(codes::kBusy);
    }
    // Saved in another window meanwhile: the snapshot is older than the stored draft.
    if (version != stored.Version) throw TStoreError(codes::kConflict);

    const TJson files = StoredFiles(db, draft);
    const auto [draftId, baseRevision] = ReplacedServerDraft(db, draft, localId, stored);
    if (!draftId.empty()) {
        fields["draft_id"] = draftId;
        fields["base_revision"] = baseRevision;
    }

    // An earlier save of this draft that the server has not seen yet is replaced, not sent twice.
    for (const TOpRow& op : OpenOps(db))
        if (op.Kind == "save_draft" && op.State == "queued" && !op.Attempted && LocalIdOf(op) == localId)
            DeleteOperation(db, op.OpId);
    const std::string kind = sendId ? "send" : "save_draft";
    TJson payload{{"op_id", opId}, {"kind", kind}, {"draft", fields}, {"files", files}};
    if (sendId) payload["send_id"] = *sendId;
    QueueOperation(db, opId, kind, payload);

    TJson content = fields;
    content.erase("allow_plain_text");
    content["sender"] = TextOf(draft, "sender");
    content["files"] = files;
    content["account_id"] = accountId;
    const std::int64_t newVersion = stored.Version + 1;
    auto upsert = db.Prepare(
        "INSERT INTO local_drafts(local_id, version, content, op_id, draft_id, base_revision, synced, updated)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7)"
        " ON CONFLICT(local_id) DO UPDATE SET version = excluded.version, content = excluded.content,"
        " op_id = excluded.op_id, draft_id = excluded.draft_id, base_revision = excluded.base_revision,"
        " synced = 0, updated = excluded.updated");
    upsert.Bind(1, localId).Bind(2, newVersion).Bind(3, Dump(content)).Bind(4, opId).Bind(5, draftId)
        .Bind(6, baseRevision).Bind(7, NowIso()).Run();
    // The draft's files stay stored until the server has them; the work copy is done.
    DropRefs(db, DraftRefPrefix(localId));
    for (const TJson& f : files) AddRef(db, DraftRefPrefix(localId) + f["sha256"].get<std::string>(), f["sha256"]);
    if (workId) {
        auto done = db.Prepare("DELETE FROM work_copies WHERE work_id = ?1");
        done.Bind(1, *workId).Run();
        DropRefs(db, WorkRefPrefix(*workId));
    }
    tx.Commit();
    if (workId) DropUnusedBlobs(account, db);
    return desktop ? TJson() : TJson{{"version", newVersion}};
}

TJson TStore::Cancel(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string localId = a.Id("id");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    const TStoredDraft stored = ReadLocalDraft(db, localId);
    if (!stored.Exists) throw TStoreError(codes::kMissing);
    const std::optional<TOpRow> op = FindOp(db, stored.OpId);
    // Nothing waits to be sent, or the server already answered: there is nothing to take back.
    if (!op || op->Kind != "send" || !IsOpen(*op)) throw TStoreError(codes::kConflict);
    // Claimed by a sync cycle, or handed to the server before: it may be on its way.
    if (op->State != "queued" || op->Attempted) throw TStoreError(codes::kBusy);
    DeleteOperation(db, op->OpId);
    auto back = db.Prepare("UPDATE local_drafts SET op_id = '', synced = 0, updated = ?2 WHERE local_id = ?1");
    back.Bind(1, localId).Bind(2, NowIso()).Run();
    tx.Commit();
    return nullptr;
}

}  // namespace lorivan::store
