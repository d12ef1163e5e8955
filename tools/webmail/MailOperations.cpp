// Operations a client applies: flag changes, drafts and sending, their status, uploads.
#include "tools/webmail/MailState.h"

#include <algorithm>
#include <limits>

#include "tools/webmail/Cursor.h"
#include "tools/webmail/Digest.h"
#include "tools/webmail/Wire.h"

namespace lorivan::webmail {

using nlohmann::json;

namespace {

// "code" is present only when one is given, so readers of a result must allow for its absence, as
// Apply does with its empty default.
json Result(const std::string& opId, bool ok, const std::string& state, const std::string& code = {}) {
    json r = {{"op_id", opId}, {"ok", ok}, {"state", state}};
    if (!code.empty()) r["code"] = code;
    return r;
}

// Commas and semicolons count as blank, so a field such as " , ;" names no recipient. Any other
// character is enough; the form of an address is not checked.
bool NonBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n,;") != std::string::npos;
}

}  // namespace

// Runs the operations in order under one lock, and each takes effect before the next starts. A
// malformed entry throws and ends the batch without results, but the ones before it stay applied
// and remembered, so sending the batch again returns their stored results.
json TMailState::Apply(const TUser& user, const std::string& accountId, const json& operations) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    if (!operations.is_array() || operations.empty() || operations.size() > 20)
        throw TFailure{400, "bad_request", accountId, "operations must be a list of 1 to 20"};
    json results = json::array();
    for (const json& operation : operations) {
        if (!operation.is_object()) throw TFailure{400, "bad_request", accountId, "operation must be an object"};
        const std::string opId = JsonText(operation, "op_id");
        if (opId.empty() || opId.size() > 80) throw TFailure{400, "bad_request", accountId, "op_id"};
        // A known op_id gets its stored result back and the new content is not looked at, which
        // keeps a repeated request from sending or saving twice. This also holds within one batch.
        // For a send, the result shows whatever state Status has reached by then.
        auto done = account.Operations.find(opId);
        if (done != account.Operations.end()) {
            results.push_back(done->second.Result);
            continue;
        }
        json result = ApplyOne(account, operation);
        // Copies the underscore fields into the record before they are erased below. Status needs
        // them to build the sent copy, while neither the client nor the stored result should show
        // them. For other kinds they are empty.
        TOperationRecord record{JsonText(operation, "kind"), json(), 0, JsonText(result, "_subject"),
                                JsonText(result, "_to"), JsonText(result, "_text")};
        for (const char* hidden : {"_subject", "_to", "_text"}) result.erase(hidden);
        record.Result = result;
        // Refusals that ask to come back later are not remembered: the same op_id may
        // succeed once the draft is free or the file uploaded.
        const std::string code = result.value("code", "");
        // Other refusals are remembered, conflicts included, so a client that tries again with a
        // newer base_revision must use a new op_id.
        if (code != "draft_busy" && code != "upload_required") account.Operations[opId] = std::move(record);
        results.push_back(result);
    }
    return {{"account_id", accountId}, {"results", results}};
}

// Refusals come back as results instead of exceptions, so one read-only or unknown operation does
// not stop the rest of the batch.
json TMailState::ApplyOne(TAccountState& account, const json& operation) {
    const std::string opId = JsonText(operation, "op_id");
    const std::string kind = JsonText(operation, "kind");
    if (kind == "set_read" || kind == "set_starred") {
        if (!account.Base->Write) return Result(opId, false, "failed", "read_only");
        return ApplyFlag(account, operation, opId);
    }
    if (kind == "save_draft" || kind == "send") {
        if (!account.Base->Write) return Result(opId, false, "failed", "read_only");
        return ApplyDraft(account, operation, opId);
    }
    return Result(opId, false, "failed", "bad_request");
}

// Applies only if the client saw the latest revision. Two changes to one message sent with the
// same base_revision do not both succeed: the first raises the revision and the second gets a
// conflict.
json TMailState::ApplyFlag(TAccountState& account, const json& operation, const std::string& opId) {
    const std::string messageId = JsonText(operation, "message_id");
    auto value = operation.find("value");
    // The value must be a JSON boolean; 1 or "true" is refused.
    if (messageId.empty() || value == operation.end() || !value->is_boolean())
        return Result(opId, false, "failed", "bad_request");
    // Looks the message up without changing it. Editable would throw for a missing message and end
    // the batch, and would make an overlay copy even when the result is a conflict.
    std::optional<TMessage> current = Current(account, messageId);
    if (!current) return Result(opId, false, "failed", "message_missing");
    if (JsonText(operation, "base_revision") != RevisionText(current->Revision)) {
        json r = Result(opId, false, "conflict", "conflict");
        r["revision"] = RevisionText(current->Revision);
        // The conflict carries the current message, so the client can update its view without
        // another sync.
        r["message"] = MessageJson(*current);
        return r;
    }
    TMessage& m = Editable(account, messageId);
    if (JsonText(operation, "kind") == "set_read") m.Read = value->get<bool>();
    else m.Starred = value->get<bool>();
    // Rises even if the flag already had this value.
    ++m.Revision;
    Touch(account, messageId);
    json r = Result(opId, true, "applied");
    r["revision"] = RevisionText(m.Revision);
    r["message"] = MessageJson(m);
    return r;
}

