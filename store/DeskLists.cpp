// Local mail interface: the folder summaries, the message list, details, the saved view and this computer's preferences.
#include <algorithm>
#include <map>
#include <set>

#include "store/DeskQuery.h"
#include "store/Errors.h"
#include "store/ListColumns.h"
#include "store/LocalChanges.h"
#include "store/LocalPrefs.h"
#include "store/Schema.h"
#include "store/Search.h"
#include "store/Store.h"

namespace lorivan::store {

namespace {

constexpr const char* kUnknownAccount = "unknown_account";
constexpr std::int64_t kMaxPageRows = 500;
constexpr std::int64_t kMaxOffset = 1000000000;
constexpr std::size_t kMaxStarts = 1000;
constexpr std::size_t kMaxSavedObject = 256 * 1024;  // a view or a preference object, as JSON text
// A UTF-8 character takes at most four bytes, so no query of kMaxQueryChars characters is refused
// for its bytes.
constexpr std::size_t kMaxQueryBytes = 4 * kMaxQueryChars;
constexpr std::int64_t kMaxTreeLabels = 1000;

// These modes are answered by QueryMailPage through a TMailFilter, those of IsDraftMode by
// DraftPage. A name in neither group is refused by ReadListRequest.
bool IsMailMode(const std::string& mode) { return mode == "mail" || mode == "unread" || mode == "sent"; }
bool IsDraftMode(const std::string& mode) { return mode == "drafts" || mode == "outbox" || mode == "queue"; }

// The stored account list, in the server's order.
TJson StoredAccounts(TAccount& account) {
    // With exceptions off, broken JSON parses to a discarded value, which is no array, so damaged
    // text reads as an empty list.
    TJson accounts = TJson::parse(account.Meta("accounts", "[]"), nullptr, false);
    return accounts.is_array() ? accounts : TJson::array();
}

TJson AccountEntry(const TJson& accounts, const std::string& id) {
    for (const TJson& a : accounts)
        if (TextOf(a, "id") == id) return a;
    // An empty object, not null, so that callers can ask it for "folders" and get their default.
    return TJson::object();
}

// Accounts whose scope names folders: those the lists and the tree show, in the order of
// the stored account list.
std::vector<std::string> SynchronisedAccounts(const TJson& settings, const TJson& accounts) {
    std::set<std::string> synced;
    const TJson scopes = settings.value("scopes", TJson::array());
    if (scopes.is_array())
        for (const TJson& s : scopes)
            if (s.is_object() && IsIdText(s.value("account", TJson())) && s.value("folders", TJson()).is_array() &&
                !s["folders"].empty())
                synced.insert(s["account"].get<std::string>());
    std::vector<std::string> ordered;
    for (const TJson& a : accounts) {
        const std::string id = TextOf(a, "id");
        // erase returns 1 only the first time, so an id listed twice appears once. What stays in
        // the set are scopes the account list does not know; they follow in id order: accounts b,
        // a with scopes a, b, z give b, a, z.
        if (synced.erase(id)) ordered.push_back(id);
    }
    ordered.insert(ordered.end(), synced.begin(), synced.end());
    return ordered;
}

// Looser than SynchronisedAccounts: a scope without folders counts here too, so such an account is
// known and gets an empty reply while it has no mailbox.
bool InScopes(const TJson& settings, const std::string& id) {
    const TJson scopes = settings.value("scopes", TJson::array());
    if (scopes.is_array())
        for (const TJson& s : scopes)
            if (s.is_object() && TextOf(s, "account") == id) return true;
    return false;
}

// The folders of an account whose role is the sent mail.
std::vector<std::string> SentFolders(const TJson& accountEntry) {
    std::vector<std::string> out;
    for (const TJson& f : accountEntry.value("folders", TJson::array())) {
        std::string role = TextOf(f, "role");
        // Roles are accepted with or without the leading backslash of IMAP special-use names and
        // in either case: "\Sent", "SENT" and "sent" all match.
        if (!role.empty() && role[0] == '\\') role.erase(0, 1);
        for (char& c : role)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (role == "sent" && IsIdText(f.value("id", TJson()))) out.push_back(f["id"].get<std::string>());
    }
    return out;
}

// What one list request asks for, checked.
struct TListRequest {
    std::string Mode = "mail";
    std::optional<std::string> Folder;
    std::string Query;
    std::string Match;  // the query as a full-text expression
    bool SubjectOnly = false;
    bool Unread = false;
    std::string Label;
    TListOrder Order;
    std::int64_t Limit = 100;
};

// Checks the arguments alone, so DeskPage and List refuse a bad request before they open an
// account. defaultLimit applies when no limit is sent: 100 for DeskPage, 60 for List.
TListRequest ReadListRequest(const TArgs& a, std::int64_t defaultLimit) {
    TListRequest r;
    r.Mode = a.OptStr("mode", 16).value_or("mail");
    if (!IsMailMode(r.Mode) && !IsDraftMode(r.Mode)) TArgs::Bad();
    // An empty folder name counts as none; kept as it is, it would become a filter on a folder
    // called "".
    const std::string folder = a.OptStr("folder").value_or("");
    if (!folder.empty()) r.Folder = folder;
    r.Query = a.OptStr("query", kMaxQueryBytes).value_or("");
    r.SubjectOnly = a.Bool("subjectOnly", false);
    r.Match = SearchExpression(r.Query, r.SubjectOnly);
    r.Unread = a.Bool("unread", false);
    r.Label = a.OptStr("label").value_or("");
    if (a.Has("sort")) {
        const std::optional<TListSort> sort = ListSortOf(a.Str("sort", 32));
        if (!sort) TArgs::Bad();
        r.Order.Sort = *sort;
    }
    r.Order.Descending = a.Bool("descending", true);
    // Larger pages are cut to the cap rather than refused: the page asks for what it shows.
    r.Limit = std::clamp<std::int64_t>(a.OptInt("limit", defaultLimit, INT64_MIN / 2, INT64_MAX / 2), 1, kMaxPageRows);
    return r;
}

std::map<std::string, std::int64_t> ReadStarts(const TArgs& a) {
    std::map<std::string, std::int64_t> starts;
    if (!a.Has("starts")) return starts;
    const TJson& given = a.Obj("starts");
    if (given.size() > kMaxStarts) throw TStoreError(codes::kTooLarge);
    for (auto it = given.begin(); it != given.end(); ++it) {
        if (it.key().size() > kMaxIdLength) throw TStoreError(codes::kTooLarge);
        // Wrapped as a one-field object so that TArgs applies its own type and range check to the
        // value.
        const TJson wrapped{{"n", it.value()}};
        starts[it.key()] = TArgs(wrapped).Int("n", 0, kMaxOffset);
    }
    return starts;
}

// Turns a request into the filter for one mailbox. `empty` is set when sent mode can match
// nothing; the caller must then skip the query, since the filter itself does not carry that
// restriction.
TMailFilter FilterFor(const TListRequest& r, const TJson& accountEntry, bool& empty) {
    TMailFilter filter;
    filter.Folder = r.Folder;
    filter.UnreadOnly = r.Unread || r.Mode == "unread";
    filter.Label = r.Label;
    filter.Match = r.Match;
    empty = false;
    if (r.Mode == "sent") {
        // A folder named in the request must be one of the sent folders. Without a name, a single
        // sent folder goes in Folder, several go in AnyOfFolders, and none makes the result empty.
        const std::vector<std::string> sent = SentFolders(accountEntry);
        if (r.Folder) empty = std::find(sent.begin(), sent.end(), *r.Folder) == sent.end();
        else if (sent.size() == 1) filter.Folder = sent[0];
        else if (sent.empty()) empty = true;
        else filter.AnyOfFolders = sent;
    }
    return filter;
}

// Draft lists search with the raw Query, not with Match. Folder, Label and Unread of the request
// are not passed on, so they have no effect here.
TBoxPage DraftPage(TDatabase& box, const std::string& accountId, const TListRequest& r, std::int64_t offset) {
    TDraftListQuery query;
    query.Mode = r.Mode;
    query.Query = r.Query;
    query.SubjectOnly = r.SubjectOnly;
    query.Sort = ListSortKey(r.Order.Sort);
    query.Descending = r.Order.Descending;
    query.Offset = offset;
    query.Limit = r.Limit;
    TDraftListPage drafts = ListDraftRows(box, accountId, query);
    TBoxPage page;
    page.Total = drafts.Total;
    for (TJson& row : drafts.Rows) {
        if (static_cast<std::int64_t>(page.Rows.size()) >= r.Limit) break;
        row["account_id"] = accountId;
        page.Rows.push_back(KeyedRow(std::move(row), r.Order.Sort));
    }
    return page;
}

// A file is `available` when blob_refs has a row for it: file 7 of message 42 is looked up as
// "m/42/7". A file without an id is still listed, as not available.
TJson AttachmentsOf(TDatabase& box, const std::string& messageId, const TJson& message) {
    TJson out = TJson::array();
    for (const TJson& file : message.value("attachments", TJson::array())) {
        if (!file.is_object()) continue;
        const std::string id = TextOf(file, "id");
        // The statement ends with each pass and goes back to the cache, so the next pass reuses
        // it.
        auto stored = box.Prepare("SELECT 1 FROM blob_refs WHERE ref = ?1");
        stored.Bind(1, "m/" + messageId + "/" + id);
        out.push_back(TJson{{"id", id},
                            {"name", TextOf(file, "name")},
                            {"type", TextOf(file, "type", "application/octet-stream")},
                            {"bytes", IntOf(file, "bytes")},
                            {"available", !id.empty() && stored.Step()},
                            {"inline", BoolOf(file, "inline")},
                            {"cid", TextOf(file, "cid")},
                            {"external", BoolOf(file, "external")}});
    }
    return out;
}

// Gives null both for an unknown id and for a message whose stored JSON is not an object.
TJson MailDetail(TDatabase& box, const std::string& accountId, const std::string& id) {
    auto stmt = box.Prepare("SELECT data, revision, body_revision FROM messages WHERE id = ?1");
    stmt.Bind(1, id);
    if (!stmt.Step()) return nullptr;
    const TJson m = TJson::parse(stmt.Text(0), nullptr, false);
    // Copied out before Reset, after which the row's columns can no longer be read.
    const std::string revision = stmt.Text(1);
    const std::string bodyRevision = stmt.Text(2);
    stmt.Reset();
    if (!m.is_object()) return nullptr;
    TJson body = nullptr;
    // A body counts only at the revision the message row names: with "3" there and "2" in bodies
    // the query finds nothing and `body` stays null, so an outdated text is not shown with a newer
    // message.
    auto stored = box.Prepare("SELECT text, html FROM bodies WHERE id = ?1 AND body_revision = ?2");
    stored.Bind(1, id).Bind(2, bodyRevision);
    if (stored.Step()) body = TJson{{"text", stored.Text(0)}, {"html", stored.Text(1)}};
    stored.Reset();
    TJson labels = TJson::array();
    for (const TJson& label : m.value("labels", TJson::array()))
        if (label.is_string()) labels.push_back(label);
    return TJson{{"id", id},
                 {"account_id", accountId},
                 {"revision", revision},
                 {"body_revision", bodyRevision},
                 {"read", BoolOf(m, "read")},
                 {"starred", BoolOf(m, "starred")},
                 {"answered", BoolOf(m, "answered")},
                 {"pinned", BoolOf(m, "pinned")},
                 {"labels", labels},
                 {"conflict", FlagConflict(box, id)},
                 {"name", TextOf(m, "name")},
                 {"sender", TextOf(m, "sender")},
                 {"sender_verified", BoolOf(m, "sender_verified")},
                 {"reply_to", TextOf(m, "reply_to")},
                 {"to", TextOf(m, "to")},
                 {"cc", TextOf(m, "cc")},
                 {"date", TextOf(m, "date")},
                 {"bytes", IntOf(m, "bytes")},
                 {"folder_id", TextOf(m, "folder_id")},
                 {"subject", TextOf(m, "subject")},
                 {"body", body},
                 {"attachments", AttachmentsOf(box, id, m)}};
}

// Stored and unread messages per folder; `box` is null for a mailbox not yet made.
TJson FolderCounts(TDatabase* box, const TJson& accountEntry) {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
    if (box) {
        auto stored = box->Prepare("SELECT folder_id, total, unread FROM list_counts WHERE total > 0");
        while (stored.Step()) counts[stored.Text(0)] = {stored.Int(1), stored.Int(2)};
    }
    TJson out = TJson::array();
    const auto add = [&out](const std::string& id, std::pair<std::int64_t, std::int64_t> c) {
        out.push_back(TJson{{"id", id}, {"total", c.first}, {"unread", c.second}});
    };
    // The account's folders in its own order, then any stored folder it no longer lists.
    for (const TJson& f : accountEntry.value("folders", TJson::array())) {
        const std::string id = TextOf(f, "id");
        if (id.empty()) continue;
        auto it = counts.find(id);
        // A listed folder without stored mail is reported with zeros. Erasing the others leaves in
        // `counts` the folders the account no longer lists: folders in, sent with counts in 5, old
        // 2 give in 5, sent 0, old 2.
        add(id, it == counts.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second);
        if (it != counts.end()) counts.erase(it);
    }
    for (const auto& [id, c] : counts) add(id, c);
    return out;
}

}  // namespace

// Can run on each opening, as existing tables are left alone. The CHECK holds desk_view to a
// single row, which the upsert in View relies on.
void PrepareDeskCommonSchema(TDatabase& db) {
    db.Exec(R"sql(
CREATE TABLE IF NOT EXISTS desk_view(k INTEGER PRIMARY KEY CHECK (k = 1), view TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS local_prefs(account TEXT PRIMARY KEY, prefs TEXT NOT NULL);
)sql");
}

void PrepareDeskBoxSchema(TDatabase& db) {
    PrepareListColumns(db);
    PrepareSearchIndex(db);
}

TJson TStore::DeskTree(TCall& call) {
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    const TJson accounts = StoredAccounts(account);
    TJson out = TJson::array();
    for (const std::string& id : SynchronisedAccounts(StoredSettings(account), accounts)) {
        const TJson entry = AccountEntry(accounts, id);
        // Each summary has the same fields: while an account has no mailbox, the zeros and the
        // empty label list stand. The preferences are loaded even then, as they do not come from
        // the box.
        TJson summary{{"id", id}, {"counts", TJson::array()}, {"pending", 0}, {"queued", 0}, {"drafts", 0},
                      {"labels", TJson::array()}, {"local", LoadLocalPrefs(account, id)}};
        TDatabase* box = account.Box(id, false);
        summary["counts"] = FolderCounts(box, entry);
        if (box) {
            const TDraftCounts drafts = CountDrafts(*box);
            summary["pending"] = drafts.Pending;
            summary["queued"] = drafts.Queued;
            summary["drafts"] = drafts.Drafts;
            // Sorting before the cut makes the choice stable: the first kMaxTreeLabels labels in
            // order.
            auto labels = box->Prepare("SELECT DISTINCT label FROM label_rows ORDER BY label LIMIT ?1");
            labels.Bind(1, kMaxTreeLabels);
            while (labels.Step()) summary["labels"].push_back(labels.Text(0));
        }
        out.push_back(std::move(summary));
    }
    return out;
}

// Merges one page from each account. Each is read up to the full limit from its own start, because
// all the leading rows may sit in one of them. With a limit of 100, a reply of 70 rows from A and
// 30 from B is continued by `starts` {"A": 70, "B": 30}.
TJson TStore::DeskPage(TCall& call) {
    const TArgs& a = call.Args;
    const std::string only = a.OptStr("account").value_or("");
    const TListRequest request = ReadListRequest(a, 100);
    const std::map<std::string, std::int64_t> starts = ReadStarts(a);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    const TJson settings = StoredSettings(account);
    const TJson accounts = StoredAccounts(account);
    std::vector<std::string> ids;
    if (only.empty()) {
        ids = SynchronisedAccounts(settings, accounts);
    } else {
        // Either a mailbox or a scope makes an account known; only an id with neither is refused.
        if (!account.BoxNumber(only) && !InScopes(settings, only)) throw TStoreError(kUnknownAccount);
        ids.push_back(only);
    }
    std::vector<TBoxPage> pages;
    std::int64_t total = 0;
    for (const std::string& id : ids) {
        TDatabase* box = account.Box(id, false);
        if (!box) continue;
        auto start = starts.find(id);
        const std::int64_t offset = start == starts.end() ? 0 : start->second;
        TBoxPage page;
        if (IsDraftMode(request.Mode)) {
            page = DraftPage(*box, id, request, offset);
        } else {
            bool empty = false;
            const TMailFilter filter = FilterFor(request, AccountEntry(accounts, id), empty);
            if (empty) continue;
            page = QueryMailPage(*box, id, filter, request.Order, offset, request.Limit);
        }
        // The totals are added whole, also for rows that the merge below cuts off.
        total += page.Total;
        pages.push_back(std::move(page));
    }
    // Rows are moved in: a list reply is built once, never copied.
    TJson rows = TJson::array();
    for (TJson& row : MergePages(pages, request.Order, request.Limit)) rows.push_back(std::move(row));
    TJson out = TJson::object();
    out["total"] = total;
    out["rows"] = std::move(rows);
    return out;
}

TJson TStore::List(TCall& call) {
    const TArgs& a = call.Args;
    const std::string id = a.Id("account");
    TListRequest request = ReadListRequest(a, 60);
    const std::int64_t offset = a.OptInt("offset", 0, 0, kMaxOffset);
    // A sort sent along is still checked by ReadListRequest, so a wrong name is refused, but it
    // does not change the order.
    request.Order = TListOrder{};  // newest first, the only order this list has
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    const TJson settings = StoredSettings(account);
    if (!account.BoxNumber(id) && !InScopes(settings, id)) throw TStoreError(kUnknownAccount);
    TDatabase* box = account.Box(id, false);
    if (!box) return TJson{{"total", 0}, {"rows", TJson::array()}};
    TBoxPage page;
    if (IsDraftMode(request.Mode)) {
        page = DraftPage(*box, id, request, offset);
    } else {
        bool empty = false;
        const TMailFilter filter = FilterFor(request, AccountEntry(StoredAccounts(account), id), empty);
        if (!empty) page = QueryMailPage(*box, id, filter, request.Order, offset, request.Limit);
    }
    TJson rows = TJson::array();
    // A single page needs no merge, so the rows are taken out of their keyed wrappers in the order
    // read.
    for (TListRow& row : page.Rows) rows.push_back(std::move(row.Row));
    TJson out = TJson::object();
    out["total"] = page.Total;
    out["rows"] = std::move(rows);
    return out;
}

TJson TStore::Detail(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string id = a.Id("id");
    const std::string mode = a.OptStr("mode", 16).value_or("mail");
    // Narrower than the list modes: a message from the unread or sent list is asked for as "mail",
    // and "outbox" or "queue" is refused.
    if (mode != "mail" && mode != "drafts") TArgs::Bad();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    if (!account.BoxNumber(accountId) && !InScopes(StoredSettings(account), accountId))
        throw TStoreError(kUnknownAccount);
    // Each account has its own database: an id of another account finds nothing here.
    TDatabase* box = account.Box(accountId, false);
    // A known account without a mailbox gives null; the error above is kept for unknown accounts.
    if (!box) return nullptr;
    return mode == "drafts" ? DraftDetail(*box, accountId, id) : MailDetail(*box, accountId, id);
}

// Works in both directions: with a "view" argument it saves, without one it returns the saved
// view. Null means that none is saved, that the stored text is no object, or that a save went
// through.
TJson TStore::View(TCall& call) {
    const TArgs& a = call.Args;
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& common = account.Common();
    if (!a.Has("view")) {
        auto stmt = common.Prepare("SELECT view FROM desk_view WHERE k = 1");
        if (!stmt.Step()) return nullptr;
        TJson view = TJson::parse(stmt.Text(0), nullptr, false);
        return view.is_object() ? view : TJson();
    }
    // The limit applies to the serialised text, at most 262144 bytes, as that is what the row
    // holds.
    const std::string text = Dump(a.Obj("view"));
    if (text.size() > kMaxSavedObject) throw TStoreError(codes::kTooLarge);
    auto save = common.Prepare(
        "INSERT INTO desk_view(k, view) VALUES (1, ?1) ON CONFLICT(k) DO UPDATE SET view = excluded.view");
    save.Bind(1, text).Run();
    return nullptr;
}

// Unlike in List, a mailbox alone does not make an account known here: the id must be in the
// stored account list or in a scope. Size and account are both checked before the save, so a
// refused call leaves the stored preferences as they were.
TJson TStore::DeskPrefs(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const TJson& prefs = a.Obj("prefs");
    if (Dump(prefs).size() > kMaxSavedObject) throw TStoreError(codes::kTooLarge);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    // Preferences belong to an account of this copy; any other id would only pile up rows.
    if (TextOf(AccountEntry(StoredAccounts(account), accountId), "id").empty() &&
        !InScopes(StoredSettings(account), accountId))
        throw TStoreError(kUnknownAccount);
    SaveLocalPrefs(account, accountId, prefs);
    return nullptr;
}

}  // namespace lorivan::store
