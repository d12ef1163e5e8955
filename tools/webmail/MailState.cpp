#include "tools/webmail/MailState.h"

#include <algorithm>
#include <limits>

#include "tools/webmail/Cursor.h"
#include "tools/webmail/Digest.h"
#include "tools/webmail/Wire.h"

namespace lorivan::webmail {

using nlohmann::json;

namespace {

std::string Text(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json Result(const std::string& opId, bool ok, const std::string& state, const std::string& code = {}) {
    json r = {{"op_id", opId}, {"ok", ok}, {"state", state}};
    if (!code.empty()) r["code"] = code;
    return r;
}

bool NonBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n,;") != std::string::npos;
}

}  // namespace

TMailState::TMailState(const TCorpus& corpus, std::string cursorKey, std::int64_t cursorTtlSeconds)
    : FCorpus(corpus), FCursorKey(std::move(cursorKey)), FCursorTtl(cursorTtlSeconds) {
    for (const TUser& user : FCorpus.Users())
        for (const std::string& id : user.AccountIds) FAccounts[id].Base = FCorpus.Account(id);
    SeedDrafts();
}

void TMailState::SeedDrafts() {
    auto add = [&](const std::string& accountId, TDraft draft) {
        TAccountState& account = FAccounts.at(accountId);
        draft.Id = "d" + std::to_string(account.NextDraft++);
        draft.Sender = account.Base->Email;
        draft.Updated = FCorpus.Anchor() - 7200;
        for (TDraftFile& file : draft.Files) file.Sha256 = Sha256Hex(file.Bytes);
        account.Drafts[draft.Id] = draft;
    };
    TDraft reply;
    reply.Subject = "Odp: Porada týmu";
    reply.To = "Petra Dvořáková <petra.dvorakova@firma.example>";
    reply.Text = "Dobrý den,\n\nna poradu přijdu.\n\nJana";
    add("a1", reply);
    TDraft offer;
    offer.Subject = "Nabídka s přílohou";
    offer.To = "tomas.cerny@dodavatel.example";
    offer.Cc = "martin.kucera@firma.example";
    offer.Text = "V příloze je návrh nabídky.";
    offer.Html = "<p>V příloze je <b>návrh</b> nabídky.</p>";
    TAttachment note;
    note.Kind = EContentKind::ckTextUtf8;
    note.Bytes = 3000;
    offer.Files = {{"f1", "navrh.txt", "text/plain", "", WholeFile(note)}};
    add("a1", offer);
    TDraft two;
    two.Subject = "Dvě přílohy";
    two.To = "";
    two.Text = "Rozepsáno.";
    TAttachment binary;
    binary.Kind = EContentKind::ckBinary;
    binary.Seed = FCorpus.Seed() + 77;
    binary.Bytes = 150000;
    TAttachment picture;
    picture.Kind = EContentKind::ckPng;
    picture.Bytes = PngSize();
    two.Files = {{"f1", "data.bin", "application/octet-stream", "", WholeFile(binary)},
                 {"f2", "obrazek.png", "image/png", "", WholeFile(picture)}};
    add("a1", two);
    TDraft support;
    support.Subject = "Odpověď zákazníkovi";
    support.To = "zakaznik@firma.example";
    support.Text = "Dobrý den, děkujeme za dotaz.";
    add("a2", support);
}

TMailState::TAccountState& TMailState::Named(const std::string& accountId) {
    auto it = FAccounts.find(accountId);
    if (it == FAccounts.end()) throw TFailure{404, "unknown_account", accountId, "no such account"};
    return it->second;
}

TMailState::TAccountState& TMailState::Access(const TUser& user, const std::string& accountId) {
    if (std::find(user.AccountIds.begin(), user.AccountIds.end(), accountId) == user.AccountIds.end())
        throw TFailure{404, "unknown_account", accountId, "no such account"};
    TAccountState& account = Named(accountId);
    if (account.Revoked) throw TFailure{403, "account_revoked", accountId, "account withdrawn"};
    return account;
}

std::size_t TMailState::Positions(const TAccountState& account) const {
    return account.Base->BaseCount() + account.Added.size();
}

std::optional<TMessage> TMailState::AtPosition(const TAccountState& account, std::size_t position) const {
    const std::size_t base = account.Base->BaseCount();
    const std::string id =
        position < base ? TCorpus::MessageId(position) : account.Added.at(position - base);
    auto it = account.Overlay.find(id);
    if (it != account.Overlay.end()) {
        if (it->second.Deleted) return std::nullopt;
        return it->second;
    }
    return FCorpus.Message(*account.Base, position);
}

bool TMailState::PositionInScope(const TAccountState& account, std::size_t position,
                                 const std::set<std::string>& folders, std::int64_t cutoff) const {
    const std::size_t base = account.Base->BaseCount();
    if (!account.Overlay.empty() || position >= base) {
        const std::string id = position < base ? TCorpus::MessageId(position) : account.Added[position - base];
        auto it = account.Overlay.find(id);
        if (it != account.Overlay.end())
            return !it->second.Deleted && folders.count(it->second.FolderId) && it->second.Date >= cutoff;
    }
    return folders.count(FCorpus.FolderOf(*account.Base, position)) &&
           FCorpus.DateOf(*account.Base, position) >= cutoff;
}

std::optional<TMessage> TMailState::Current(const TAccountState& account, const std::string& id) const {
    auto it = account.Overlay.find(id);
    if (it != account.Overlay.end()) {
        if (it->second.Deleted) return std::nullopt;
        return it->second;
    }
    long long index = TCorpus::IndexOf(id);
    if (index < 0 || static_cast<std::size_t>(index) >= account.Base->BaseCount()) return std::nullopt;
    return FCorpus.Message(*account.Base, static_cast<std::size_t>(index));
}

TMessage& TMailState::Editable(TAccountState& account, const std::string& id) {
    auto it = account.Overlay.find(id);
    if (it != account.Overlay.end() && !it->second.Deleted) return it->second;
    std::optional<TMessage> message = Current(account, id);
    if (!message) throw TFailure{404, "message_missing", account.Base->Id, "no such message"};
    return account.Overlay[id] = *message;
}

void TMailState::Touch(TAccountState& account, const std::string& id) {
    account.Log.emplace_back(++account.Seq, id);
    account.CountsValid = false;
}

void TMailState::RefreshCounts(TAccountState& account) {
    if (account.CountsValid) return;
    account.Counts.clear();
    for (const TFolder& folder : account.Base->Folders) account.Counts[folder.Id] = {0, 0};
    const std::size_t base = account.Base->BaseCount();
    for (std::size_t i = 0, n = Positions(account); i < n; ++i) {
        const std::string* folder = nullptr;
        bool read = false;
        const std::string id = i < base ? std::string() : account.Added[i - base];
        auto it = account.Overlay.end();
        if (!account.Overlay.empty()) it = account.Overlay.find(i < base ? TCorpus::MessageId(i) : id);
        if (it != account.Overlay.end()) {
            if (it->second.Deleted) continue;
            folder = &it->second.FolderId;
            read = it->second.Read;
        } else {
            folder = &FCorpus.FolderOf(*account.Base, i);
            read = FCorpus.ReadOf(*account.Base, i);
        }
        auto& entry = account.Counts[*folder];
        ++entry.first;
        if (!read) ++entry.second;
    }
    account.CountsValid = true;
}

std::string TMailState::ScopeHash(const std::string& accountId, const std::set<std::string>& folders,
                                  std::int64_t days) const {
    std::string text = accountId + "\n" + std::to_string(days);
    for (const std::string& folder : folders) text += "\n" + folder;
    return Sha256Hex(text).substr(0, 16);
}

json TMailState::Accounts(const TUser& user) {
    std::lock_guard<std::mutex> guard(FLock);
    json list = json::array();
    for (const std::string& id : user.AccountIds) {
        TAccountState& account = Named(id);
        if (account.Revoked) continue;
        const TAccount& a = *account.Base;
        json folders = json::array();
        for (const TFolder& folder : a.Folders) folders.push_back(FolderJson(folder, a));
        json groups = json::array();
        for (const TGroup& g : a.Groups) groups.push_back({{"id", g.Id}, {"label", g.Label}, {"order", g.Order}});
        list.push_back({{"id", a.Id},
                        {"label", a.Label},
                        {"email", a.Email},
                        {"write", a.Write},
                        {"delimiter", "/"},
                        {"max_attachment_bytes", a.MaxAttachmentBytes},
                        {"folders", folders},
                        {"desktop",
                         {{"groups", groups},
                          {"delimiter", "/"},
                          {"aliases", a.Aliases},
                          {"htmlDrafts", a.HtmlDrafts},
                          {"prefs", json::object()}}}});
    }
    return list;
}

json TSyncPage::Parsed() const {
    json reply = Fields;
    reply["upserts"] = json::parse(UpsertsJson);
    return reply;
}

TSyncPage TMailState::SyncMessages(const TUser& user, const TSyncRequest& request) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, request.AccountId);
    std::set<std::string> folders;
    for (const std::string& id : request.FolderIds) {
        if (!account.Base->Folder(id))
            throw TFailure{409, "folder_changed", request.AccountId, "unknown folder " + id};
        folders.insert(id);
    }
    if (folders.empty()) throw TFailure{409, "folder_changed", request.AccountId, "no folders"};
    const std::int64_t now = NowSeconds();
    const std::int64_t cutoff =
        request.Days > 0 ? now - request.Days * 86400 : std::numeric_limits<std::int64_t>::min();
    const std::string scope = ScopeHash(request.AccountId, folders, request.Days);

    TCursor cursor;
    if (request.Cursor) {
        std::optional<TCursor> decoded = DecodeCursor(*request.Cursor, FCursorKey);
        if (!decoded || decoded->Epoch != FEpoch || decoded->Scope != scope || decoded->Issued + FCursorTtl < now ||
            decoded->Seq > account.Seq)
            throw TFailure{410, "cursor_expired", request.AccountId, "cursor expired"};
        cursor = *decoded;
    } else {
        cursor.Kind = 'i';
        cursor.Epoch = FEpoch;
        cursor.Seq = account.Seq;
        cursor.Position = 0;
        cursor.Scope = scope;
    }

    std::string upserts = "[";
    std::size_t count = 0;
    auto add = [&](const TMessage& m) {
        if (count++) upserts.push_back(',');
        AppendMessageJson(upserts, m);
    };
    json removed = json::array();
    bool hasMore = false;
    TCursor next = cursor;
    next.Issued = now;
    const std::size_t limit = static_cast<std::size_t>(request.Limit);
    if (cursor.Kind == 'i') {
        std::size_t position = static_cast<std::size_t>(cursor.Position);
        const std::size_t end = Positions(account);
        for (; position < end; ++position) {
            if (!PositionInScope(account, position, folders, cutoff)) continue;
            if (count == limit) {
                hasMore = true;
                break;
            }
            if (std::optional<TMessage> m = AtPosition(account, position)) add(*m);
        }
        if (hasMore) {
            next.Position = position;
        } else {
            next.Kind = 'd';
            next.Position = 0;
        }
    } else {
        auto it = std::upper_bound(account.Log.begin(), account.Log.end(), cursor.Seq,
                                   [](std::uint64_t seq, const auto& entry) { return seq < entry.first; });
        std::set<std::string> seen;
        std::uint64_t last = cursor.Seq;
        for (; it != account.Log.end(); ++it) {
            if (!seen.count(it->second)) {
                if (seen.size() == limit) break;
                seen.insert(it->second);
                std::optional<TMessage> m = Current(account, it->second);
                if (m && folders.count(m->FolderId) && m->Date >= cutoff) add(*m);
                else removed.push_back(it->second);
            }
            last = it->first;
        }
        hasMore = it != account.Log.end();
        next.Seq = last;
    }

    upserts.push_back(']');
    TSyncPage page;
    page.UpsertsJson = std::move(upserts);
    page.Upserts = count;
    json& reply = page.Fields;
    reply = {{"account_id", request.AccountId},
             {"next_cursor", EncodeCursor(next, FCursorKey)},
             {"has_more", hasMore},
             {"initial", cursor.Kind == 'i'},
             {"removed", removed},
             {"server_time", IsoTime(now)}};
    if (request.Counts) {
        RefreshCounts(account);
        json counts = json::array();
        for (const std::string& id : folders)
            counts.push_back({{"folder_id", id}, {"total", account.Counts[id].first}, {"unread", account.Counts[id].second}});
        reply["counts"] = counts;
    }
    return page;
}

