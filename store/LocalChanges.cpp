// Local drafts, queued operations and flag conflicts as the local mail lists read them.
#include "store/LocalChanges.h"

#include <algorithm>

#include "store/WorkQueue.h"

namespace lorivan::store {

namespace {

// A candidate line of a list. Row is what the caller gets; Search and Subject serve only the
// filter in Matches and are dropped with the struct.
struct TDraftRow {
    TJson Row;
    std::string Search;  // lower-case text the search looks through
    std::string Subject;
};

// Gives a row each key that SortKey and the tie-break by id read without checking, in the type
// they expect. "state" is not among them, so the builders set it themselves.
TJson BaseRow(const std::string& id, const std::string& accountId) {
    return TJson{{"id", id}, {"account_id", accountId}, {"name", ""}, {"sender", ""}, {"subject", ""},
                 {"date", ""}, {"bytes", 0}, {"count", 0}, {"folder_id", ""}, {"labels", TJson::array()},
                 {"read", true}, {"answered", false}, {"pinned", false}, {"starred", false}};
}

std::int64_t FilesBytes(const TJson& files) {
    std::int64_t total = 0;
    if (files.is_array())
        for (const TJson& f : files) total += IntOf(f, "bytes");
    return total;
}

std::int64_t CountOf(const TJson& files) { return files.is_array() ? static_cast<std::int64_t>(files.size()) : 0; }

// A local draft with the state word of its latest operation.
struct TLocalDraft {
    std::string LocalId;
    std::int64_t Version = 0;
    TJson Content;
    std::string DraftId;
    std::string Updated;
    // Empty when FindOp has no operation for the draft's op_id.
    std::optional<TOpRow> Op;
    std::string State;
};

// An empty `onlyId` turns the filter off through ?1 = '' and returns every local draft, latest
// updated first; otherwise only the draft with that id comes back.
std::vector<TLocalDraft> LocalDrafts(TDatabase& db, const std::string& onlyId = {}) {
    std::vector<TLocalDraft> out;
    auto stmt = db.Prepare(
        "SELECT local_id, version, content, op_id, draft_id, updated FROM local_drafts"
        " WHERE ?1 = '' OR local_id = ?1 ORDER BY updated DESC");
    stmt.Bind(1, onlyId);
    std::vector<std::string> ops;
    while (stmt.Step()) {
        TLocalDraft d;
        d.LocalId = stmt.Text(0);
        d.Version = stmt.Int(1);
        d.Content = TJson::parse(stmt.Text(2), nullptr, false);
        // Content that does not parse becomes an empty object, because value() throws on anything
        // but an object. The draft is then still listed, with blank fields.
        if (!d.Content.is_object()) d.Content = TJson::object();
        d.DraftId = stmt.Text(4);
        d.Updated = stmt.Text(5);
        // ops[i] belongs to out[i], so the two vectors must grow together.
        ops.push_back(stmt.Text(3));
        out.push_back(std::move(d));
    }
    // All rows are read and the statement is reset before FindOp uses the same database.
    stmt.Reset();
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].Op = FindOp(db, ops[i]);
        out[i].State = DraftStateOf(out[i].Op);
    }
    return out;
}

// Drafts under "Koncepty": neither in the outbox nor sent.
bool InDrafts(const std::string& state) { return !IsSendingState(state); }

TDraftRow LocalRow(const TLocalDraft& d, const std::string& accountId) {
    const TJson& c = d.Content;
    TDraftRow r;
    r.Row = BaseRow(d.LocalId, accountId);
    // Draft lists show whom a draft goes to where mail lists show the sender.
    r.Row["sender"] = TextOf(c, "to");
    r.Row["subject"] = TextOf(c, "subject");
    r.Row["date"] = d.Updated;
    // Size of both body forms plus the files: 10 bytes of text, 30 of HTML and one file of 1000
    // give 1040.
    r.Row["bytes"] = static_cast<std::int64_t>(TextOf(c, "text").size() + TextOf(c, "html").size()) +
                     FilesBytes(c.value("files", TJson()));
    r.Row["count"] = CountOf(c.value("files", TJson()));
    r.Row["state"] = d.State;
    r.Subject = TextOf(c, "subject");
    // The line breaks keep a one-line search from matching across two fields: "anna" and "bob" are
    // not found as "annabob".
    r.Search = TextOf(c, "to") + "\n" + TextOf(c, "cc") + "\n" + TextOf(c, "bcc") + "\n" + TextOf(c, "text");
    return r;
}

