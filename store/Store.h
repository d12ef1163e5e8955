// The store: turns one request of the pipe contract into one reply.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>

#include "offline/StoreContract.h"
#include "platform/DataProtection.h"
#include "store/Account.h"
#include "store/Args.h"
#include "store/Blobs.h"
#include "store/DataFolder.h"
#include "store/DocumentWatch.h"
#include "store/ImageFetcher.h"
#include "store/SavePortal.h"
#include "store/Sessions.h"
#include "store/TempFiles.h"

namespace lorivan::store {

struct TStoreOptions {
    std::string OfflineRoot;           // "<local app data>/LorivanCEF/OfflineV1"
    std::uint64_t LeaseMs = 30000;     // a lease not renewed for this long is free again
    // Test hook: the free bytes the disk reports for a move or an optimisation (-1: ask the disk).
    std::int64_t FreeBytesOverride = -1;
    // A blob transfer without a part for this long gives way to a new one at the bound.
    std::uint64_t TransferIdleMs = 120000;
    // Opens a file with the desktop's default application; empty: files are not opened.
    std::function<bool(const std::string& path)> OpenWithDesktop;
    // Saving asks through the desktop's file chooser portal when one is on the session bus.
    bool SavePortal = true;
    TImageFetchOptions Images;         // test hooks of the remote image fetch
};

enum class TCallMode { cmDirect, cmProfile, cmLease, cmProfileOrLease };

// Which kinds of document may call a method. The local mail page and its detail windows
// ("shell", "detail") run only our own scripts; the online mailbox page ("web") also runs
// the vendor's, so it reaches only what the sync script and its status need.
enum class TCallAccess { caAnyPage, caLocalPages };

// One page request being answered.
struct TCall {
    const offline::TStoreRequest& Request;
    TArgs Args;
    std::string Handle;  // the checked profile handle (profile and lease modes)
    std::string Head;    // reply head to send with a successful result
};

class TStore {
public:
    TStore(platform::IDataProtection& protection, TStoreOptions options);
    ~TStore();

    // One request frame in, one reply text ("head|body") out. Never throws.
    std::string Handle(std::string_view frame);
    // The reply for a frame that could not be read (bad length, oversized).
    static std::string FramingError(const char* code);

private:
    using TMethod = std::function<TJson(TStore&, TCall&)>;
    struct TMethodEntry {
        TCallMode Mode;
        TCallAccess Access;
        TMethod Run;
    };

    std::string Dispatch(const offline::TStoreRequest& request);
    std::string Rpc(const offline::TStoreRequest& request);
    std::string Maintenance(const offline::TStoreRequest& request, const std::string& word);
    std::string Observe(const offline::TStoreRequest& request);
    std::string Proof(const offline::TStoreRequest& request);
    void CheckMode(TCall& call, TCallMode mode);

    // Accounts.
    TDataFolder Folder(const std::string& scope) const;
    TDataFolder ReachableFolder(const std::string& scope) const;
    bool ProfileExists(const TDataFolder& folder) const;
    // The open local copy; raises "locked" when the key cannot be opened.
    TAccount& Account(const std::string& scope, const std::string& origin);
    TAccount* OpenIfPresent(const std::string& scope, const std::string& origin);
    void CloseAccount(const std::string& scope);
    // Ends the handles and removes the copy's files; false when a file could not be removed.
    bool RemoveLocalCopy(const std::string& scope, const TDataFolder& folder);
    TJson Identity(TAccount& account);

    // Profile life.
    TJson Capabilities(TCall& call);
    TJson Unlock(TCall& call);
    TJson Enroll(TCall& call);
    TJson Lock(TCall& call);
    TJson Clear(TCall& call);
    TJson RevokeAll(TCall& call);
    TJson HandleResult(TCall& call, TAccount& account);

    // Leases.
    TJson Acquire(TCall& call);
    TJson Renew(TCall& call);
    TJson Release(TCall& call);