// Saves or sends a draft. The refusals come before the stored draft is touched, so a refused
// operation leaves it as it was. The operation describes the whole draft: a text field left out
// becomes empty, and a file left out is dropped.
json TMailState::ApplyDraft(TAccountState& account, const json& operation, const std::string& opId) {
    const bool send = JsonText(operation, "kind") == "send";
    auto draftIt = operation.find("draft");
    if (draftIt == operation.end() || !draftIt->is_object()) return Result(opId, false, "failed", "bad_request");
    const json& d = *draftIt;
    const std::string draftId = JsonText(d, "draft_id");
    TDraft* existing = nullptr;
    // An empty draft_id means a new draft. For a given id, a vanished draft and a stale revision
    // get the same conflict, and this is tested before Busy.
    if (!draftId.empty()) {
        auto it = account.Drafts.find(draftId);
        if (it == account.Drafts.end() || JsonText(d, "base_revision") != RevisionText(it->second.Revision))
            return Result(opId, false, "conflict", "draft_conflict");
        existing = &it->second;
        if (existing->Busy) return Result(opId, false, "busy", "draft_busy");
    }
    json files = operation.contains("files") ? operation["files"] : json::array();
    if (!files.is_array()) return Result(opId, false, "failed", "bad_request");
    if (files.size() > 50) return Result(opId, false, "failed", "invalid_file");
    std::vector<TDraftFile> stored;
    std::int64_t total = 0;
    for (const json& f : files) {
        if (!f.is_object()) return Result(opId, false, "failed", "bad_request");
        const std::string sha = JsonText(f, "sha256");
        std::string bytes;
        bool found = false;
        // Looks among the uploads first, then in the files the draft already has, so unchanged
        // files need no new upload. A new draft can draw on uploads only.
        if (auto up = account.Uploads.find(sha); up != account.Uploads.end()) {
            bytes = up->second;
            found = true;
        } else if (existing) {
            for (const TDraftFile& old : existing->Files)
                if (old.Sha256 == sha) {
                    bytes = old.Bytes;
                    found = true;
                }
        }
        if (!found) return Result(opId, false, "blocked", "upload_required");
        total += static_cast<std::int64_t>(bytes.size());
        // Ids follow the position in this list: if the first of two files is dropped, the former
        // "f2" becomes "f1". A file id is therefore only meaningful together with the draft
        // revision.
        stored.push_back({"f" + std::to_string(stored.size() + 1), JsonText(f, "name"),
                          JsonText(f, "type").empty() ? "application/octet-stream" : JsonText(f, "type"), sha, bytes});
    }
    // The limit applies to the sum of the files here, whereas Upload tests each file alone, so two
    // accepted uploads can still be too large together.
    if (total > account.Base->MaxAttachmentBytes) return Result(opId, false, "failed", "invalid_file");

    // Works on a copy that keeps the id and revision of an existing draft; the stored one changes
    // only at the end.
    TDraft draft = existing ? *existing : TDraft{};
    draft.To = JsonText(d, "to");
    draft.Cc = JsonText(d, "cc");
    draft.Bcc = JsonText(d, "bcc");
    draft.Subject = JsonText(d, "subject");
    draft.Text = JsonText(d, "text");
    draft.Html = account.Base->HtmlDrafts ? JsonText(d, "html") : std::string();
    draft.ReplyToId = JsonText(d, "reply_to_id");
    draft.Sender = account.Base->Email;
    draft.Files = stored;
    draft.Updated = NowSeconds();
    // Without HTML drafts the HTML was dropped above. If there is no text either, the content
    // would be lost silently, so this is refused unless the client set allow_plain_text.
    if (!account.Base->HtmlDrafts && !JsonText(d, "html").empty() && !d.value("allow_plain_text", false) &&
        draft.Text.empty())
        return Result(opId, false, "failed", "bad_request");

    if (send) {
        if (!NonBlank(draft.To) && !NonBlank(draft.Cc) && !NonBlank(draft.Bcc))
            return Result(opId, false, "failed", "invalid_recipients");
        // From here on existing points to an erased draft. The reply is built from the local copy,
        // and this branch returns before the pointer is used again.
        if (existing) account.Drafts.erase(draftId);
        json r = Result(opId, true, "queued");
        r["send_id"] = JsonText(operation, "send_id");
        if (!draftId.empty()) r["draft_id"] = draftId;
        // Keep what the sent copy needs until the send completes.
        r["_subject"] = draft.Subject;
        r["_to"] = draft.To;
        r["_text"] = draft.Text;
        return r;
    }
    if (existing) {
        // The revision is raised on the copy first, so the stored draft and the reply carry the
        // same number.
        ++draft.Revision;
        *existing = draft;
    } else {
        draft.Id = "d" + std::to_string(account.NextDraft++);
        draft.Revision = 1;
        account.Drafts[draft.Id] = draft;
    }
    json r = Result(opId, true, "saved");
    r["draft_id"] = draft.Id;
    r["revision"] = RevisionText(draft.Revision);
    return r;
}