json TMailState::SyncDrafts(const TUser& user, const std::string& accountId, const std::string& after, int limit) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    json items = json::array();
    auto it = after.empty() ? account.Drafts.begin() : account.Drafts.upper_bound(after);
    for (; it != account.Drafts.end() && static_cast<int>(items.size()) < limit; ++it)
        items.push_back(DraftSummaryJson(it->second));
    json reply = {{"account_id", accountId}, {"items", items}};
    if (it != account.Drafts.end()) reply["next_after"] = std::prev(it)->first;
    return reply;
}

json TMailState::Body(const TUser& user, const std::string& accountId, const std::string& messageId,
                      const std::string& bodyRevision) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    std::optional<TMessage> m = Current(account, messageId);
    if (!m) throw TFailure{404, "message_missing", accountId, "no such message"};
    if (BodyRevisionText(m->BodyRevision) != bodyRevision)
        throw TFailure{409, "content_changed", accountId, "body revision moved"};
    TBody body = MessageBody(*m);
    return {{"account_id", accountId},
            {"message_id", messageId},
            {"body_revision", bodyRevision},
            {"text", body.Text},
            {"html", body.Html}};
}

TFileReply TMailState::MessageFile(const TUser& user, const std::string& accountId, const std::string& messageId,
                                   const std::string& bodyRevision, const std::string& attachmentId) {
    std::optional<TAttachment> file;
    {
        std::lock_guard<std::mutex> guard(FLock);
        TAccountState& account = Access(user, accountId);
        std::optional<TMessage> m = Current(account, messageId);
        if (!m) throw TFailure{404, "message_missing", accountId, "no such message"};
        if (BodyRevisionText(m->BodyRevision) != bodyRevision)
            throw TFailure{409, "content_changed", accountId, "body revision moved"};
        for (const TAttachment& a : m->Attachments)
            if (a.Id == attachmentId) file = a;
        if (!file) throw TFailure{404, "file_missing", accountId, "no such attachment"};
    }
    TFileReply reply;
    reply.Streamed = file;
    reply.Size = file->Bytes;
    reply.Sha256 = FDigests.Digest(*file);
    reply.Revision = bodyRevision;
    reply.Name = file->Name;
    return reply;
}

