// Stored files for the user: reading parts, opening, saving and dragging them, and detail windows.
#include "store/Errors.h"
#include "store/Store.h"

namespace lorivan::store {

TJson TStore::ReadPart(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::Popup(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::OpenNative(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::SaveFiles(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::DragFiles(TCall&) { throw TStoreError(codes::kInvalidMethod); }
TJson TStore::OpenFile(TCall&) { throw TStoreError(codes::kInvalidMethod); }

}  // namespace lorivan::store
