// A stored message as the local mail interface's calls name it: by id and the body revision
// the page saw, so that a call about an older revision never reaches a newer one's content.
#pragma once

#include <string>

#include "store/Args.h"
#include "store/Database.h"

namespace lorivan::store {

// The stored message object; raises "missing" when the message is not stored and "conflict"
// when its body revision is no longer `bodyRevision`.
TJson StoredMessageAt(TDatabase& db, const std::string& messageId, const std::string& bodyRevision);

// The message's attachment entry with that id; nullptr when the message lists none.
const TJson* AttachmentEntry(const TJson& message, const std::string& attachmentId);

}  // namespace lorivan::store
