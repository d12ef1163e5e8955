// Local mail interface: the folder summaries, the message list, details, the saved view and this computer's preferences.
#include "store/Errors.h"
#include "store/Schema.h"
#include "store/Store.h"

namespace lorivan::store {

void PrepareDeskCommonSchema(TDatabase&) {}
void PrepareDeskBoxSchema(TDatabase&) {}

TJson TStore::DeskTree(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::DeskPage(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::Detail(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::View(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::DeskPrefs(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::List(TCall&) { throw TStoreError(codes::kInvalidMethod); }

}  // namespace lorivan::store
