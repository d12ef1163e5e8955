// The local side of the outgoing queue, shared by the editor's methods (Work.cpp,
// LocalDrafts.cpp), the replay (Outgoing.cpp) and the lists (LocalChanges.cpp): operation
// rows, the state words of local drafts, file references of drafts and work copies, and
// the optimistic flag values that queued operations put on stored messages.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/Args.h"
#include "store/Database.h"

namespace lorivan::store {

// One row of the outgoing queue.
struct TOpRow {
    std::int64_t Seq = 0;
    std::string OpId;
    std::string Kind;   // set_read, set_starred, save_draft, send
    std::string State;  // queued, claimed, done, failed
    bool Attempted = false;
    bool Waiting = false;
    TJson Payload;
    TJson Result;       // null before the server answered
    std::string QueuedAt;
};

std::optional<TOpRow> FindOp(TDatabase& db, const std::string& opId);
// Operations not yet finished (queued or claimed), oldest first.
std::vector<TOpRow> OpenOps(TDatabase& db);
bool IsOpen(const TOpRow& op);
bool IsFlagKind(const std::string& kind);
// The local draft an operation carries ("" for flags).
std::string LocalIdOf(const TOpRow& op);

// Adds an operation; the same change under the same id again is one operation, another
// change under a used id is "conflict". Notes when it was queued (for the queue list).
void QueueOperation(TDatabase& db, const std::string& opId, const std::string& kind, const TJson& payload);
void DeleteOperation(TDatabase& db, const std::string& opId);
void RewritePayload(TDatabase& db, std::int64_t seq, const TJson& payload);

// The state word of a local draft from its latest operation (none: "draft").
std::string DraftStateOf(const std::optional<TOpRow>& op);
// States in which the draft belongs to the outbox.
bool IsOutboxState(const std::string& state);
// States in which a send is under way or done, so the draft cannot be saved over.
bool IsSendingState(const std::string& state);

// File references: "l/<id>/<sha>" (files attached in the editor under a work id or the
// offline editor's local id) and "q/<local id>/<sha>" (files of a saved local draft).
std::string WorkRefPrefix(const std::string& id);
std::string DraftRefPrefix(const std::string& localId);
void DropRefs(TDatabase& db, const std::string& prefix);
void AddRef(TDatabase& db, const std::string& key, const std::string& sha256);

// True when another open document keeps a work copy of the same local draft: that window
// is editing it. Work copies of documents that are gone do not count.
bool EditedElsewhere(TDatabase& db, const std::string& localId, const std::string& workId, const std::string& token,
                     const std::function<bool(const std::string& token)>& documentOpen);

// Deletes a local draft with its file references; the caller drops unused blobs afterwards.
void DropLocalDraft(TDatabase& db, const std::string& localId);

// "read" or "starred" for a flag kind.
const char* FlagField(const std::string& kind);
// Sets one flag in the stored message data (nothing when the message is gone).
void SetStoredFlag(TDatabase& db, const std::string& messageId, const std::string& kind, bool value);
// Puts the values of the message's open flag operations back on its stored data, after the
// server's state replaced it.
void ReapplyOpenFlags(TDatabase& db, const std::string& messageId);
// Messages that have a flag operation still waiting for the server.
std::set<std::string> MessagesWithOpenFlags(TDatabase& db);
// Every local change of a message's read or starred state ends here, inside the caller's
// transaction: the one place where list columns kept beside the message are brought up to date.
void MessageFlagsChanged(TDatabase& db, const std::string& messageId);

// Lower-case ASCII copy, for case-insensitive matching of list searches.
std::string LowerAscii(std::string text);

}  // namespace lorivan::store
