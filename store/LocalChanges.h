// What the local mail lists read of local drafts, queued operations and flag conflicts
// (kept by Work.cpp and Outgoing.cpp), so that lists and details need not know their tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/Args.h"
#include "store/Database.h"

namespace lorivan::store {

// A page of rows of one mailbox in a draft mode: "drafts", "outbox" or "queue".
struct TDraftListQuery {
    std::string Mode;
    std::string Query;         // the user's search text, empty for none
    bool SubjectOnly = false;
    std::string Sort = "date"; // a list column key
    bool Descending = true;
    std::int64_t Offset = 0;
    std::int64_t Limit = 100;
};

struct TDraftListPage {
    std::int64_t Total = 0;
    // Rows as the list shows them: id, account_id, name, sender, subject, date, bytes, count,
    // folder_id, labels, read, answered, pinned, starred, and state (draft modes), action and
    // target (queue mode).
    std::vector<TJson> Rows;
};

TDraftListPage ListDraftRows(TDatabase& box, const std::string& accountId, const TDraftListQuery& query);

// A draft of the "drafts" detail mode (local or server draft), or null when it is gone.
TJson DraftDetail(TDatabase& box, const std::string& accountId, const std::string& id);

struct TDraftCounts {
    std::int64_t Pending = 0;  // local changes not yet applied by the server
    std::int64_t Queued = 0;   // messages waiting to be sent
    std::int64_t Drafts = 0;   // drafts shown under "Koncepty"
};
TDraftCounts CountDrafts(TDatabase& box);

// The flag conflict of a message as the reading pane shows it, or null without one.
TJson FlagConflict(TDatabase& box, const std::string& messageId);

}  // namespace lorivan::store
