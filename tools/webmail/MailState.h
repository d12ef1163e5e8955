// The server's mutable mail state on top of the generated corpus: changed and added
// messages, the change log that delta cursors walk, drafts, uploaded files and applied
// operations. Only what changed is held in memory.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/webmail/Content.h"
#include "tools/webmail/Corpus.h"
#include "tools/webmail/Drafts.h"
#include "tools/webmail/Failure.h"

namespace lorivan::webmail {

struct TSyncRequest {
    std::string AccountId;
    std::vector<std::string> FolderIds;
    std::int64_t Days = 0;
    int Limit = 100;
    std::optional<std::string> Cursor;
    bool Counts = false;
};

// One page of message changes: the small fields, and the upserts already as JSON text.
struct TSyncPage {
    nlohmann::json Fields;
    std::string UpsertsJson = "[]";
    std::size_t Upserts = 0;
    // The whole reply object (for callers that want it parsed).
    nlohmann::json Parsed() const;
};

// A file to send: either streamed from the corpus or held bytes (draft files).
struct TFileReply {
    std::optional<TAttachment> Streamed;
    std::string Bytes;
    std::string Sha256;
    std::int64_t Size = 0;
    std::string Revision;
    std::string Name;
};

class TMailState {
public:
    TMailState(const TCorpus& corpus, std::string cursorKey, std::int64_t cursorTtlSeconds);

    nlohmann::json Accounts(const TUser& user);
    TSyncPage SyncMessages(const TUser& user, const TSyncRequest& request);
    nlohmann::json SyncDrafts(const TUser& user, const std::string& accountId, const std::string& after, int limit);
    nlohmann::json Body(const TUser& user, const std::string& accountId, const std::string& messageId,
                        const std::string& bodyRevision);
    TFileReply MessageFile(const TUser& user, const std::string& accountId, const std::string& messageId,
                           const std::string& bodyRevision, const std::string& attachmentId);
    nlohmann::json Draft(const TUser& user, const std::string& accountId, const std::string& draftId,
                         const std::string& baseRevision);
    TFileReply DraftFile(const TUser& user, const std::string& accountId, const std::string& draftId,
                         const std::string& baseRevision, const std::string& attachmentId);
    nlohmann::json Apply(const TUser& user, const std::string& accountId, const nlohmann::json& operations);
    nlohmann::json Status(const TUser& user, const std::string& accountId, const std::string& opId);
    nlohmann::json Upload(const TUser& user, const std::string& accountId, const std::string& sha256,
                          const std::string& bytes);

    // For the web pages.
    std::vector<TMessage> Newest(const TUser& user, const std::string& accountId, const std::string& folderId,
                                 std::size_t count);
    std::optional<TMessage> Find(const TUser& user, const std::string& accountId, const std::string& messageId);
    // The attachment of a download link: "<message>_<attachment>", or a draft file.
    std::optional<TFileReply> DownloadFile(const TUser& user, const std::string& accountId, const std::string& id,
                                           const std::string& draftId);
    std::vector<std::string> AccountIds(const TUser& user);

    bool MailRevoked(const TUser& user);

    // Control endpoint: changes made "by someone else" on the server.
    nlohmann::json Mutate(const nlohmann::json& command);
    nlohmann::json Snapshot();

private:
    struct TAccountState {
        const TAccount* Base = nullptr;
        std::unordered_map<std::string, TMessage> Overlay;  // changed base messages and added ones
        std::vector<std::string> Added;
        std::vector<std::pair<std::uint64_t, std::string>> Log;  // change sequence, message id
        std::uint64_t Seq = 0;
        std::uint64_t NextAdded = 1;
        std::map<std::string, TDraft> Drafts;
        std::uint64_t NextDraft = 1;
        std::map<std::string, std::string> Uploads;  // sha256 -> bytes
        std::map<std::string, TOperationRecord> Operations;
        bool Revoked = false;
        bool CountsValid = false;
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> Counts;  // folder -> total, unread
    };

    TAccountState& Access(const TUser& user, const std::string& accountId);
    TAccountState& Named(const std::string& accountId);
    std::size_t Positions(const TAccountState& account) const;
    std::optional<TMessage> AtPosition(const TAccountState& account, std::size_t position) const;
    bool PositionInScope(const TAccountState& account, std::size_t position, const std::set<std::string>& folders,
                         std::int64_t cutoff) const;
    std::optional<TMessage> Current(const TAccountState& account, const std::string& id) const;
    // The message or draft as it is now; message_missing / draft_missing when gone and
    // content_changed when its revision moved on.
    TMessage AtBodyRevision(const TAccountState& account, const std::string& messageId,
                            const std::string& bodyRevision) const;
    const TDraft& AtDraftRevision(const TAccountState& account, const std::string& draftId,
                                  const std::string& baseRevision) const;
    TMessage& Editable(TAccountState& account, const std::string& id);
    void Touch(TAccountState& account, const std::string& id);
    void RefreshCounts(TAccountState& account);
    std::string ScopeHash(const std::string& accountId, const std::set<std::string>& folders, std::int64_t days) const;
    nlohmann::json ApplyOne(TAccountState& account, const nlohmann::json& operation);
    nlohmann::json ApplyFlag(TAccountState& account, const nlohmann::json& operation, const std::string& opId);
    nlohmann::json ApplyDraft(TAccountState& account, const nlohmann::json& operation, const std::string& opId);
    void SeedDrafts();

    const TCorpus& FCorpus;
    const std::string FCursorKey;
    const std::int64_t FCursorTtl;
    std::mutex FLock;
    std::map<std::string, TAccountState> FAccounts;
    std::set<std::string> FRevokedUsers;
    std::uint64_t FEpoch = 1;
    std::string FSendOutcome = "sent";
    TDigestCache FDigests;
};

}  // namespace lorivan::webmail
