// The outgoing queue (local changes as operations for the server) and server drafts.
#include "store/Errors.h"
#include "store/Store.h"

namespace lorivan::store {

namespace {

constexpr std::int64_t kWaitingRetryMs = 15000;
constexpr std::size_t kMaxDraftText = 16 * 1024 * 1024;

void InsertOp(TDatabase& db, const std::string& opId, const std::string& kind, const TJson& payload) {
    auto existing = db.Prepare("SELECT payload FROM ops WHERE op_id = ?1");
    existing.Bind(1, opId);
    if (existing.Step()) {
        // The same change sent twice is one operation; a different one under a used id is refused.
        if (existing.Text(0) != Dump(payload)) throw TStoreError(codes::kConflict);
        return;
    }
    auto insert = db.Prepare("INSERT INTO ops(op_id, kind, payload) VALUES (?1, ?2, ?3)");
    insert.Bind(1, opId).Bind(2, kind).Bind(3, Dump(payload)).Run();
}

}  // namespace

TJson TStore::Flag(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const TJson& op = a.Obj("operation");
    if (!IsIdText(op.value("op_id", TJson())) || !IsIdText(op.value("message_id", TJson())) ||
        !op.value("base_revision", TJson()).is_string() || !op.value("value", TJson()).is_boolean())
        TArgs::Bad();
    const std::string kind = TextOf(op, "kind");
    if (kind != "set_read" && kind != "set_starred") TArgs::Bad();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    auto message = db.Prepare("SELECT data FROM messages WHERE id = ?1");
    message.Bind(1, op["message_id"].get<std::string>());
    if (!message.Step()) throw TStoreError(codes::kMissing);
    TJson data = TJson::parse(message.Text(0), nullptr, false);
    message.Reset();
    const TJson payload{{"op_id", op["op_id"]}, {"kind", kind}, {"message_id", op["message_id"]},
                        {"base_revision", op["base_revision"]}, {"value", op["value"]}, {"files", TJson::array()}};
    InsertOp(db, op["op_id"].get<std::string>(), kind, payload);
    if (data.is_object()) {
        data[kind == "set_read" ? "read" : "starred"] = op["value"];
        auto update = db.Prepare("UPDATE messages SET data = ?2 WHERE id = ?1");
        update.Bind(1, op["message_id"].get<std::string>()).Bind(2, Dump(data)).Run();
    }
    tx.Commit();
    return nullptr;
}

TJson TStore::Save(TCall& call) {
    const TArgs& a = call.Args;
    const TJson& draft = a.Obj("draft");
    const std::string opId = a.Id("op_id");
    const std::optional<std::string> sendId = a.OptStr("send_id");
    const std::string accountId = TextOf(draft, "account_id", TextOf(draft, "account"));
    if (accountId.empty() || accountId.size() > kMaxIdLength) TArgs::Bad();
    TJson fields = TJson::object();
    for (const char* name : {"draft_id", "base_revision", "local_id", "to", "cc", "bcc", "subject", "text", "html",
                             "reply_to_id", "forward"})
        if (draft.contains(name)) fields[name] = draft[name];
    fields["allow_plain_text"] = a.Bool("allow_plain_text", false);
    if (Dump(fields).size() > kMaxDraftText) throw TStoreError(codes::kTooLarge);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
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
    const std::string kind = sendId ? "send" : "save_draft";
    TJson payload{{"op_id", opId}, {"kind", kind}, {"draft", fields}, {"files", files}};
    if (sendId) payload["send_id"] = *sendId;
    TTransaction tx(db);
    InsertOp(db, opId, kind, payload);
    auto seq = db.Prepare("SELECT seq FROM ops WHERE op_id = ?1");
    seq.Bind(1, opId);
    seq.Step();
    const std::int64_t version = seq.Int(0);
    seq.Reset();
    tx.Commit();
    return TJson{{"version", version}};
}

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
    const bool attempted = next.Int(2) != 0;
    const bool waiting = next.Int(3) != 0;
    next.Reset();
    auto claim = db.Prepare("UPDATE ops SET state = 'claimed', attempted = 1 WHERE seq = ?1");
    claim.Bind(1, seq).Run();
    tx.Commit();
    return TJson{{"operation", operation}, {"attempted", attempted}, {"waiting", waiting}};
}

TJson TStore::Resolve(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const TJson& operation = a.Raw().value("operation", TJson());
    const std::string opId = operation.is_object() ? TextOf(operation, "op_id")
                             : operation.is_string() ? operation.get<std::string>() : std::string();
    if (opId.empty()) TArgs::Bad();
    const TJson& result = a.Obj("result");
    if (TextOf(result, "op_id") != opId || !result.value("ok", TJson()).is_boolean()) TArgs::Bad();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    auto op = db.Prepare("SELECT seq, kind, payload FROM ops WHERE op_id = ?1 AND state = 'claimed'");
    op.Bind(1, opId);
    if (!op.Step()) throw TStoreError("not_claimed");
    const std::int64_t seq = op.Int(0);
    const std::string kind = op.Text(1);
    const TJson payload = TJson::parse(op.Text(2), nullptr, false);
    op.Reset();
    const bool ok = result["ok"].get<bool>();
    const std::string state = TextOf(result, "state");
    if (kind == "send" && ok && (state == "queued" || state == "sending" || state == "retry")) {
        // Accepted but not delivered yet: asked about again after a while.
        auto wait = db.Prepare("UPDATE ops SET state = 'queued', waiting = 1, not_before = ?2, result = ?3 WHERE seq = ?1");
        wait.Bind(1, seq).Bind(2, NowUnixMs() + kWaitingRetryMs).Bind(3, Dump(result)).Run();
    } else {
        auto finish = db.Prepare("UPDATE ops SET state = ?2, waiting = 0, result = ?3 WHERE seq = ?1");
        finish.Bind(1, seq).Bind(2, ok ? "done" : "failed").Bind(3, Dump(result)).Run();
        if ((kind == "set_read" || kind == "set_starred") && result.contains("message") && result["message"].is_object()) {
            // The server's state of the message wins, also after a conflict.
            const TJson& m = result["message"];
            if (TextOf(m, "id") == TextOf(payload, "message_id")) {
                auto update = db.Prepare("UPDATE messages SET data = ?2, revision = ?3 WHERE id = ?1");
                update.Bind(1, TextOf(m, "id")).Bind(2, Dump(m)).Bind(3, TextOf(m, "revision")).Run();
            }
        }
    }
    tx.Commit();
    return nullptr;
}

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
        have.Step();
        if (have.IsNull(0) || have.Text(0) != revision) needed.push_back(TJson{{"draft_id", id}, {"revision", revision}});
    }
    tx.Commit();
    return needed;
}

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
    store.Bind(1, draft["draft_id"].get<std::string>()).Bind(2, Dump(draft)).Bind(3, draft["revision"].get<std::string>()).Run();
    if (db.Changes() == 0) throw TStoreError(codes::kMissing);
    tx.Commit();
    return nullptr;
}

TJson TStore::FinishDrafts(TCall& call) {
    const std::string accountId = call.Args.Id("account");
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    TTransaction tx(db);
    // Drafts the whole collection no longer lists are gone from the server.
    db.Prepare("DELETE FROM drafts WHERE seen = 0").Run();
    tx.Commit();
    return nullptr;
}

}  // namespace lorivan::store
