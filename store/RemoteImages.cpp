// Remote images of stored messages, fetched by the store itself and kept sealed with the copy.
#include "store/Errors.h"
#include "store/Schema.h"
#include "store/Store.h"

namespace lorivan::store {

void PrepareImageCommonSchema(TDatabase&) {}
void PrepareImageBoxSchema(TDatabase&) {}

TJson TStore::DeskImages(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::DeskImage(TCall&) { throw TStoreError(codes::kInvalidMethod); }

}  // namespace lorivan::store
