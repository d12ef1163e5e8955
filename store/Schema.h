// Tables of the common database and of each mailbox database.
#pragma once

#include "store/Database.h"

namespace lorivan::store {

void PrepareCommonSchema(TDatabase& db);
void PrepareBoxSchema(TDatabase& db);

}  // namespace lorivan::store
