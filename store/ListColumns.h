// The message list's sort and filter columns of a mailbox database, kept beside the whole
// message object so that every list order is read from an index instead of the JSON.
#pragma once

#include <string>
#include <string_view>

#include "store/Args.h"
#include "store/Database.h"

namespace lorivan::store {

// A text as the list sorts it: lower case, Latin letters without diacritics ("Šťáva" and
// "stava" sort together), leading spaces dropped, cut to a bounded length.
std::string FoldForSort(std::string_view text);

// Inserts or replaces a message from the server (the whole object in `data`, listed) with
// its list columns and label rows, in one write of the row.
void StoreMessage(TDatabase& db, const std::string& id, const TJson& message);

// Brings the list columns and the label rows of one stored message in line with its
// message object. Every writer that replaces a message's `data` calls it in the same
// transaction (the read state needs no call: it is derived from `data` by SQLite itself).
void UpdateListColumns(TDatabase& db, const std::string& id, const TJson& message);

// Adds the columns, label table and indexes to a mailbox database, filling them for
// messages stored by an older version.
void PrepareListColumns(TDatabase& db);

}  // namespace lorivan::store