// Server drafts that no local draft stands for.
std::vector<TDraftRow> ServerRows(TDatabase& db, const std::string& accountId) {
    std::vector<TDraftRow> out;
    // A server draft is left out when a local one links to it by draft_id, or carries its id as
    // local_id, as happens when DraftDetail's result is saved under the same id. The test draft_id
    // <> '' also drops NULL, and a single NULL in a NOT IN list would leave no rows at all.
    auto stmt = db.Prepare(
        "SELECT draft_id, summary, content FROM drafts WHERE draft_id NOT IN"
        " (SELECT draft_id FROM local_drafts WHERE draft_id <> '' UNION SELECT local_id FROM local_drafts)");
    while (stmt.Step()) {
        const TJson s = TJson::parse(stmt.Text(1), nullptr, false);
        // Content may be NULL, so the visible columns come from the summary and content only adds
        // to the search text.
        const TJson c = stmt.IsNull(2) ? TJson() : TJson::parse(stmt.Text(2), nullptr, false);
        TDraftRow r;
        r.Row = BaseRow(stmt.Text(0), accountId);
        r.Row["sender"] = TextOf(s, "to");
        r.Row["subject"] = TextOf(s, "subject");
        r.Row["date"] = TextOf(s, "updated");
        r.Row["bytes"] = IntOf(s, "bytes");
        r.Row["count"] = IntOf(s, "files");
        r.Row["state"] = "draft";
        r.Subject = TextOf(s, "subject");
        r.Search = TextOf(s, "to") + "\n" + TextOf(c, "cc") + "\n" + TextOf(c, "bcc") + "\n" + TextOf(c, "text");
        out.push_back(std::move(r));
    }
    return out;
}

