// Tables of the common database and of each mailbox database.
#pragma once

#include "store/Database.h"

namespace lorivan::store {

void PrepareCommonSchema(TDatabase& db);
void PrepareBoxSchema(TDatabase& db);

// Tables of the local mail interface, each kept beside the code that owns them; called by
// the two functions above.
void PrepareDeskCommonSchema(TDatabase& db);   // DeskLists.cpp: saved view, local preferences
void PrepareDeskBoxSchema(TDatabase& db);      // DeskLists.cpp: list columns and indexes
void PrepareImageCommonSchema(TDatabase& db);  // RemoteImages.cpp: the always-show switch
void PrepareImageBoxSchema(TDatabase& db);     // RemoteImages.cpp: fetched remote images
void PrepareWorkBoxSchema(TDatabase& db);      // Work.cpp: work copies, local drafts, conflicts

}  // namespace lorivan::store