json TMailState::Draft(const TUser& user, const std::string& accountId, const std::string& draftId,
                       const std::string& baseRevision) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    auto it = account.Drafts.find(draftId);
    if (it == account.Drafts.end()) throw TFailure{404, "draft_missing", accountId, "no such draft"};
    if (RevisionText(it->second.Revision) != baseRevision)
        throw TFailure{409, "content_changed", accountId, "draft revision moved"};
    return {{"account_id", accountId}, {"draft", DraftJson(it->second, accountId)}};
}

TFileReply TMailState::DraftFile(const TUser& user, const std::string& accountId, const std::string& draftId,
                                 const std::string& baseRevision, const std::string& attachmentId) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    auto it = account.Drafts.find(draftId);
    if (it == account.Drafts.end()) throw TFailure{404, "draft_missing", accountId, "no such draft"};
    if (RevisionText(it->second.Revision) != baseRevision)
        throw TFailure{409, "content_changed", accountId, "draft revision moved"};
    for (const TDraftFile& f : it->second.Files) {
        if (f.Id != attachmentId) continue;
        TFileReply reply;
        reply.Bytes = f.Bytes;
        reply.Size = static_cast<std::int64_t>(f.Bytes.size());
        reply.Sha256 = f.Sha256;
        reply.Revision = baseRevision;
        reply.Name = f.Name;
        return reply;
    }
    throw TFailure{404, "file_missing", accountId, "no such draft file"};
}