// Gives one row per open operation, under the operation's id and not that of the message or draft.
// "target" says what it acts on: "m:" and a message id, or "d:" and a local draft id.
std::vector<TDraftRow> QueueRows(TDatabase& db, const std::string& accountId) {
    std::vector<TDraftRow> out;
    for (const TOpRow& op : OpenOps(db)) {
        TDraftRow r;
        r.Row = BaseRow(op.OpId, accountId);
        r.Row["action"] = op.Kind;
        r.Row["date"] = op.QueuedAt;
        if (IsFlagKind(op.Kind)) {
            const std::string messageId = TextOf(op.Payload, "message_id");
            r.Row["target"] = "m:" + messageId;
            r.Row["state"] = "pending";
            auto message = db.Prepare("SELECT data FROM messages WHERE id = ?1");
            message.Bind(1, messageId);
            // If the message is no longer stored, the operation is still listed with the blank
            // defaults of BaseRow.
            if (message.Step()) {
                const TJson m = TJson::parse(message.Text(0), nullptr, false);
                for (const char* name : {"name", "sender", "subject", "folder_id"}) r.Row[name] = TextOf(m, name);
                r.Row["bytes"] = IntOf(m, "bytes");
                for (const char* name : {"read", "answered", "pinned", "starred"}) r.Row[name] = BoolOf(m, name);
                r.Search = TextOf(m, "name") + "\n" + TextOf(m, "sender");
            }
        } else {
            // value() returns a copy, which this const reference keeps alive to the end of the
            // block.
            const TJson& d = op.Payload.value("draft", TJson());
            r.Row["target"] = "d:" + TextOf(d, "local_id");
            r.Row["sender"] = TextOf(d, "to");
            r.Row["subject"] = TextOf(d, "subject");
            r.Row["bytes"] = FilesBytes(op.Payload.value("files", TJson()));
            r.Row["count"] = CountOf(op.Payload.value("files", TJson()));
            r.Row["state"] = DraftStateOf(op);
            r.Search = TextOf(d, "to") + "\n" + TextOf(d, "cc") + "\n" + TextOf(d, "text");
        }
        // Read back from the row so that both branches feed the subject search alike.
        r.Subject = r.Row["subject"].get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

// Expects a mode already checked by ListDraftRows; an unknown one would be handled like "drafts"
// but without the server rows.
std::vector<TDraftRow> RowsOf(TDatabase& db, const std::string& accountId, const std::string& mode) {
    if (mode == "queue") return QueueRows(db, accountId);
    std::vector<TDraftRow> rows;
    // The two modes use different tests, so a draft in a sending state that is not an outbox state
    // shows up in neither list.
    for (const TLocalDraft& d : LocalDrafts(db))
        if (mode == "outbox" ? IsOutboxState(d.State) : InDrafts(d.State)) rows.push_back(LocalRow(d, accountId));
    if (mode == "drafts")
        for (TDraftRow& r : ServerRows(db, accountId)) rows.push_back(std::move(r));
    return rows;
}

// `needle` must already be in lower case, as ListDraftRows prepares it once for all rows; the
// row's own texts are lowered here.
bool Matches(const TDraftRow& r, const std::string& needle, bool subjectOnly) {
    if (needle.empty()) return true;
    if (LowerAscii(r.Subject).find(needle) != std::string::npos) return true;
    return !subjectOnly && LowerAscii(r.Search).find(needle) != std::string::npos;
}

// The value a list column sorts by; text columns compare as lower case.
TJson SortKey(const TJson& row, const std::string& sort) {
    // Sizes and counts stay numbers, so 9 sorts before 10; as text they would come the other way
    // round.
    if (sort == "bytes") return row["bytes"];
    if (sort == "attachments") return row["count"];
    if (sort == "subject") return LowerAscii(row["subject"].get<std::string>());
    // Draft rows have an empty name, so they sort by the recipient held in "sender".
    if (sort == "sender") return LowerAscii(row["name"].get<std::string>() + row["sender"].get<std::string>());
    if (sort == "folder") return row.value("state", "");
    // An unknown column name sorts by date as well.
    return row["date"];
}

}  // namespace

// Builds and sorts every matching row before cutting out the page, so Total counts all matches and
// not just the rows returned. An unknown mode gives the page as first constructed.
TDraftListPage ListDraftRows(TDatabase& box, const std::string& accountId, const TDraftListQuery& query) {
    TDraftListPage page;
    if (query.Mode != "drafts" && query.Mode != "outbox" && query.Mode != "queue") return page;
    const std::string needle = LowerAscii(query.Query);
    std::vector<TDraftRow> rows;
    for (TDraftRow& r : RowsOf(box, accountId, query.Mode))
        if (Matches(r, needle, query.SubjectOnly)) rows.push_back(std::move(r));
    std::stable_sort(rows.begin(), rows.end(), [&query](const TDraftRow& x, const TDraftRow& y) {
        const TJson a = SortKey(x.Row, query.Sort), b = SortKey(y.Row, query.Sort);
        // Descending swaps the operands instead of negating the result: a negated "less" would be
        // true for equal keys, which std::stable_sort does not allow.
        if (a != b) return query.Descending ? b < a : a < b;
        // Equal keys go by ascending id in both directions, so rows do not change places between
        // one page request and the next.
        return x.Row["id"].get<std::string>() < y.Row["id"].get<std::string>();
    });
    page.Total = static_cast<std::int64_t>(rows.size());
    // Both ends are held inside the list. With 25 rows, offset 20 and limit 10 give rows 20 to 24;
    // offset 40 gives an empty page, and so does a negative limit.
    const std::int64_t from = std::clamp<std::int64_t>(query.Offset, 0, page.Total);
    const std::int64_t to = std::clamp<std::int64_t>(from + std::max<std::int64_t>(query.Limit, 0), from, page.Total);
    for (std::int64_t i = from; i < to; ++i) page.Rows.push_back(std::move(rows[static_cast<std::size_t>(i)].Row));
    return page;
}

// Looks for a local draft first and falls back to the server's copy. The result is JSON null when
// neither has the id.
TJson DraftDetail(TDatabase& box, const std::string& accountId, const std::string& id) {
    const std::vector<TLocalDraft> local = LocalDrafts(box, id);
    if (!local.empty()) {
        const TLocalDraft& d = local.front();
        // Starts from the whole content, so keys not named here pass through, apart from the one
        // erased below. The loop then sets each text field, and "files" is made an array if it is
        // missing or of another type.
        TJson out = d.Content;
        for (const char* name : {"sender", "to", "cc", "bcc", "subject", "text", "html", "reply_to_id"})
            out[name] = TextOf(d.Content, name);
        if (!out.value("files", TJson()).is_array()) out["files"] = TJson::array();
        out["id"] = d.LocalId;
        out["local_id"] = d.LocalId;
        out["account_id"] = accountId;
        out["version"] = d.Version;
        out["state"] = d.State;
        // True only for a send operation that was attempted; any other kind of operation leaves it
        // false.
        out["attempted"] = d.Op && d.Op->Kind == "send" && d.Op->Attempted;
        out["date"] = d.Updated;
        out.erase("allow_plain_text");
        return out;
    }
    auto stmt = box.Prepare("SELECT revision, summary, content FROM drafts WHERE draft_id = ?1");
    stmt.Bind(1, id);
    if (!stmt.Step()) return nullptr;
    const TJson summary = TJson::parse(stmt.Text(1), nullptr, false);
    const TJson content = stmt.IsNull(2) ? TJson() : TJson::parse(stmt.Text(2), nullptr, false);
    // The full content is used when it is stored and parses to an object, otherwise the summary.
    // "stored" tells the caller which case it got, and files are listed only in the first.
    const TJson& source = content.is_object() ? content : summary;
    TJson files = TJson::array();
    if (content.is_object() && content.value("files", TJson()).is_array())
        for (const TJson& f : content["files"])
            files.push_back({{"name", TextOf(f, "name")}, {"bytes", IntOf(f, "bytes")}, {"sha256", TextOf(f, "sha256")},
                             {"type", TextOf(f, "type", "application/octet-stream")}});
    // A server draft is continued under its own id; saving it then replaces it on the server.
    TJson out{{"id", id}, {"local_id", id}, {"account_id", accountId}, {"draft_id", id},
              {"base_revision", stmt.Text(0)}, {"version", 0}, {"state", "draft"}, {"attempted", false},
              {"files", files}, {"stored", content.is_object()}, {"date", TextOf(source, "updated")}};
    for (const char* name : {"sender", "to", "cc", "bcc", "subject", "text", "html", "reply_to_id"})
        out[name] = TextOf(source, name);
    return out;
}

TDraftCounts CountDrafts(TDatabase& box) {
    TDraftCounts counts;
    // Counts operations of every kind, flag changes included, so it can differ from Queued, which
    // counts drafts. COUNT(*) without grouping gives exactly one row.
    auto pending = box.Prepare("SELECT COUNT(*) FROM ops WHERE state IN ('queued', 'claimed')");
    pending.Step();
    counts.Pending = pending.Int(0);
    pending.Reset();
    for (const TLocalDraft& d : LocalDrafts(box)) {
        // The outbox test comes first, so a draft is counted once at most; one in neither group is
        // not counted.
        if (IsOutboxState(d.State)) ++counts.Queued;
        else if (InDrafts(d.State)) ++counts.Drafts;
    }
    // Only the number of rows matters here, so the account id is left empty.
    counts.Drafts += static_cast<std::int64_t>(ServerRows(box, "").size());
    return counts;
}

// Folds the conflict rows of one message into a single object, with the local and server values
// keyed by flag field. Returns JSON null when there is no conflict.
TJson FlagConflict(TDatabase& box, const std::string& messageId) {
    auto stmt = box.Prepare(
        "SELECT kind, local_value, server_value, at FROM flag_conflicts WHERE message_id = ?1 ORDER BY kind");
    stmt.Bind(1, messageId);
    TJson kinds = TJson::array(), local = TJson::object(), server = TJson::object();
    std::string at;
    while (stmt.Step()) {
        const std::string kind = stmt.Text(0);
        kinds.push_back(kind);
        local[FlagField(kind)] = stmt.Int(1) != 0;
        server[FlagField(kind)] = stmt.Int(2) != 0;
        // Keeps the greatest time by text comparison, which is the latest only while all times are
        // written in one sortable format.
        at = std::max(at, stmt.Text(3));
    }
    if (kinds.empty()) return nullptr;
    return TJson{{"kinds", kinds}, {"local", local}, {"server", server}, {"at", at}};
}

}  // namespace lorivan::store
