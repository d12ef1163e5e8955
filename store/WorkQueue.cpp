// Operation rows, draft states, file references and optimistic flags of the local queue.
#include "store/WorkQueue.h"

#include <set>

#include "store/Errors.h"
#include "store/ListColumns.h"
#include "store/Store.h"

namespace lorivan::store {

namespace {

// Keeps the local queue in the ops table and derives from it what the user sees. Rows go in
// through QueueOperation and come back through ReadOp as TOpRow values, which DraftStateOf turns
// into a draft's state word and ReapplyOpenFlags into flag values on stored messages. The draft
// helpers drop a draft together with the file references filed under its prefixes. Flag writes
// take two steps: SetStoredFlag changes the message's JSON, then MessageFlagsChanged copies that
// JSON into the list columns, so the second must follow the first.
TOpRow ReadOp(TStatement& stmt) {
    TOpRow op;
    op.Seq = stmt.Int(0);
    op.OpId = stmt.Text(1);
    op.Kind = stmt.Text(2);
    op.Payload = TJson::parse(stmt.Text(3), nullptr, false);
    op.State = stmt.Text(4);
    op.Attempted = stmt.Int(5) != 0;
    op.Waiting = stmt.Int(6) != 0;
    const std::string result = stmt.Text(7);
    op.Result = result.empty() ? TJson() : TJson::parse(result, nullptr, false);
    if (op.Result.is_discarded()) op.Result = TJson();
    op.QueuedAt = stmt.Text(8);
    return op;
}

// The column order is what ReadOp reads by index, so a change here needs the same change there.
// The LEFT JOIN keeps an operation that has no op_queued row; its time then reads as an empty
// string. Callers append their own WHERE clause.
constexpr const char* kOpColumns =
    "SELECT o.seq, o.op_id, o.kind, o.payload, o.state, o.attempted, o.waiting, o.result, COALESCE(q.at, '')"
    " FROM ops o LEFT JOIN op_queued q ON q.op_id = o.op_id";

}  // namespace

std::optional<TOpRow> FindOp(TDatabase& db, const std::string& opId) {
    if (opId.empty()) return std::nullopt;
    auto stmt = db.Prepare(std::string(kOpColumns) + " WHERE o.op_id = ?1");
    stmt.Bind(1, opId);
    if (!stmt.Step()) return std::nullopt;
    return ReadOp(stmt);
}

// Ordered by seq, which ReapplyOpenFlags relies on to let the newest flag value win.
std::vector<TOpRow> OpenOps(TDatabase& db) {
    std::vector<TOpRow> out;
    auto stmt = db.Prepare(std::string(kOpColumns) + " WHERE o.state IN ('queued', 'claimed') ORDER BY o.seq");
    while (stmt.Step()) out.push_back(ReadOp(stmt));
    return out;
}

bool IsOpen(const TOpRow& op) { return op.State == "queued" || op.State == "claimed"; }

bool IsFlagKind(const std::string& kind) { return kind == "set_read" || kind == "set_starred"; }

std::string LocalIdOf(const TOpRow& op) {
    // A payload that failed to parse is kept as a discarded value, which is not an object, so it
    // ends here with an empty id as well.
    if (IsFlagKind(op.Kind) || !op.Payload.is_object()) return {};
    return TextOf(op.Payload.value("draft", TJson()), "local_id");
}

// Safe to repeat with the same id and payload: the second call returns without writing, so the
// first queue time stays. The comparison is on the dumped text, not on the parsed values.
void QueueOperation(TDatabase& db, const std::string& opId, const std::string& kind, const TJson& payload) {
    auto existing = db.Prepare("SELECT payload FROM ops WHERE op_id = ?1");
    existing.Bind(1, opId);
    if (existing.Step()) {
        if (existing.Text(0) != Dump(payload)) throw TStoreError(codes::kConflict);
        return;
    }
    // Ends the read on ops before the same table is written.
    existing.Reset();
    // State, attempted and waiting are not named, so a new row gets the table's defaults for them.
    auto insert = db.Prepare("INSERT INTO ops(op_id, kind, payload) VALUES (?1, ?2, ?3)");
    insert.Bind(1, opId).Bind(2, kind).Bind(3, Dump(payload)).Run();
    auto noted = db.Prepare("INSERT OR REPLACE INTO op_queued(op_id, at) VALUES (?1, ?2)");
    noted.Bind(1, opId).Bind(2, NowIso()).Run();
}

void DeleteOperation(TDatabase& db, const std::string& opId) {
    for (const char* sql : {"DELETE FROM ops WHERE op_id = ?1", "DELETE FROM op_queued WHERE op_id = ?1"}) {
        auto stmt = db.Prepare(sql);
        stmt.Bind(1, opId).Run();
    }
}

// The WHERE clause is the guard: once an operation is claimed or has been attempted, no row
// matches and the payload stays as it was. The caller is not told which of the two happened.
void RewritePayload(TDatabase& db, std::int64_t seq, const TJson& payload) {
    auto stmt = db.Prepare("UPDATE ops SET payload = ?2 WHERE seq = ?1 AND state = 'queued' AND attempted = 0");
    stmt.Bind(1, seq).Bind(2, Dump(payload)).Run();
}

// Combines the row's own state with the "state" word in the server's last answer. For example, a
// failed save_draft answered "conflict" gives "conflict", while one with an unknown answer gives
// "failed".
std::string DraftStateOf(const std::optional<TOpRow>& op) {
    if (!op) return "draft";
    const std::string answered = TextOf(op->Result, "state");
    if (op->Kind == "save_draft") {
        if (IsOpen(*op)) return "pending";
        if (op->State == "done") return "draft";
        if (answered == "conflict" || answered == "blocked") return answered;
        return "failed";
    }
    // A send: waiting for the connection, in the server's hands, or finished.
    if (op->State == "queued" && !op->Waiting) return "outbox";
    // What gets here is claimed, or queued with Waiting set. A waiting send answered "retry" shows
    // "retry".
    if (IsOpen(*op)) {
        // Claimed without an answer: handed to the server in this cycle.
        static const std::set<std::string> kServer{"queued", "sending", "retry"};
        return kServer.count(answered) ? answered : "sending";
    }
    // A finished send may still be "uncertain", which IsOutboxState keeps in the outbox, unlike
    // "sent".
    if (op->State == "done") return answered == "uncertain" ? "uncertain" : "sent";
    if (answered == "conflict" || answered == "blocked" || answered == "cancelled") return answered;
    return "failed";
}

bool IsOutboxState(const std::string& state) {
    return state == "outbox" || state == "queued" || state == "sending" || state == "retry" || state == "uncertain";
}

bool IsSendingState(const std::string& state) { return IsOutboxState(state) || state == "sent"; }

// The closing slash keeps ids apart that begin alike: "l/ab/" does not match a reference under
// "l/abc/".
std::string WorkRefPrefix(const std::string& id) { return "l/" + id + "/"; }
std::string DraftRefPrefix(const std::string& localId) { return "q/" + localId + "/"; }

void DropRefs(TDatabase& db, const std::string& prefix) {
    // A prefix compare, not LIKE: ids may hold "%" or "_".
    auto stmt = db.Prepare("DELETE FROM blob_refs WHERE substr(ref, 1, ?2) = ?1");
    stmt.Bind(1, prefix).Bind(2, static_cast<std::int64_t>(prefix.size())).Run();
}

void AddRef(TDatabase& db, const std::string& key, const std::string& sha256) {
    auto stmt = db.Prepare("INSERT OR REPLACE INTO blob_refs(ref, message_id, sha256) VALUES (?1, '', ?2)");
    stmt.Bind(1, key).Bind(2, sha256).Run();
}

// Copies with the caller's own work id or own token are left out, so a window does not block
// itself. The answer is true at the first remaining token whose document is open.
bool EditedElsewhere(TDatabase& db, const std::string& localId, const std::string& workId, const std::string& token,
                     const std::function<bool(const std::string& token)>& documentOpen) {
    if (localId.empty()) return false;
    std::vector<std::string> tokens;
    auto stmt = db.Prepare("SELECT token FROM work_copies WHERE local_id = ?1 AND work_id <> ?2 AND token <> ?3");
    stmt.Bind(1, localId).Bind(2, workId).Bind(3, token);
    while (stmt.Step()) tokens.push_back(stmt.Text(0));
    for (const std::string& other : tokens)
        if (documentOpen(other)) return true;
    return false;
}

// Both prefixes are cleared because files may be filed under the local id by a saved draft ("q/")
// and by the offline editor ("l/").
void DropLocalDraft(TDatabase& db, const std::string& localId) {
    auto stmt = db.Prepare("DELETE FROM local_drafts WHERE local_id = ?1");
    stmt.Bind(1, localId).Run();
    DropRefs(db, DraftRefPrefix(localId));
    DropRefs(db, WorkRefPrefix(localId));
}

// Any kind other than set_read gives "starred", so check with IsFlagKind first.
const char* FlagField(const std::string& kind) { return kind == "set_read" ? "read" : "starred"; }

// Changes just the message's JSON. The list columns keep their old value until MessageFlagsChanged
// runs.
void SetStoredFlag(TDatabase& db, const std::string& messageId, const std::string& kind, bool value) {
    auto message = db.Prepare("SELECT data FROM messages WHERE id = ?1");
    message.Bind(1, messageId);
    if (!message.Step()) return;
    TJson data = TJson::parse(message.Text(0), nullptr, false);
    message.Reset();
    // Data that does not parse to an object is left untouched rather than overwritten with a lone
    // flag.
    if (!data.is_object()) return;
    data[FlagField(kind)] = value;
    auto update = db.Prepare("UPDATE messages SET data = ?2 WHERE id = ?1");
    update.Bind(1, messageId).Bind(2, Dump(data)).Run();
}

// Goes through the operations oldest first, so the last one wins: read set to true at seq 5 and to
// false at seq 9 leaves false. Operations whose value is not a boolean are passed over.
void ReapplyOpenFlags(TDatabase& db, const std::string& messageId) {
    for (const TOpRow& op : OpenOps(db))
        if (IsFlagKind(op.Kind) && TextOf(op.Payload, "message_id") == messageId && op.Payload.value("value", TJson()).is_boolean())
            SetStoredFlag(db, messageId, op.Kind, op.Payload["value"].get<bool>());
}

// A message with both a read and a starred change waiting appears once.
std::set<std::string> MessagesWithOpenFlags(TDatabase& db) {
    std::set<std::string> ids;
    for (const TOpRow& op : OpenOps(db))
        if (IsFlagKind(op.Kind)) ids.insert(TextOf(op.Payload, "message_id"));
    return ids;
}

void MessageFlagsChanged(TDatabase& db, const std::string& messageId) {
    // The list's own columns follow the stored message: the server's answer to a flag change
    // replaces the whole message object (its labels too), so every flag change of flag,
    // resolve and resolveFlag goes through this one call.
    auto message = db.Prepare("SELECT data FROM messages WHERE id = ?1");
    message.Bind(1, messageId);
    if (!message.Step()) return;
    const TJson data = TJson::parse(message.Text(0), nullptr, false);
    message.Reset();
    if (data.is_object()) UpdateListColumns(db, messageId, data);
}

// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay whole and accented letters keep
// their case.
std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace lorivan::store