json TMailState::Apply(const TUser& user, const std::string& accountId, const json& operations) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    if (!operations.is_array() || operations.empty() || operations.size() > 20)
        throw TFailure{400, "bad_request", accountId, "operations must be a list of 1 to 20"};
    json results = json::array();
    for (const json& operation : operations) {
        if (!operation.is_object()) throw TFailure{400, "bad_request", accountId, "operation must be an object"};
        const std::string opId = Text(operation, "op_id");
        if (opId.empty() || opId.size() > 80) throw TFailure{400, "bad_request", accountId, "op_id"};
        auto done = account.Operations.find(opId);
        if (done != account.Operations.end()) {
            results.push_back(done->second.Result);
            continue;
        }
        json result = ApplyOne(account, operation);
        // Refusals that ask to come back later are not remembered: the same op_id may
        // succeed once the draft is free or the file uploaded.
        const std::string code = result.value("code", "");
        if (code != "draft_busy" && code != "upload_required")
            account.Operations[opId] = TOperationRecord{Text(operation, "kind"), result, 0};
        results.push_back(result);
    }
    return {{"account_id", accountId}, {"results", results}};
}

json TMailState::ApplyOne(TAccountState& account, const json& operation) {
    const std::string opId = Text(operation, "op_id");
    const std::string kind = Text(operation, "kind");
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

json TMailState::ApplyFlag(TAccountState& account, const json& operation, const std::string& opId) {
    const std::string messageId = Text(operation, "message_id");
    auto value = operation.find("value");
    if (messageId.empty() || value == operation.end() || !value->is_boolean())
        return Result(opId, false, "failed", "bad_request");
    std::optional<TMessage> current = Current(account, messageId);
    if (!current) return Result(opId, false, "failed", "message_missing");
    if (Text(operation, "base_revision") != RevisionText(current->Revision)) {
        json r = Result(opId, false, "conflict", "conflict");
        r["revision"] = RevisionText(current->Revision);
        r["message"] = MessageJson(*current);
        return r;
    }
    TMessage& m = Editable(account, messageId);
    if (Text(operation, "kind") == "set_read") m.Read = value->get<bool>();
    else m.Starred = value->get<bool>();
    ++m.Revision;
    Touch(account, messageId);
    json r = Result(opId, true, "applied");
    r["revision"] = RevisionText(m.Revision);
    r["message"] = MessageJson(m);
    return r;
}

json TMailState::ApplyDraft(TAccountState& account, const json& operation, const std::string& opId) {
    const bool send = Text(operation, "kind") == "send";
    auto draftIt = operation.find("draft");
    if (draftIt == operation.end() || !draftIt->is_object()) return Result(opId, false, "failed", "bad_request");
    const json& d = *draftIt;
    const std::string draftId = Text(d, "draft_id");
    TDraft* existing = nullptr;
    if (!draftId.empty()) {
        auto it = account.Drafts.find(draftId);
        if (it == account.Drafts.end() || Text(d, "base_revision") != RevisionText(it->second.Revision))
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
        const std::string sha = Text(f, "sha256");
        std::string bytes;
        bool found = false;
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
        stored.push_back({"f" + std::to_string(stored.size() + 1), Text(f, "name"),
                          Text(f, "type").empty() ? "application/octet-stream" : Text(f, "type"), sha, bytes});
    }
    if (total > account.Base->MaxAttachmentBytes) return Result(opId, false, "failed", "invalid_file");

    TDraft draft = existing ? *existing : TDraft{};
    draft.To = Text(d, "to");
    draft.Cc = Text(d, "cc");
    draft.Bcc = Text(d, "bcc");
    draft.Subject = Text(d, "subject");
    draft.Text = Text(d, "text");
    draft.Html = account.Base->HtmlDrafts ? Text(d, "html") : std::string();
    draft.ReplyToId = Text(d, "reply_to_id");
    draft.Sender = account.Base->Email;
    draft.Files = stored;
    draft.Updated = NowSeconds();
    if (!account.Base->HtmlDrafts && !Text(d, "html").empty() && !d.value("allow_plain_text", false) &&
        draft.Text.empty())
        return Result(opId, false, "failed", "bad_request");

    if (send) {
        if (!NonBlank(draft.To) && !NonBlank(draft.Cc) && !NonBlank(draft.Bcc))
            return Result(opId, false, "failed", "invalid_recipients");
        if (existing) account.Drafts.erase(draftId);
        json r = Result(opId, true, "queued");
        r["send_id"] = Text(operation, "send_id");
        if (!draftId.empty()) r["draft_id"] = draftId;
        // Keep what the sent copy needs until the send completes.
        r["_subject"] = draft.Subject;
        r["_to"] = draft.To;
        r["_text"] = draft.Text;
        return r;
    }
    if (existing) {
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

json TMailState::Status(const TUser& user, const std::string& accountId, const std::string& opId) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    auto it = account.Operations.find(opId);
    if (it == account.Operations.end())
        return {{"account_id", accountId}, {"result", {{"op_id", opId}, {"ok", false}, {"state", "unknown"}}}};
    TOperationRecord& record = it->second;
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
                for (const TFolder& f : account.Base->Folders)
                    if (f.Role == "\\Sent") sent = &f;
                TMessage copy;
                copy.Id = "n" + std::to_string(account.NextAdded++);
                copy.AccountId = accountId;
                copy.FolderId = sent ? sent->Id : account.Base->Folders.front().Id;
                copy.Subject = record.Result.value("_subject", "");
                copy.Name = account.Base->OwnerName;
                copy.Sender = account.Base->Email;
                copy.SenderVerified = true;
                copy.To = record.Result.value("_to", "");
                copy.Date = NowSeconds();
                copy.Read = true;
                copy.Body = EBodyKind::bkCustom;
                copy.CustomText = record.Result.value("_text", "");
                account.Overlay[copy.Id] = copy;
                account.Added.push_back(copy.Id);
                Touch(account, copy.Id);
                record.Result["state"] = "sent";
                record.Result["sent_id"] = copy.Id;
            }
        }
    }
    json result = record.Result;
    for (const char* hidden : {"_subject", "_to", "_text"}) result.erase(hidden);
    return {{"account_id", accountId}, {"result", result}};
}

