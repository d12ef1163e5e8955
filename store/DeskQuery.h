// One page of the message list of one mailbox, and the merge of several mailboxes' pages
// into one list in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/Args.h"
#include "store/Database.h"

namespace lorivan::store {

enum class TListSort { lsDate, lsSender, lsSubject, lsLabels, lsBytes, lsAttachments, lsFolder };

// The list column key ("date", "sender", ...) as a sort; nullopt for an unknown key.
std::optional<TListSort> ListSortOf(const std::string& key);
const char* ListSortKey(TListSort sort);

struct TListOrder {
    TListSort Sort = TListSort::lsDate;
    bool Descending = true;
};

// Which messages of a mailbox the list shows.
struct TMailFilter {
    std::optional<std::string> Folder;     // one folder; none: every folder
    std::vector<std::string> AnyOfFolders; // when not empty: only these folders (several sent folders)
    bool UnreadOnly = false;
    std::string Label;                     // empty: any
    std::string Match;                     // FTS5 expression, empty: no search
    // With a label or a search: true when its few messages are read one by one and sorted,
    // false when the list's index is walked in order and each entry is checked against them.
    bool FewMatches = false;
};

// Up to this many labelled or found messages are read one by one; more are found by walking
// the list's index, which stops once a page is full.
inline constexpr std::int64_t kFewMatches = 200;

// A list row with what the merge compares.
struct TListRow {
    TJson Row;
    std::string Text;        // text sort key, or the date for the date order
    std::int64_t Number = 0; // number sort key (sizes, attachment counts)
    std::string Date;
    std::int64_t RowId = 0;
    std::size_t Source = 0;  // which mailbox of the merge
};

struct TBoxPage {
    std::int64_t Total = 0;
    std::vector<TListRow> Rows;
};

// The SQL of one page: fixed text chosen by the filter's shape and the order, never by values.
std::string MailPageSql(const TMailFilter& filter, const TListOrder& order);

// Counts the list and chooses how a label or search is applied (`FewMatches`).
std::int64_t CountMail(TDatabase& box, TMailFilter& filter);

TBoxPage QueryMailPage(TDatabase& box, const std::string& accountId, TMailFilter filter,
                       const TListOrder& order, std::int64_t offset, std::int64_t limit);

// The merge key of a row that came from elsewhere (drafts and queued operations).
TListRow KeyedRow(TJson row, TListSort sort);

// The first `limit` rows of all pages in list order. Each page is already in that order,
// and its rows keep their order, so every mailbox advances by exactly the rows it gave.
std::vector<TJson> MergePages(std::vector<TBoxPage>& pages, const TListOrder& order, std::int64_t limit);

}  // namespace lorivan::store
