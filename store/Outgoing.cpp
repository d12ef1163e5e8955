// The outgoing queue (local changes as operations for the server) and server drafts.
#include "store/Errors.h"
#include "store/Store.h"
#include "store/WorkQueue.h"

namespace lorivan::store {

namespace {

// Carries local flag changes and draft work to the server and applies its answers to the stored
// mailbox. Flag and ResolveFlag queue an operation and set the local value in one transaction;
// Claim hands out the next due row, and Resolve accepts an answer only for a claimed row, then
// finishes it or puts it back for later. Server drafts follow their own cycle: Drafts records the
// list and returns which contents are needed, Draft stores a content, FinishDrafts removes what
// was not listed. That cycle shares the seen column, so reset belongs to the first part of a list
// and FinishDrafts after the last.
constexpr std::int64_t kWaitingRetryMs = 15000;
// Measured on the serialised draft, so JSON quotes and escapes count towards the 16777216 bytes as
// well.
constexpr std::size_t kMaxDraftText = 16 * 1024 * 1024;

}  // namespace

// Queues the user's flag change and shows it locally at once. The operation, the end of an open
// conflict and the stored value share one transaction, so the mailbox does not show a change that
// no operation carries.
TJson TStore::Flag(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const TJson& op = a.Obj("operation");
    // A missing field reads as null here and fails the type checks, so absent and mistyped fields
    // are refused alike. The later op[...] reads depend on this: on a const JSON object,
    // operator[] requires that the key exists.
    if (!IsIdText(op.value("op_id", TJson())) || !IsIdText(op.value("message_id", TJson())) ||
        !op.value("base_revision", TJson()).is_string() || !op.value("value", TJson()).is_boolean())
        TArgs::Bad();
    const std::string kind = TextOf(op, "kind");
    if (!IsFlagKind(kind)) TArgs::Bad();
    const std::string messageId = op["message_id"].get<std::string>();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    auto message = db.Prepare("SELECT 1 FROM messages WHERE id = ?1");
    message.Bind(1, messageId);
    if (!message.Step()) throw TStoreError(codes::kMissing);
    message.Reset();
    // base_revision is kept just as the caller sent it, because ResolveFlagOp later finds the
    // queued changes to move on by comparing this text.
    const TJson payload{{"op_id", op["op_id"]}, {"kind", kind}, {"message_id", messageId},
                        {"base_revision", op["base_revision"]}, {"value", op["value"]}, {"files", TJson::array()}};
    QueueOperation(db, op["op_id"].get<std::string>(), kind, payload);
    // A new choice of the user settles an open conflict of the same flag.
    auto settled = db.Prepare("DELETE FROM flag_conflicts WHERE message_id = ?1 AND kind = ?2");
    settled.Bind(1, messageId).Bind(2, kind).Run();
    SetStoredFlag(db, messageId, kind, op["value"].get<bool>());
    MessageFlagsChanged(db, messageId);
    tx.Commit();
    return nullptr;
}

// Settles all conflicts of one message with one choice. With keep false the records are only
// deleted, since ResolveFlagOp has already stored the server's state; with keep true each local
// value is queued again.
TJson TStore::ResolveFlag(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string messageId = a.Id("id");
    const bool keep = a.Bool("keep", false);
    // Bool turns a missing keep into false, which would discard the user's values, so the raw
    // argument must really hold a boolean.
    if (!a.Raw().value("keep", TJson()).is_boolean()) TArgs::Bad();
    const std::string opId = a.Id("op_id");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    std::vector<std::pair<std::string, bool>> conflicts;  // kind, the local value
    auto list = db.Prepare("SELECT kind, local_value FROM flag_conflicts WHERE message_id = ?1 ORDER BY kind");
    list.Bind(1, messageId);
    while (list.Step()) conflicts.emplace_back(list.Text(0), list.Int(1) != 0);
    // Settled meanwhile (in another window): the user looks at an outdated choice.
    if (conflicts.empty()) throw TStoreError(codes::kConflict);
    // Deleted for either choice and before the message is looked up, so a message that is gone
    // leaves no conflict records behind.
    auto clear = db.Prepare("DELETE FROM flag_conflicts WHERE message_id = ?1");
    clear.Bind(1, messageId).Run();
    auto message = db.Prepare("SELECT revision FROM messages WHERE id = ?1");
    message.Bind(1, messageId);
    if (!message.Step()) {
        // Committed before the throw, so the cleared conflicts stay cleared although the caller
        // gets an error.
        tx.Commit();
        throw TStoreError(codes::kMissing);
    }
    const std::string revision = message.Text(0);
    message.Reset();
    if (keep) {
        // The local value again, now on the server's current revision. A second flag of the
        // same message gets the fresh id with a suffix, so one choice stays one id per change.
        for (std::size_t i = 0; i < conflicts.size(); ++i) {
            const auto& [kind, value] = conflicts[i];
            // The query's ORDER BY kind fixes the numbering: with op_id "a1" and two conflicts,
            // the kind that sorts first gets "a1" and the other "a1.1".
            const std::string id = i == 0 ? opId : opId + "." + std::to_string(i);
            QueueOperation(db, id, kind, TJson{{"op_id", id}, {"kind", kind}, {"message_id", messageId},
                                               {"base_revision", revision}, {"value", value}, {"files", TJson::array()}});
            SetStoredFlag(db, messageId, kind, value);
        }
        MessageFlagsChanged(db, messageId);
    }
    tx.Commit();
    return nullptr;
}

// Picks the next due operation and marks it claimed in the same transaction; null means no mailbox
// or nothing due. The row stays claimed until Resolve, so asking again before the answer returns
// the same operation instead of a second one.
TJson TStore::Claim(TCall& call) {
    const std::string accountId = call.Args.Id("account");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase* box = account.Box(accountId, false);
    if (!box) return nullptr;
    TDatabase& db = *box;
    TTransaction tx(db);
    // An operation claimed before (and perhaps sent before a crash) comes first, unchanged.
    auto next = db.Prepare(
        "SELECT seq, payload, attempted, waiting FROM ops"
        " WHERE state IN ('queued', 'claimed') AND not_before <= ?1"
        " ORDER BY state = 'claimed' DESC, seq LIMIT 1");
    next.Bind(1, NowUnixMs());
    if (!next.Step()) return nullptr;
    const std::int64_t seq = next.Int(0);
    TJson operation = TJson::parse(next.Text(1), nullptr, false);
    // Both flags are read before the UPDATE below sets attempted, so the caller learns about
    // earlier claims: false the first time, true when the operation may already have reached the
    // server.
    const bool attempted = next.Int(2) != 0;
    const bool waiting = next.Int(3) != 0;
    next.Reset();
    // From here on the payload is fixed. The rewrites in ResolveFlagOp and ResolveDraftOp skip
    // rows that are claimed or attempted, because the server may have seen this version; state
    // alone would not tell, as a waiting send goes back to 'queued'.
    auto claim = db.Prepare("UPDATE ops SET state = 'claimed', attempted = 1 WHERE seq = ?1");
    claim.Bind(1, seq).Run();
    tx.Commit();
    return TJson{{"operation", operation}, {"attempted", attempted}, {"waiting", waiting}};
}

namespace {

// The server's answer to a flag change: its message state wins; a conflict whose server
// value differs from the user's is kept for the reading pane; later changes of the same
// message made on the same revision move on to the new one (they were made on our own state).
void ResolveFlagOp(TDatabase& db, const TOpRow& op, const TJson& result) {
    const std::string messageId = TextOf(op.Payload, "message_id");
    const TJson& m = result.value("message", TJson());
    // An answer without the message, or with another one, changes nothing in the mailbox; Resolve
    // still closes the operation.
    if (!m.is_object() || TextOf(m, "id") != messageId) return;
    const char* field = FlagField(op.Kind);
    const TJson local = op.Payload.value("value", TJson());
    // Recorded only when there is something to choose. If the user set true and the server holds
    // true as well, the values agree and no conflict row is written.
    if (!BoolOf(result, "ok") && TextOf(result, "state") == "conflict" && local.is_boolean() &&
        m.value(field, TJson()).is_boolean() && m[field] != local) {
        auto record = db.Prepare(
            "INSERT OR REPLACE INTO flag_conflicts(message_id, kind, local_value, server_value, at) VALUES (?1, ?2, ?3, ?4, ?5)");
        record.Bind(1, messageId).Bind(2, op.Kind).Bind(3, local.get<bool>()).Bind(4, m[field].get<bool>())
            .Bind(5, NowIso()).Run();
    }
    // Replaces the whole stored message, including values set locally by changes still in the
    // queue, which is why ReapplyOpenFlags has to come after it.
    auto update = db.Prepare("UPDATE messages SET data = ?2, revision = ?3 WHERE id = ?1");
    update.Bind(1, messageId).Bind(2, Dump(m)).Bind(3, TextOf(m, "revision")).Run();
    const std::string base = TextOf(op.Payload, "base_revision");
    const std::string next = TextOf(result, "revision", TextOf(m, "revision"));
    // Example: two changes made on revision "5" are queued and the first succeeds with "6". The
    // second then goes out with base "6" rather than "5", which the first has made outdated. After
    // a refused change the bases stay as they are.
    if (BoolOf(result, "ok") && !next.empty())
        for (TOpRow& later : OpenOps(db))
            if (later.State == "queued" && !later.Attempted && IsFlagKind(later.Kind) &&
                TextOf(later.Payload, "message_id") == messageId && TextOf(later.Payload, "base_revision") == base) {
                later.Payload["base_revision"] = next;
                RewritePayload(db, later.Seq, later.Payload);
            }
    ReapplyOpenFlags(db, messageId);
    MessageFlagsChanged(db, messageId);
}

// The server's answer to a save or send of a local draft. True when the draft is finished
// (sent) and its files may go.
bool ResolveDraftOp(TDatabase& db, const TOpRow& op, const TJson& result, bool finished) {
    const std::string localId = LocalIdOf(op);
    if (localId.empty()) return false;
    const bool ok = BoolOf(result, "ok");
    const std::string draftId = TextOf(result, "draft_id");
    if (ok && op.Kind == "save_draft" && !draftId.empty()) {
        const std::string revision = TextOf(result, "revision");
        auto link = db.Prepare(
            "UPDATE local_drafts SET draft_id = ?2, base_revision = ?3, synced = (op_id = ?4) WHERE local_id = ?1");
        // synced becomes 1 only if the draft row still names this operation. If the row already
        // names save "b" when the answer to "a" arrives, synced is 0, and FinishDrafts will not
        // drop the newer text in favour of the server's draft.
        link.Bind(1, localId).Bind(2, draftId).Bind(3, revision).Bind(4, op.OpId).Run();
        // Saves queued after this one replace the draft it created, not a second new one.
        for (TOpRow& later : OpenOps(db))
            if (later.State == "queued" && !later.Attempted && !IsFlagKind(later.Kind) && LocalIdOf(later) == localId) {
                later.Payload["draft"]["draft_id"] = draftId;
                later.Payload["draft"]["base_revision"] = revision;
                RewritePayload(db, later.Seq, later.Payload);
            }
    }
    if (op.Kind == "send" && finished && ok && TextOf(result, "state") == "sent") {
        // The local draft goes only while its row still names this send; a row that has since
        // moved on to another op_id is kept.
        auto current = db.Prepare("SELECT 1 FROM local_drafts WHERE local_id = ?1 AND op_id = ?2");
        current.Bind(1, localId).Bind(2, op.OpId);
        if (current.Step()) {
            current.Reset();
            DropLocalDraft(db, localId);
            return true;
        }
    }
    return false;
}

}  // namespace

// Takes the server's answer to a claimed operation. The row's new state and the effect on messages
// or drafts commit together, so a crash cannot leave an answer noted but not applied.
TJson TStore::Resolve(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    // The operation may be given as the whole object that Claim returned or as its bare id.
    const TJson& operation = a.Raw().value("operation", TJson());
    const std::string opId = operation.is_object() ? TextOf(operation, "op_id")
                             : operation.is_string() ? operation.get<std::string>() : std::string();
    if (opId.empty()) TArgs::Bad();
    const TJson& result = a.Obj("result");
    if (TextOf(result, "op_id") != opId || !result.value("ok", TJson()).is_boolean()) TArgs::Bad();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    bool dropFiles = false;
    {
        TTransaction tx(db);
        const std::optional<TOpRow> op = FindOp(db, opId);
        // A repeated answer ends here, because the first one moved the row out of 'claimed'.
        if (!op || op->State != "claimed") throw TStoreError("not_claimed");
        const bool ok = result["ok"].get<bool>();
        const std::string state = TextOf(result, "state");
        // Only a send can wait. A send with ok and state "retry" is put off, with ok and "sent" it
        // is done, and without ok it failed whatever the state says.
        const bool waiting = op->Kind == "send" && ok && (state == "queued" || state == "sending" || state == "retry");
        if (waiting) {
            // Accepted but not delivered yet: asked about again after a while.
            auto wait = db.Prepare("UPDATE ops SET state = 'queued', waiting = 1, not_before = ?2, result = ?3 WHERE seq = ?1");
            // An answer at 1000000 ms makes the row due again at 1015000; until then Claim passes
            // over it.
            wait.Bind(1, op->Seq).Bind(2, NowUnixMs() + kWaitingRetryMs).Bind(3, Dump(result)).Run();
        } else {
            auto finish = db.Prepare("UPDATE ops SET state = ?2, waiting = 0, result = ?3 WHERE seq = ?1");
            finish.Bind(1, op->Seq).Bind(2, ok ? "done" : "failed").Bind(3, Dump(result)).Run();
        }
        // For a waiting send, finished is false, so the local draft and its files stay until a
        // later answer.
        if (IsFlagKind(op->Kind)) ResolveFlagOp(db, *op, result);
        else dropFiles = ResolveDraftOp(db, *op, result, !waiting);
        tx.Commit();
    }
    // Runs after the commit: a crash in between leaves unused files behind, not a draft whose
    // files are missing.
    if (dropFiles) DropUnusedBlobs(account, db);
    return nullptr;
}

// Records one part of the server's draft list and returns the drafts whose content has to be
// fetched. All items are checked before the first write.
TJson TStore::Drafts(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const TJson& items = a.Arr("items");
    for (const TJson& item : items)
        if (!item.is_object() || !IsIdText(item.value("draft_id", TJson())) || !item.value("revision", TJson()).is_string())
            TArgs::Bad();
    const bool reset = a.Bool("reset", false);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TJson needed = TJson::array();
    TTransaction tx(db);
    // Starts a new listing by counting each draft as unlisted. Sent with a later part, reset would
    // wipe the marks of the earlier ones, and FinishDrafts would delete those drafts.
    if (reset) db.Prepare("UPDATE drafts SET seen = 0").Run();
    for (const TJson& item : items) {
        const std::string id = item["draft_id"].get<std::string>();
        const std::string revision = item["revision"].get<std::string>();
        auto upsert = db.Prepare(
            "INSERT INTO drafts(draft_id, revision, summary, seen) VALUES (?1, ?2, ?3, 1)"
            " ON CONFLICT(draft_id) DO UPDATE SET revision = excluded.revision, summary = excluded.summary, seen = 1");
        upsert.Bind(1, id).Bind(2, revision).Bind(3, Dump(item)).Run();
        auto have = db.Prepare("SELECT content_revision FROM drafts WHERE draft_id = ?1");
        have.Bind(1, id);
        // The row is sure to exist after the upsert, so the result of Step needs no test.
        have.Step();
        // Listed at revision "7", a draft with content of "7" is left out; with content of "6" or
        // none yet it is asked for.
        if (have.IsNull(0) || have.Text(0) != revision) needed.push_back(TJson{{"draft_id", id}, {"revision", revision}});
    }
    tx.Commit();
    return needed;
}

// Stores the content of a draft that Drafts has listed. The UPDATE cannot create a row, so an
// unlisted draft ends as kMissing.
TJson TStore::Draft(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const TJson& draft = a.Obj("draft");
    if (!IsIdText(draft.value("draft_id", TJson())) || !draft.value("revision", TJson()).is_string()) TArgs::Bad();
    if (Dump(draft).size() > kMaxDraftText) throw TStoreError(codes::kTooLarge);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    auto store = db.Prepare(
        "UPDATE drafts SET content = ?2, content_revision = ?3 WHERE draft_id = ?1");
    // The revision comes from the content itself, not from the list. If "7" was listed but "8" was
    // fetched, the next list with "8" does not ask for it again.
    store.Bind(1, draft["draft_id"].get<std::string>()).Bind(2, Dump(draft)).Bind(3, draft["revision"].get<std::string>()).Run();
    if (db.Changes() == 0) throw TStoreError(codes::kMissing);
    tx.Commit();
    return nullptr;
}

// Ends a listing. Call it only after all parts have gone through Drafts, since whatever is still
// unseen is deleted.
TJson TStore::FinishDrafts(TCall& call) {
    const std::string accountId = call.Args.Id("account");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    // Drafts the whole collection no longer lists are gone from the server.
    db.Prepare("DELETE FROM drafts WHERE seen = 0").Run();
    // A local draft whose content the server already has yields to the server's collection:
    // gone there (deleted or sent online) or changed there, the server's state is the newer one.
    std::vector<std::string> yielded;
    // Depends on the DELETE above, which turns an unlisted draft into a missing join partner. A
    // synced local draft based on "4" stays while the server lists "4" and yields when it lists
    // "5" or nothing; unsynced ones stay in any case.
    auto synced = db.Prepare(
        "SELECT l.local_id FROM local_drafts l LEFT JOIN drafts d ON d.draft_id = l.draft_id"
        " WHERE l.synced = 1 AND l.draft_id <> '' AND (d.draft_id IS NULL OR d.revision <> l.base_revision)");
    while (synced.Step()) yielded.push_back(synced.Text(0));
    // The ids are collected and the query is closed first, so DropLocalDraft does not change
    // tables under a running read.
    synced.Reset();
    for (const std::string& localId : yielded) DropLocalDraft(db, localId);
    tx.Commit();
    if (!yielded.empty()) DropUnusedBlobs(account, db);
    return nullptr;
}

}  // namespace lorivan::store