json TMailState::Upload(const TUser& user, const std::string& accountId, const std::string& sha256,
                        const std::string& bytes) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    if (!account.Base->Write) throw TFailure{403, "read_only", accountId, "account is read-only"};
    if (static_cast<std::int64_t>(bytes.size()) > account.Base->MaxAttachmentBytes)
        throw TFailure{413, "invalid_file", accountId, "file too large"};
    if (Sha256Hex(bytes) != sha256) throw TFailure{422, "invalid_file", accountId, "digest does not match"};
    account.Uploads.emplace(sha256, bytes);
    return {{"account_id", accountId}, {"sha256", sha256}, {"bytes", bytes.size()}};
}

std::vector<TMessage> TMailState::Newest(const TUser& user, const std::string& accountId,
                                         const std::string& folderId, std::size_t count) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    std::vector<TMessage> list;
    const std::set<std::string> folders = {folderId};
    for (std::size_t i = Positions(account); i-- > 0 && list.size() < count;) {
        if (!PositionInScope(account, i, folders, std::numeric_limits<std::int64_t>::min())) continue;
        if (std::optional<TMessage> m = AtPosition(account, i)) list.push_back(*m);
    }
    return list;
}

std::optional<TMessage> TMailState::Find(const TUser& user, const std::string& accountId,
                                         const std::string& messageId) {
    std::lock_guard<std::mutex> guard(FLock);
    return Current(Access(user, accountId), messageId);
}

