/*
 * Fetches a stored message only at the revision the caller saw, and finds attachment entries in
 * it.
 */
#include "store/StoredMessage.h"

#include "store/Errors.h"

namespace lorivan::store {

TJson StoredMessageAt(TDatabase& db, const std::string& messageId, const std::string& bodyRevision) {
    auto message = db.Prepare("SELECT body_revision, data FROM messages WHERE id = ?1");
    message.Bind(1, messageId);
    if (!message.Step()) throw TStoreError(codes::kMissing);
    if (message.Text(0) != bodyRevision) throw TStoreError(codes::kConflict);
    // Stored text that is not a JSON object reads as an empty one, not as an error.
    TJson data = TJson::parse(message.Text(1), nullptr, false);
    message.Reset();
    return data.is_object() ? data : TJson::object();
}

const TJson* AttachmentEntry(const TJson& message, const std::string& attachmentId) {
    auto files = message.find("attachments");
    if (files == message.end() || !files->is_array()) return nullptr;
    // Compared as JSON strings, so an entry with a numeric id never matches.
    for (const TJson& entry : *files)
        if (entry.is_object() && entry.value("id", TJson()) == TJson(attachmentId)) return &entry;
    return nullptr;
}

}  // namespace lorivan::store
