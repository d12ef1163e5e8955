/*
 * Serves mail accounts from a generated corpus with a layer of changes held in memory. Unchanged
 * messages are computed from their position; a changed or added message is kept whole in the
 * account's overlay, which takes precedence. Added messages get positions after those of the
 * corpus, and each change is logged under a rising number. A first sync walks the positions, and
 * later ones read the log from the number in the cursor. Entry points such as SyncMessages and
 * Body lock FLock, while helpers such as Current, Editable and Touch expect it to be held already.
 */
#include "tools/webmail/MailState.h"

#include <algorithm>
#include <limits>

#include "tools/webmail/Cursor.h"
#include "tools/webmail/Digest.h"
#include "tools/webmail/Wire.h"

namespace lorivan::webmail {

using nlohmann::json;

// Gives each account one state, shared by all users who list it, so a change made by one of them
// is seen by the others.
TMailState::TMailState(const TCorpus& corpus, std::string cursorKey, std::int64_t cursorTtlSeconds)
    : FCorpus(corpus), FCursorKey(std::move(cursorKey)), FCursorTtl(cursorTtlSeconds) {
    for (const TUser& user : FCorpus.Users())
        for (const std::string& id : user.AccountIds) FAccounts[id].Base = FCorpus.Account(id);
    // Must come after the loop, since it looks up accounts that the loop creates.
    SeedDrafts();
}

// Finds an account without regard to user or withdrawal, which is what Mutate needs. It searches
// instead of indexing, so an unknown id does not create an empty account.
TMailState::TAccountState& TMailState::Named(const std::string& accountId) {
    auto it = FAccounts.find(accountId);
    if (it == FAccounts.end()) throw TFailure{404, "unknown_account", accountId, "no such account"};
    return it->second;
}

// The check for requests made by a user. An account of another user gives the same 404 as one that
// does not exist; only the user's own account can give the 403 for a withdrawn one.
TMailState::TAccountState& TMailState::Access(const TUser& user, const std::string& accountId) {
    if (std::find(user.AccountIds.begin(), user.AccountIds.end(), accountId) == user.AccountIds.end())
        throw TFailure{404, "unknown_account", accountId, "no such account"};
    TAccountState& account = Named(accountId);
    if (account.Revoked) throw TFailure{403, "account_revoked", accountId, "account withdrawn"};
    return account;
}

// Deleted messages keep their position, so the number does not shrink and a position stored in a
// cursor keeps its meaning between pages.
std::size_t TMailState::Positions(const TAccountState& account) const {
    return account.Base->BaseCount() + account.Added.size();
}

// Corpus messages come first, then the added ones: with 1000 in the corpus, position 1001 is
// Added[1]. Returns nothing for a deleted message. The last line is meant for corpus positions
// only, since an added message is found in the overlay.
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

// Decides from folder, date and deletion alone, so a walk over many positions builds whole
// messages only for those it returns. The position must be below Positions().
bool TMailState::PositionInScope(const TAccountState& account, std::size_t position,
                                 const std::set<std::string>& folders, std::int64_t cutoff) const {
    const std::size_t base = account.Base->BaseCount();
    // With an empty overlay a corpus position needs no lookup, which saves building its id.
    if (!account.Overlay.empty() || position >= base) {
        const std::string id = position < base ? TCorpus::MessageId(position) : account.Added[position - base];
        auto it = account.Overlay.find(id);
        if (it != account.Overlay.end())
            return !it->second.Deleted && folders.count(it->second.FolderId) && it->second.Date >= cutoff;
    }
    return folders.count(FCorpus.FolderOf(*account.Base, position)) &&
           FCorpus.DateOf(*account.Base, position) >= cutoff;
}

// The message as it stands now: the overlay entry if there is one, otherwise the corpus original.
// Deleted and unknown ids both give nothing.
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

// The body must have exactly the revision the client asked for, so content is not filed under the
// wrong one. 404 means the message is gone; 409 means the client has to learn the new revision
// first.
TMessage TMailState::AtBodyRevision(const TAccountState& account, const std::string& messageId,
                                    const std::string& bodyRevision) const {
    std::optional<TMessage> m = Current(account, messageId);
    if (!m) throw TFailure{404, "message_missing", account.Base->Id, "no such message"};
    if (BodyRevisionText(m->BodyRevision) != bodyRevision)
        throw TFailure{409, "content_changed", account.Base->Id, "body revision moved"};
    return *m;
}

// Returns a reference into the account's drafts, so it may be used only while FLock is held and
// the draft is not erased.
const TDraft& TMailState::AtDraftRevision(const TAccountState& account, const std::string& draftId,
                                          const std::string& baseRevision) const {
    auto it = account.Drafts.find(draftId);
    if (it == account.Drafts.end()) throw TFailure{404, "draft_missing", account.Base->Id, "no such draft"};
    if (RevisionText(it->second.Revision) != baseRevision)
        throw TFailure{409, "content_changed", account.Base->Id, "draft revision moved"};
    return it->second;
}

// Copies a corpus message into the overlay on its first change and returns the stored copy. The
// caller has to raise the fitting revision and call Touch, or clients will not learn of the
// change.
TMessage& TMailState::Editable(TAccountState& account, const std::string& id) {
    auto it = account.Overlay.find(id);
    if (it != account.Overlay.end() && !it->second.Deleted) return it->second;
    std::optional<TMessage> message = Current(account, id);
    if (!message) throw TFailure{404, "message_missing", account.Base->Id, "no such message"};
    return account.Overlay[id] = *message;
}

// The number is raised before it is stored, so the log stays in rising order, which the binary
// search in SyncMessages relies on. The same message may be logged many times. The folder counts
// are recomputed when next asked for.
void TMailState::Touch(TAccountState& account, const std::string& id) {
    account.Log.emplace_back(++account.Seq, id);
    account.CountsValid = false;
}

// Walks every position, so the result is kept until the next Touch. Each entry holds the total
// first and the unread number second.
void TMailState::RefreshCounts(TAccountState& account) {
    if (account.CountsValid) return;
    account.Counts.clear();
    // Starts every folder at zero, so an empty one still has an entry.
    for (const TFolder& folder : account.Base->Folders) account.Counts[folder.Id] = {0, 0};
    const std::size_t base = account.Base->BaseCount();
    for (std::size_t i = 0, n = Positions(account); i < n; ++i) {
        const std::string* folder = nullptr;
        bool read = false;
        const std::string id = i < base ? std::string() : account.Added[i - base];
        auto it = account.Overlay.end();
        // Looks in the overlay only if it holds something; otherwise folder and read flag come
        // straight from the corpus, without building ids or messages.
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

// Ties a cursor to the account, folders and days it was issued for. The set is sorted, so the
// order of folders in a request makes no difference. The 16 hex digits kept are 64 bits of the
// digest.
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
        // A withdrawn account is left out of the list, where Access would have refused the
        // request.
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

// Turns the prebuilt message text back into a JSON tree, for callers that want the page as one
// value. It works on a copy, so the page itself stays unchanged.
json TSyncPage::Parsed() const {
    json reply = Fields;
    reply["upserts"] = json::parse(UpsertsJson);
    return reply;
}

// Returns one page of changes. Without a cursor an initial walk ('i') over the positions begins;
// once that is finished, the cursor switches to reading the change log ('d'). The client passes
// next_cursor back until has_more is false, and uses the same cursor for its next sync.
TSyncPage TMailState::SyncMessages(const TUser& user, const TSyncRequest& request) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, request.AccountId);
    std::set<std::string> folders;
    for (const std::string& id : request.FolderIds) {
        if (!account.Base->Folder(id))
            throw TFailure{409, "folder_changed", request.AccountId, "unknown folder " + id};
        // Folders named twice count once, as this is a set.
        folders.insert(id);
    }
    if (folders.empty()) throw TFailure{409, "folder_changed", request.AccountId, "no folders"};
    const std::int64_t now = NowSeconds();
    // 30 days give now minus 2,592,000 seconds; zero or fewer days mean no limit. It is computed
    // anew for each page, so the window moves on with the clock.
    const std::int64_t cutoff =
        request.Days > 0 ? now - request.Days * 86400 : std::numeric_limits<std::int64_t>::min();
    const std::string scope = ScopeHash(request.AccountId, folders, request.Days);

    TCursor cursor;
    if (request.Cursor) {
        std::optional<TCursor> decoded = DecodeCursor(*request.Cursor, FCursorKey);
        // The cursor must decode, belong to the current epoch and the same scope, and not be older
        // than the time allowed. A number above the account's own cannot have come from this
        // state. All of these give the same 410, upon which the client starts afresh.
        if (!decoded || decoded->Epoch != FEpoch || decoded->Scope != scope || decoded->Issued + FCursorTtl < now ||
            decoded->Seq > account.Seq)
            throw TFailure{410, "cursor_expired", request.AccountId, "cursor expired"};
        cursor = *decoded;
    } else {
        cursor.Kind = 'i';
        cursor.Epoch = FEpoch;
        // The log number is fixed at the start of the walk and kept through all its pages. Changes
        // made in the meantime have higher numbers, so the log phase reports them even if the walk
        // had already passed the message.
        cursor.Seq = account.Seq;
        cursor.Position = 0;
        cursor.Scope = scope;
    }

    std::string upserts = "[";
    std::size_t count = 0;
    auto add = [&](const TMessage& m) {
        // The count is still 0 for the first message, so a comma goes only between messages. The
        // array is written straight as text, without a JSON tree.
        if (count++) upserts.push_back(',');
        AppendMessageJson(upserts, m);
    };
    json removed = json::array();
    bool hasMore = false;
    TCursor next = cursor;
    // Renewed on every page, so the allowed age runs from the last reply and not from the first
    // sync.
    next.Issued = now;
    const std::size_t limit = static_cast<std::size_t>(request.Limit);
    if (cursor.Kind == 'i') {
        std::size_t position = static_cast<std::size_t>(cursor.Position);
        const std::size_t end = Positions(account);
        for (; position < end; ++position) {
            if (!PositionInScope(account, position, folders, cutoff)) continue;
            // Tested only once a further match is found. With a limit of 50 and exactly 50 matches
            // has_more stays false; with 51 the stored position is that of the unsent one, where
            // the next page begins.
            if (count == limit) {
                hasMore = true;
                break;
            }
            if (std::optional<TMessage> m = AtPosition(account, position)) add(*m);
        }
        if (hasMore) {
            next.Position = position;
        } else {
            // The number noted at the start of the walk stays in the cursor, and the log is read
            // from there.
            next.Kind = 'd';
            next.Position = 0;
        }
    } else {
        // Finds the first entry with a number above that of the cursor: for 5 in a log of 4, 5, 6
        // it is 6.
        auto it = std::upper_bound(account.Log.begin(), account.Log.end(), cursor.Seq,
                                   [](std::uint64_t seq, const auto& entry) { return seq < entry.first; });
        std::set<std::string> seen;
        std::uint64_t last = cursor.Seq;
        for (; it != account.Log.end(); ++it) {
            // The limit counts different messages, each sent once in its present state. With limit
            // 2 and the entries 6:A, 7:B, 8:A, 9:C, the page holds A and B, passes over 8 and
            // stops at 9, leaving 8 as the number for the next page.
            if (!seen.count(it->second)) {
                if (seen.size() == limit) break;
                seen.insert(it->second);
                std::optional<TMessage> m = Current(account, it->second);
                // "removed" also lists messages that were moved to another folder or lie before
                // the cutoff. The client may never have had some of them, so it must accept ids it
                // does not know.
                if (m && folders.count(m->FolderId) && m->Date >= cutoff) add(*m);
                else removed.push_back(it->second);
            }
            // Entries that were passed over count as done. The break above comes before this line,
            // so the entry that did not fit is read again by the next page.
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
    // "initial" describes this page and not the next cursor, so the last page of the walk still
    // says true.
    reply = {{"account_id", request.AccountId},
             {"next_cursor", EncodeCursor(next, FCursorKey)},
             {"has_more", hasMore},
             {"initial", cursor.Kind == 'i'},
             {"removed", removed},
             {"server_time", IsoTime(now)}};
    // The counts cover all messages of a folder, not just those within the requested days.
    if (request.Counts) {
        RefreshCounts(account);
        json counts = json::array();
        for (const std::string& id : folders)
            counts.push_back({{"folder_id", id}, {"total", account.Counts[id].first}, {"unread", account.Counts[id].second}});
        reply["counts"] = counts;
    }
    return page;
}

// Pages through the drafts in the key order of the map. `after` is the last id the client has; it
// need not exist any more, because upper_bound finds the next key anyway.
json TMailState::SyncDrafts(const TUser& user, const std::string& accountId, const std::string& after, int limit) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    json items = json::array();
    auto it = after.empty() ? account.Drafts.begin() : account.Drafts.upper_bound(after);
    for (; it != account.Drafts.end() && static_cast<int>(items.size()) < limit; ++it)
        items.push_back(DraftSummaryJson(it->second));
    json reply = {{"account_id", accountId}, {"items", items}};
    // Sent only if drafts remain. It names the last draft on this page, which requires a limit of
    // at least 1.
    if (it != account.Drafts.end()) reply["next_after"] = std::prev(it)->first;
    return reply;
}

json TMailState::Body(const TUser& user, const std::string& accountId, const std::string& messageId,
                      const std::string& bodyRevision) {
    std::lock_guard<std::mutex> guard(FLock);
    const TMessage m = AtBodyRevision(Access(user, accountId), messageId, bodyRevision);
    TBody body = MessageBody(m);
    return {{"account_id", accountId},
            {"message_id", messageId},
            {"body_revision", bodyRevision},
            {"text", body.Text},
            {"html", body.Html}};
}

// Returns a description of the attachment for streaming, not its bytes. The lock covers only the
// lookup: the attachment is copied out, so its digest can be worked out without holding up other
// requests.
TFileReply TMailState::MessageFile(const TUser& user, const std::string& accountId, const std::string& messageId,
                                   const std::string& bodyRevision, const std::string& attachmentId) {
    std::optional<TAttachment> file;
    {
        std::lock_guard<std::mutex> guard(FLock);
        const TMessage m = AtBodyRevision(Access(user, accountId), messageId, bodyRevision);
        for (const TAttachment& a : m.Attachments)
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
    const TDraft& draft = AtDraftRevision(Access(user, accountId), draftId, baseRevision);
    return {{"account_id", accountId}, {"draft", DraftJson(draft, accountId)}};
}

// Unlike an attachment of a message, a draft file is stored whole with its digest. The bytes are
// copied into the reply, so it stays valid after the lock is released.
TFileReply TMailState::DraftFile(const TUser& user, const std::string& accountId, const std::string& draftId,
                                 const std::string& baseRevision, const std::string& attachmentId) {
    std::lock_guard<std::mutex> guard(FLock);
    const TDraft& draft = AtDraftRevision(Access(user, accountId), draftId, baseRevision);
    for (const TDraftFile& f : draft.Files) {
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

// Goes by position from the end, so added messages come before those of the corpus, whatever their
// dates. An unknown folder gives an empty list.
std::vector<TMessage> TMailState::Newest(const TUser& user, const std::string& accountId,
                                         const std::string& folderId, std::size_t count) {
    std::lock_guard<std::mutex> guard(FLock);
    TAccountState& account = Access(user, accountId);
    std::vector<TMessage> list;
    const std::set<std::string> folders = {folderId};
    // The comparison comes before the decrement, so the unsigned index runs from the last position
    // down to 0 and then stops.
    for (std::size_t i = Positions(account); i-- > 0 && list.size() < count;) {
        if (!PositionInScope(account, i, folders, std::numeric_limits<std::int64_t>::min())) continue;
        if (std::optional<TMessage> m = AtPosition(account, i)) list.push_back(*m);
    }
    return list;
}

// A missing message gives nothing, but an account that is unknown or withdrawn still throws.
std::optional<TMessage> TMailState::Find(const TUser& user, const std::string& accountId,
                                         const std::string& messageId) {
    std::lock_guard<std::mutex> guard(FLock);
    return Current(Access(user, accountId), messageId);
}

// For downloads that name no revision: it looks up the current one and passes it to the method
// that checks it.
std::optional<TFileReply> TMailState::DownloadFile(const TUser& user, const std::string& accountId,
                                                   const std::string& id, const std::string& draftId) {
    try {
        if (!draftId.empty()) {
            std::string revision;
            {
                // The lock must be released before DraftFile is called, since that takes it again
                // and a std::mutex cannot be locked twice by one thread. If the draft changes in
                // between, the revision no longer matches and the download gives nothing.
                std::lock_guard<std::mutex> guard(FLock);
                TAccountState& account = Access(user, accountId);
                auto it = account.Drafts.find(draftId);
                if (it == account.Drafts.end()) return std::nullopt;
                revision = RevisionText(it->second.Revision);
            }
            return DraftFile(user, accountId, draftId, revision, id);
        }
        // The id joins message and attachment: "n3_p1" means attachment "p1" of message "n3". It
        // is split at the last underscore, so the attachment part must not contain one itself.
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
        // Every refusal ends as an empty result, so the caller cannot tell a withdrawn account
        // from a missing file.
        return std::nullopt;
    }
}

// Keeps the order of the user's own list and leaves out withdrawn accounts.
std::vector<std::string> TMailState::AccountIds(const TUser& user) {
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::string> ids;
    for (const std::string& id : user.AccountIds)
        if (!Named(id).Revoked) ids.push_back(id);
    return ids;
}

// Only reports the state set by revoke_mail. Access does not look at it, so a caller that wants to
// refuse such a user has to ask here first.
bool TMailState::MailRevoked(const TUser& user) {
    std::lock_guard<std::mutex> guard(FLock);
    return FRevokedUsers.count(user.Login) > 0;
}

}  // namespace lorivan::webmail