    // Sync methods.
    TJson Stats(TCall& call);
    TJson Settings(TCall& call);
    TJson Configure(TCall& call);
    TJson Reconcile(TCall& call);
    TJson Position(TCall& call);
    TJson Page(TCall& call);
    TJson Downloads(TCall& call);
    TJson Body(TCall& call);
    TJson Missing(TCall& call);
    TJson Drafts(TCall& call);
    TJson Draft(TCall& call);
    TJson FinishDrafts(TCall& call);
    TJson Claim(TCall& call);
    TJson Resolve(TCall& call);
    TJson Complete(TCall& call);
    TJson Revoke(TCall& call);
    TJson Diagnostic(TCall& call);
    TJson BeginBlob(TCall& call);
    TJson AppendBlob(TCall& call);
    TJson FinishBlob(TCall& call);
    TJson ReadBlob(TCall& call);
    TJson Want(TCall& call);
    TJson Flag(TCall& call);
    TJson Save(TCall& call);

    // Local mail interface: lists, summaries, details, view and preferences (DeskLists.cpp).
    TJson DeskTree(TCall& call);
    TJson DeskPage(TCall& call);
    TJson Detail(TCall& call);
    TJson View(TCall& call);
    TJson DeskPrefs(TCall& call);
    TJson List(TCall& call);  // the offline UI bundle's list

    // Remote images of stored messages (RemoteImages.cpp).
    TJson DeskImages(TCall& call);
    TJson DeskImage(TCall& call);
    // Stores the fetches that finished since the last request.
    void KeepFinishedImages();

    // Work copies, local drafts, the send queue and flag conflicts (Work.cpp).
    TJson ResolveFlag(TCall& call);
    TJson Cancel(TCall& call);
    TJson Work(TCall& call);
    TJson WorkList(TCall& call);
    TJson DiscardWork(TCall& call);
    TJson ForwardPart(TCall& call);

    // Files and windows for the user: parts, opening, saving, dragging (FileActions.cpp).
    TJson ReadPart(TCall& call);
    TJson Popup(TCall& call);
    TJson OpenNative(TCall& call);
    TJson SaveFiles(TCall& call);
    TJson DragFiles(TCall& call);
    TJson OpenFile(TCall& call);

    // Sync helpers.
    TJson StoredSettings(TAccount& account);
    bool FilesWanted(TAccount& account);
    // The mailbox database of an account of the current scopes; raises "unknown_account".
    TDatabase& Mailbox(TAccount& account, const std::string& accountId);
    void QueueJobs(TDatabase& db, const TJson& message, bool files);
    void DropMessage(TDatabase& db, const std::string& id);
    void DropUnusedBlobs(TAccount& account, TDatabase& db);
    void RecordStored(TDatabase& db, const char* kind, std::int64_t bytes);
    std::int64_t UsedBytes(TAccount& account);
    // Walks the blob folder and sets the account's running total from it.
    std::int64_t CountBlobBytes(TAccount& account);
    void RemoveBlobFile(TAccount& account, const std::string& fileId);
    // Raises "quota" when `adding` more bytes would pass the settings' size limit.
    void CheckQuota(TAccount& account, std::int64_t adding);

    // Maintenance.
    TJson MaintInfo(const std::string& scope, const std::string& origin, const std::string& state);
    TJson MaintCheck(const std::string& scope, const std::string& origin, bool optimize);
    TJson MaintRemove(const std::string& scope, std::string& head);
    TJson MaintMove(const std::string& scope, const std::string& origin, const std::string& parent);
    TJson MaintReport(const std::string& scope, const std::string& origin, bool retry);
    std::int64_t FreeBytes(const std::string& folder) const;

    // Diagnostics records.
    void RecordEvent(TAccount& account, int box, const std::string& step, std::int64_t http,
                     const std::string& code, TDurability durability = TDurability::dbFull);
    int BoxOf(TAccount& account, const std::string& accountId);

    platform::IDataProtection& FProtection;
    TStoreOptions FOptions;
    TFolderMap FFolders;
    TKeyring FKeyring;
    TSessions FSessions;
    TBlobTransfers FTransfers;
    TDocumentWatch FDocuments;
    std::map<std::string, std::unique_ptr<TAccount>> FAccounts;
    // Scopes whose data folder went while their copy was open.
    std::set<std::string> FVanished;
    std::map<std::string, TMethodEntry> FMethods;
    // Decrypted files handed to the desktop, and the portal that saves them (stopped first).
    TTempFiles FTemp;
    TSavePortal FPortal;
    // Last, so its threads are stopped first; made by the first remote image fetch.
    std::unique_ptr<TImageFetches> FImageFetches;
};

// ISO 8601 UTC of the current time with milliseconds ("2026-01-02T03:04:05.678Z").
std::string NowIso();
std::int64_t NowUnixMs();

}  // namespace lorivan::store
