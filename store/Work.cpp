// Work copies of the editor, local drafts, the send queue and flag conflicts.
#include "store/Errors.h"
#include "store/Schema.h"
#include "store/Store.h"

namespace lorivan::store {

void PrepareWorkBoxSchema(TDatabase&) {}

TJson TStore::ResolveFlag(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::Cancel(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::Work(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::WorkList(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::DiscardWork(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::ForwardPart(TCall&) { throw TStoreError(codes::kInvalidMethod); }

}  // namespace lorivan::store