std::optional<TFileReply> TMailState::DownloadFile(const TUser& user, const std::string& accountId,
                                                   const std::string& id, const std::string& draftId) {
    try {
        if (!draftId.empty()) {
            std::string revision;
            {
                std::lock_guard<std::mutex> guard(FLock);
                TAccountState& account = Access(user, accountId);
                auto it = account.Drafts.find(draftId);
                if (it == account.Drafts.end()) return std::nullopt;
                revision = RevisionText(it->second.Revision);
            }
            return DraftFile(user, accountId, draftId, revision, id);
        }
        const std::size_t split = id.rfind('_');
        if (split == std::string::npos || split == 0) return std::nullopt;
        const std::string messageId = id.substr(0, split);
        std::string revision;
        {
            std::lock_guard<std::mutex> guard(FLock);
            std::optional<TMessage> m = Current(Access(user, accountId), messageId);
            if (!m) return std::nullopt;
            revision = BodyRevisionText(m->BodyRevision);
        }
        return MessageFile(user, accountId, messageId, revision, id.substr(split + 1));
    } catch (const TFailure&) {
        return std::nullopt;
    }
}

std::vector<std::string> TMailState::AccountIds(const TUser& user) {
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::string> ids;
    for (const std::string& id : user.AccountIds)
        if (!Named(id).Revoked) ids.push_back(id);
    return ids;
}