// Polling drives a send forward, at most one state per call. A queued send first reports "sending"
// and then "sent" or "failed". With the outcome "retry" three calls give "sending", "retry" and
// "sent".
json TMailState::Status(const TUser& user, const std::string& accountId, const std::string& opId) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    auto it = account.Operations.find(opId);
    // Operations refused with "draft_busy" or "upload_required" also end up here, since Apply does
    // not remember them.
    if (it == account.Operations.end())
        return {{"account_id", accountId}, {"result", {{"op_id", opId}, {"ok", false}, {"state", "unknown"}}}};
    TOperationRecord& record = it->second;
    // A failed send has "ok" false, so later calls skip this block and report the failure
    // unchanged. The same holds for other kinds.
    if (record.Kind == "send" && record.Result.value("ok", false)) {
        const std::string state = record.Result.value("state", "");
        if (state == "queued") {
            record.Result["state"] = "sending";
        } else if (state == "sending" || state == "retry") {
            if (FSendOutcome == "failed") {
                record.Result["state"] = "failed";
                record.Result["ok"] = false;
                record.Result["code"] = "send_failed";
            } else if (FSendOutcome == "retry" && state == "sending") {
                record.Result["state"] = "retry";
            } else {
                // Delivered: a copy appears in the sent folder.
                const TFolder* sent = nullptr;
                // If several folders have this role, the last one is taken; if none has, the copy
                // goes into the first folder of the account.
                for (const TFolder& f : account.Base->Folders)
                    if (f.Role == "\\Sent") sent = &f;
                TMessage copy;
                // Draws from the same counter as add_message, so the two cannot hand out the same
                // id.
                copy.Id = "n" + std::to_string(account.NextAdded++);
                copy.AccountId = accountId;
                copy.FolderId = sent ? sent->Id : account.Base->Folders.front().Id;
                copy.Subject = record.SentSubject;
                copy.Name = account.Base->OwnerName;
                copy.Sender = account.Base->Email;
                copy.SenderVerified = true;
                copy.To = record.SentTo;
                copy.Date = NowSeconds();
                // A sent copy does not add to the unread count.
                copy.Read = true;
                copy.Body = EBodyKind::bkCustom;
                copy.CustomText = record.SentText;
                account.Overlay[copy.Id] = copy;
                account.Added.push_back(copy.Id);
                Touch(account, copy.Id);
                record.Result["state"] = "sent";
                record.Result["sent_id"] = copy.Id;
            }
        }
    }
    return {{"account_id", accountId}, {"result", record.Result}};
}

// Stores content by its digest for a later save or send. The size is tested before the digest, so
// an oversized file is refused without being hashed.
json TMailState::Upload(const TUser& user, const std::string& accountId, const std::string& sha256,
                        const std::string& bytes) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    if (!account.Base->Write) throw TFailure{403, "read_only", accountId, "account is read-only"};
    if (static_cast<std::int64_t>(bytes.size()) > account.Base->MaxAttachmentBytes)
        throw TFailure{413, "invalid_file", accountId, "file too large"};
    if (Sha256Hex(bytes) != sha256) throw TFailure{422, "invalid_file", accountId, "digest does not match"};
    // A second upload of the same content leaves the first in place. ApplyDraft copies the bytes
    // and does not remove them, so one upload can serve several drafts.
    account.Uploads.emplace(sha256, bytes);
    return {{"account_id", accountId}, {"sha256", sha256}, {"bytes", bytes.size()}};
}

}  // namespace lorivan::webmail
