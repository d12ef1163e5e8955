// Local drafts, queued operations and flag conflicts as the local mail lists read them.
#include "store/LocalChanges.h"

namespace lorivan::store {

TDraftListPage ListDraftRows(TDatabase&, const std::string&, const TDraftListQuery&) { return {}; }
TJson DraftDetail(TDatabase&, const std::string&, const std::string&) { return nullptr; }
TDraftCounts CountDrafts(TDatabase&) { return {}; }
TJson FlagConflict(TDatabase&, const std::string&) { return nullptr; }

}  // namespace lorivan::store