bool TMailState::MailRevoked(const TUser& user) {
    std::lock_guard<std::mutex> guard(FLock);
    return FRevokedUsers.count(user.Login) > 0;
}

json TMailState::Mutate(const json& command) {
    std::lock_guard<std::mutex> guard(FLock);
    const std::string op = Text(command, "op");
    const std::string accountId = Text(command, "account");
    if (op == "expire_cursors") {
        ++FEpoch;
        return {{"epoch", FEpoch}};
    }
    if (op == "revoke_mail" || op == "restore_mail") {
        const std::string login = Text(command, "login").empty() ? "demo" : Text(command, "login");
        if (op == "revoke_mail") FRevokedUsers.insert(login);
        else FRevokedUsers.erase(login);
        return json::object();
    }
    if (op == "send_outcome") {
        FSendOutcome = Text(command, "outcome");
        return json::object();
    }
    TAccountState& account = Named(accountId);
    if (op == "revoke_account" || op == "restore_account") {
        account.Revoked = op == "revoke_account";
        return json::object();
    }
    if (op == "add_message") {
        const std::string folder = Text(command, "folder").empty() ? account.Base->Folders.front().Id
                                                                   : Text(command, "folder");
        if (!account.Base->Folder(folder)) throw TFailure{400, "bad_request", accountId, "unknown folder"};
        TMessage m;
        m.Id = "n" + std::to_string(account.NextAdded++);
        m.AccountId = accountId;
        m.FolderId = folder;
        m.Subject = command.value("subject", "Nová zpráva " + m.Id);
        m.Name = "Tomáš Černý";
        m.Sender = "tomas.cerny@dodavatel.example";
        m.SenderVerified = true;
        m.To = account.Base->OwnerName + " <" + account.Base->Email + ">";
        m.Date = command.value("date_offset", 0) + NowSeconds();
        m.Body = EBodyKind::bkCustom;
        m.CustomText = command.value("text", "Text nové zprávy.");
        m.CustomHtml = command.value("html", "");
        m.Seed = HashText(m.Id, FCorpus.Seed() ^ HashText(accountId));
        int n = 1;
        for (const json& f : command.value("attachments", json::array())) {
            TAttachment file;
            file.Id = f.value("id", "p" + std::to_string(n));
            file.Name = f.value("name", "soubor-" + std::to_string(n) + ".bin");
            file.Type = f.value("type", "application/octet-stream");
            file.Bytes = f.value("bytes", 1024);
            file.Inline = f.value("inline", false);
            file.Cid = f.value("cid", "");
            const std::string kind = f.value("kind", "binary");
            file.Kind = kind == "png" ? EContentKind::ckPng
                        : kind == "text1250" ? EContentKind::ckText1250
                        : kind == "pdf" ? EContentKind::ckPdf
                        : kind == "text" ? EContentKind::ckTextUtf8
                                         : EContentKind::ckBinary;
            if (file.Kind == EContentKind::ckPng) file.Bytes = PngSize();
            if (file.Bytes < 0 || file.Bytes > (1LL << 32)) throw TFailure{400, "bad_request", accountId, "size"};
            file.Seed = Mix64(m.Seed + static_cast<std::uint64_t>(n));
            m.Attachments.push_back(file);
            ++n;
        }
        account.Overlay[m.Id] = m;
        account.Added.push_back(m.Id);
        Touch(account, m.Id);
        return {{"id", m.Id}, {"body_revision", BodyRevisionText(m.BodyRevision)}};
    }
    if (op == "set_flags" || op == "move" || op == "remove" || op == "edit_body") {
        const std::string id = Text(command, "id");
        TMessage& m = Editable(account, id);
        if (op == "set_flags") {
            if (command.contains("read")) m.Read = command["read"].get<bool>();
            if (command.contains("starred")) m.Starred = command["starred"].get<bool>();
            if (command.contains("answered")) m.Answered = command["answered"].get<bool>();
            if (command.contains("labels")) m.Labels = command["labels"].get<std::vector<std::string>>();
            ++m.Revision;
        } else if (op == "move") {
            if (!account.Base->Folder(Text(command, "folder")))
                throw TFailure{400, "bad_request", accountId, "unknown folder"};
            m.FolderId = Text(command, "folder");
            ++m.Revision;
        } else if (op == "remove") {
            m.Deleted = true;
        } else {
            TBody old = MessageBody(m);
            m.Body = EBodyKind::bkCustom;
            m.CustomText = old.Text + "\n\n(upraveno)";
            m.CustomHtml = old.Html.empty() ? std::string() : old.Html + "<p>(upraveno)</p>";
            ++m.BodyRevision;
        }
        Touch(account, id);
        return {{"id", id}, {"revision", RevisionText(m.Revision)}, {"body_revision", BodyRevisionText(m.BodyRevision)}};
    }
    if (op == "draft_busy" || op == "edit_draft" || op == "remove_draft") {
        auto it = account.Drafts.find(Text(command, "draft_id"));
        if (it == account.Drafts.end()) throw TFailure{404, "draft_missing", accountId, "no such draft"};
        if (op == "draft_busy") it->second.Busy = command.value("busy", true);
        else if (op == "edit_draft") {
            it->second.Subject += " (upraveno online)";
            ++it->second.Revision;
        } else {
            account.Drafts.erase(it);
            return json::object();
        }
        return {{"draft_id", it->first}, {"revision", RevisionText(it->second.Revision)}};
    }
    if (op == "add_draft") {
        TDraft draft;
        draft.Id = "d" + std::to_string(account.NextDraft++);
        draft.Subject = command.value("subject", "Koncept");
        draft.To = command.value("to", "");
        draft.Text = command.value("text", "");
        draft.Sender = account.Base->Email;
        draft.Updated = NowSeconds();
        int n = 1;
        for (const json& f : command.value("files", json::array())) {
            TAttachment spec;
            spec.Kind = EContentKind::ckBinary;
            spec.Seed = HashText(draft.Id) + static_cast<std::uint64_t>(n);
            spec.Bytes = std::clamp<std::int64_t>(f.value("bytes", 1024), 0, 64 << 20);
            TDraftFile file{"f" + std::to_string(n), f.value("name", "soubor.bin"), "application/octet-stream", "",
                            WholeFile(spec)};
            file.Sha256 = Sha256Hex(file.Bytes);
            draft.Files.push_back(file);
            ++n;
        }
        account.Drafts[draft.Id] = draft;
        return {{"draft_id", draft.Id}, {"revision", RevisionText(draft.Revision)}};
    }
    throw TFailure{400, "bad_request", accountId, "unknown op"};
}

json TMailState::Snapshot() {
    std::lock_guard<std::mutex> guard(FLock);
    json accounts = json::object();
    for (auto& [id, account] : FAccounts) {
        json ops = json::array();
        for (const auto& [opId, record] : account.Operations) {
            json r = record.Result;
            for (const char* hidden : {"_subject", "_to", "_text"}) r.erase(hidden);
            ops.push_back({{"op_id", opId}, {"kind", record.Kind}, {"result", r}});
        }
        json uploads = json::array();
        for (const auto& [sha, bytes] : account.Uploads) uploads.push_back({{"sha256", sha}, {"bytes", bytes.size()}});
        json drafts = json::array();
        for (const auto& [draftId, d] : account.Drafts) drafts.push_back(DraftSummaryJson(d));
        accounts[id] = {{"positions", Positions(account)},
                        {"changes", account.Log.size()},
                        {"overlay", account.Overlay.size()},
                        {"revoked", account.Revoked},
                        {"operations", ops},
                        {"uploads", uploads},
                        {"drafts", drafts}};
    }
    return {{"accounts", accounts}, {"epoch", FEpoch}};
}

}  // namespace lorivan::webmail
