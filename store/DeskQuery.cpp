// The message list of one mailbox read from the list columns' indexes, and the merge of
// several mailboxes. SQL text is put together only from the fixed pieces below; every
// value the page sends is a bound parameter.
#include "store/DeskQuery.h"

#include <algorithm>
#include <array>
#include <climits>

#include "store/ListColumns.h"

namespace lorivan::store {

namespace {

// Ties a sort to the key the page sends, the SQL column and the kind of value compared. Numeric
// decides whether a row's sort value sits in TListRow::Number or TListRow::Text, so QueryMailPage,
// KeyedRow and Before must agree on it.
struct TSortColumn {
    TListSort Sort;
    const char* Key;     // the list column key the page uses
    const char* Column;  // the indexed column
    bool Numeric;
};

constexpr std::array<TSortColumn, 7> kSorts = {{
    {TListSort::lsDate, "date", "m.date", false},
    {TListSort::lsSender, "sender", "m.list_sender", false},
    {TListSort::lsSubject, "subject", "m.list_subject", false},
    {TListSort::lsLabels, "labels", "m.list_labels", false},
    {TListSort::lsBytes, "bytes", "m.list_bytes", true},
    {TListSort::lsAttachments, "attachments", "m.list_count", true},
    {TListSort::lsFolder, "folder", "m.folder_id", false},
}};

const TSortColumn& ColumnOf(TListSort sort) {
    for (const TSortColumn& c : kSorts)
        if (c.Sort == sort) return c;
    // A sort without a row in kSorts is treated as the date order, so a new TListSort value needs
    // its row there.
    return kSorts[0];
}

// Equal sort values fall back to the date (newest first in the natural direction of the
// column, as the indexes hold them) and then to the storage order.
std::string OrderClause(const TListOrder& order) {
    const char* dir = order.Descending ? " DESC" : " ASC";
    const char* opposite = order.Descending ? " ASC" : " DESC";
    // The date order has no separate date tie-break. Another column gives, for sender ascending,
    // "m.list_sender ASC, m.date DESC, m.rowid ASC". Before repeats this order in C++, and the two
    // must change together, or merged pages come out misordered.
    if (order.Sort == TListSort::lsDate) return std::string(" ORDER BY m.date") + dir + ", m.rowid" + dir;
    return std::string(" ORDER BY ") + ColumnOf(order.Sort).Column + dir + ", m.date" + opposite + ", m.rowid" + dir;
}

// Parameter numbers are fixed per condition, so a condition left out does not shift the others.
// "WHERE 1" lets each piece start with AND.
std::string WhereClause(const TMailFilter& filter) {
    std::string where = " WHERE 1";
    if (filter.Folder) where += " AND m.folder_id = ?1";
    // The folder ids travel as one JSON array, which keeps the SQL text the same for however many
    // folders there are.
    if (!filter.AnyOfFolders.empty()) where += " AND m.folder_id IN (SELECT value FROM json_each(?4))";
    if (filter.UnreadOnly) where += " AND m.list_unread = 1";
    // A unary plus keeps SQLite from driving the query by the set; see TMailFilter::FewMatches.
    const char* rowid = filter.FewMatches ? " AND m.rowid IN" : " AND +m.rowid IN";
    if (!filter.Label.empty()) where += std::string(rowid) + " (SELECT message FROM label_rows WHERE label = ?2)";
    if (!filter.Match.empty()) where += std::string(rowid) + " (SELECT rowid FROM search WHERE search MATCH ?3)";
    return where;
}

// Each test here mirrors the one in WhereClause that emits the placeholder; change both together.
void BindFilter(TStatement& stmt, const TMailFilter& filter) {
    if (filter.Folder) stmt.Bind(1, *filter.Folder);
    if (!filter.Label.empty()) stmt.Bind(2, filter.Label);
    if (!filter.Match.empty()) stmt.Bind(3, filter.Match);
    if (!filter.AnyOfFolders.empty()) stmt.Bind(4, Dump(TJson(filter.AnyOfFolders)));
}

// Parsing does not throw: malformed text gives a value that is not an array, so the result is an
// empty list. Entries that are not strings are dropped.
TJson LabelList(const std::string& text) {
    TJson labels = TJson::array();
    const TJson parsed = TJson::parse(text, nullptr, false);
    if (parsed.is_array())
        for (const TJson& label : parsed)
            if (label.is_string()) labels.push_back(label);
    return labels;
}

int Compare(const std::string& a, const std::string& b) { return a < b ? -1 : (b < a ? 1 : 0); }
// Comparing instead of subtracting avoids overflow for values far apart.
int Compare(std::int64_t a, std::int64_t b) { return a < b ? -1 : (b < a ? 1 : 0); }

// True when `a` comes before `b` in the list.
bool Before(const TListRow& a, const TListRow& b, const TListOrder& order) {
    // The sign turns an ascending comparison into the wanted direction. Descending by bytes with
    // 500 against 200: c is 1, times -1 is below zero, so the 500 row comes first.
    const int sign = order.Descending ? -1 : 1;
    const bool numeric = ColumnOf(order.Sort).Numeric;
    int c = numeric ? Compare(a.Number, b.Number) : Compare(a.Text, b.Text);
    if (c != 0) return c * sign < 0;
    if (order.Sort != TListSort::lsDate) {
        c = Compare(a.Date, b.Date);
        // The test is reversed because dates run against the column's direction: in ascending
        // order a newer `a` gives c = 1 and comes first.
        if (c != 0) return c * sign > 0;
    }
    c = Compare(a.RowId, b.RowId);
    // Row ids are unique only within one mailbox, so the mailbox index settles equal ones.
    if (c == 0) c = Compare(static_cast<std::int64_t>(a.Source), static_cast<std::int64_t>(b.Source));
    return c * sign < 0;
}

}  // namespace

std::optional<TListSort> ListSortOf(const std::string& key) {
    for (const TSortColumn& c : kSorts)
        if (key == c.Key) return c.Sort;
    return std::nullopt;
}

const char* ListSortKey(TListSort sort) { return ColumnOf(sort).Key; }

// QueryMailPage reads the columns by position: the sort value is 6 and the extracted JSON fields
// start at 7. Parameters 5 and 6 are bound there too, the others by BindFilter.
std::string MailPageSql(const TMailFilter& filter, const TListOrder& order) {
    return std::string("SELECT m.id, m.folder_id, m.date, m.list_bytes, m.list_count, m.rowid, ") +
           ColumnOf(order.Sort).Column +
           ", json_extract(m.data, '$.read'), json_extract(m.data, '$.answered'), json_extract(m.data, '$.labels'),"
           " json_extract(m.data, '$.name'), json_extract(m.data, '$.sender'), json_extract(m.data, '$.subject'),"
           " json_extract(m.data, '$.pinned'), json_extract(m.data, '$.starred')"
           " FROM messages m" + WhereClause(filter) + OrderClause(order) + " LIMIT ?5 OFFSET ?6";
}

// Must run before MailPageSql on the same filter, because it sets the FewMatches that WhereClause
// reads.
std::int64_t CountMail(TDatabase& box, TMailFilter& filter) {
    const bool narrowed = filter.Folder || !filter.AnyOfFolders.empty() || filter.UnreadOnly;
    if (filter.Label.empty() && filter.Match.empty()) {
        // The per-folder counts the triggers keep.
        std::string sql = filter.UnreadOnly ? "SELECT COALESCE(SUM(unread), 0) FROM list_counts"
                                            : "SELECT COALESCE(SUM(total), 0) FROM list_counts";
        if (filter.Folder) sql += " WHERE folder_id = ?1";
        else if (!filter.AnyOfFolders.empty()) sql += " WHERE folder_id IN (SELECT value FROM json_each(?4))";
        auto count = box.Prepare(sql);
        BindFilter(count, filter);
        return count.Step() ? count.Int(0) : 0;
    }
    // Starts at the maximum so that the first set's count replaces it.
    std::int64_t matches = INT64_MAX;
    std::int64_t sets = 0;
    if (!filter.Label.empty()) {
        auto labelled = box.Prepare("SELECT COUNT(*) FROM label_rows WHERE label = ?1");
        labelled.Bind(1, filter.Label);
        matches = std::min(matches, labelled.Step() ? labelled.Int(0) : 0);
        ++sets;
    }
    if (!filter.Match.empty()) {
        auto found = box.Prepare("SELECT COUNT(*) FROM search WHERE search MATCH ?1");
        found.Bind(1, filter.Match);
        // With both a label and a search, the smaller set bounds the result: 5000 labelled and 30
        // found leave at most 30 messages, so FewMatches becomes true.
        matches = std::min(matches, found.Step() ? found.Int(0) : 0);
        ++sets;
    }
    filter.FewMatches = matches <= kFewMatches;
    // An empty set settles the count at zero. A single set with no other condition is the whole
    // list, so its size is the total; this relies on each set row standing for one distinct
    // message.
    if (matches == 0 || (sets == 1 && !narrowed)) return matches;
    auto count = box.Prepare("SELECT COUNT(*) FROM messages m" + WhereClause(filter));
    BindFilter(count, filter);
    return count.Step() ? count.Int(0) : 0;
}

// The filter is taken by value because CountMail writes to it.
TBoxPage QueryMailPage(TDatabase& box, const std::string& accountId, TMailFilter filter,
                       const TListOrder& order, std::int64_t offset, std::int64_t limit) {
    TBoxPage page;
    page.Total = CountMail(box, filter);
    // A page past the end still reports the total: with 40 messages, offset 40 returns no rows and
    // Total 40.
    if (page.Total <= offset || limit <= 0) return page;
    const TSortColumn& column = ColumnOf(order.Sort);
    auto rows = box.Prepare(MailPageSql(filter, order));
    BindFilter(rows, filter);
    rows.Bind(5, limit).Bind(6, offset);
    while (rows.Step()) {
        TListRow row;
        row.Date = rows.Text(2);
        row.RowId = rows.Int(5);
        if (column.Numeric) row.Number = rows.Int(6);
        else row.Text = rows.Text(6);
        // Filled key by key: an initializer list would build and copy a pair per field.
        TJson& out = row.Row = TJson::object();
        out["id"] = rows.Text(0);
        out["account_id"] = accountId;
        out["read"] = rows.Int(7) != 0;
        out["answered"] = rows.Int(8) != 0;
        out["labels"] = rows.IsNull(9) ? TJson::array() : LabelList(rows.Text(9));
        out["name"] = rows.Text(10);
        out["sender"] = rows.Text(11);
        out["subject"] = rows.Text(12);
        out["date"] = row.Date;
        out["bytes"] = rows.Int(3);
        out["count"] = rows.Int(4);
        out["folder_id"] = rows.Text(1);
        out["pinned"] = rows.Int(13) != 0;
        out["starred"] = rows.Int(14) != 0;
        page.Rows.push_back(std::move(row));
    }
    return page;
}

// Builds in C++ the sort values QueryMailPage reads from the columns, so these rows can be merged
// with stored ones. RowId stays 0.
TListRow KeyedRow(TJson row, TListSort sort) {
    TListRow keyed;
    keyed.Date = TextOf(row, "date");
    switch (sort) {
    case TListSort::lsDate: keyed.Text = keyed.Date; break;
    case TListSort::lsSender: {
        const std::string name = TextOf(row, "name");
        // A row without a name sorts by its sender.
        keyed.Text = FoldForSort(name.empty() ? TextOf(row, "sender") : name);
        break;
    }
    case TListSort::lsSubject: keyed.Text = FoldForSort(TextOf(row, "subject")); break;
    case TListSort::lsLabels: {
        std::string joined;
        // Labels keep their stored order: "Work" and "Home" become "Work, Home" before folding.
        for (const TJson& label : row.value("labels", TJson::array()))
            if (label.is_string()) joined += (joined.empty() ? "" : ", ") + label.get<std::string>();
        keyed.Text = FoldForSort(joined);
        break;
    }
    case TListSort::lsBytes: keyed.Number = IntOf(row, "bytes"); break;
    case TListSort::lsAttachments: keyed.Number = IntOf(row, "count"); break;
    case TListSort::lsFolder: keyed.Text = TextOf(row, "folder_id"); break;
    }
    // Moved last, since the keys above are read from the row.
    keyed.Row = std::move(row);
    return keyed;
}

// Repeatedly takes the first row among the pages' heads. The JSON is moved out, so the pages
// cannot be merged again.
std::vector<TJson> MergePages(std::vector<TBoxPage>& pages, const TListOrder& order, std::int64_t limit) {
    std::vector<std::size_t> next(pages.size(), 0);
    for (std::size_t p = 0; p < pages.size(); ++p)
        for (TListRow& row : pages[p].Rows) row.Source = p;
    std::vector<TJson> out;
    // The signed comparison makes a zero or negative limit return nothing.
    while (static_cast<std::int64_t>(out.size()) < limit) {
        std::optional<std::size_t> best;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            if (next[p] >= pages[p].Rows.size()) continue;
            if (!best || Before(pages[p].Rows[next[p]], pages[*best].Rows[next[*best]], order)) best = p;
        }
        // Every page is used up, so the result may be shorter than the limit.
        if (!best) break;
        out.push_back(std::move(pages[*best].Rows[next[*best]++].Row));
    }
    return out;
}

}  // namespace lorivan::store
