// Blob methods: files written part by part, checked by digest before they appear.
#include "store/Errors.h"
#include "store/FileSystem.h"
#include "store/Store.h"

namespace lorivan::store {

namespace {

constexpr std::int64_t kMaxBlobBytes = 4LL * 1024 * 1024 * 1024;

// Reads a required id out of a ref; absent, non-text, empty and over-long values all end in the
// same error. A slash is refused because ids are joined with slashes into RefKey: otherwise
// message "a/b" with attachment "c" and message "a" with attachment "b/c" would both give
// "m/a/b/c".
std::string RequireId(const TJson& ref, const char* name) {
    const std::string value = TextOf(ref, name);
    if (value.empty() || value.size() > kMaxIdLength || value.find('/') != std::string::npos) TArgs::Bad();
    return value;
}

}  // namespace

// Checks the request, opens a part file through a new TBlobWriter and registers it with
// FTransfers; AppendBlob and FinishBlob find it by the returned id. The part file is created only
// after arguments, admission, quota and ref have passed, and a throw before Start destroys `t`,
// whose writer removes its own file.
TJson TStore::BeginBlob(TCall& call) {
    const TArgs& a = call.Args;
    const TJson& ref = a.Obj("ref");
    const std::int64_t bytes = a.Int("bytes", 0, kMaxBlobBytes);
    const std::string sha = a.Str("sha256", 64);
    if (!IsSha256Hex(sha)) TArgs::Bad();
    const std::string accountId = RequireId(ref, "account");
    // `finish` ends the file with its first part, so it needs one.
    if (a.Bool("finish", false) && !a.Has("data")) TArgs::Bad();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, accountId);
    // Past the bound of open transfers (per document and in all) a new one waits.
    if (!FTransfers.Admit(call.Request.Token)) throw TStoreError(codes::kBusy);
    CheckQuota(account, bytes);
    TBlobTransfer t;
    t.Scope = call.Request.Scope;
    t.Token = call.Request.Token;
    t.AccountId = accountId;
    t.Sha256 = sha;
    t.Bytes = static_cast<std::uint64_t>(bytes);
    // The first key found decides the kind of ref, so message_id wins over draft_id and local_id.
    // Message "7" with attachment "2" gives the key "m/7/2"; the prefix letter keeps the three
    // kinds apart.
    if (ref.contains("message_id")) {
        const std::string message = RequireId(ref, "message_id");
        const std::string attachment = RequireId(ref, "attachment_id");
        const std::string revision = RequireId(ref, "body_revision");
        auto current = db.Prepare("SELECT body_revision FROM messages WHERE id = ?1");
        current.Bind(1, message);
        if (!current.Step()) throw TStoreError(codes::kMissing);
        // The attachment belongs to one revision of the body; if the stored message has another,
        // the transfer is refused before a file exists.
        if (current.Text(0) != revision) throw TStoreError(codes::kConflict);
        t.RefKey = "m/" + message + "/" + attachment;
    } else if (ref.contains("draft_id")) {
        t.RefKey = "d/" + RequireId(ref, "draft_id") + "/" + RequireId(ref, "attachment_id");
        RequireId(ref, "base_revision");
    } else if (ref.contains("local_id")) {
        // The digest is part of the key, so two different files under one local_id get separate
        // links.
        t.RefKey = "l/" + RequireId(ref, "local_id") + "/" + sha;
    } else {
        TArgs::Bad();
    }
    t.Ref = Dump(ref);
    t.FileId = RandomToken("");
    const std::string folder = account.Folder() + "/" + kBlobFolder;
    if (!MakePrivateFolder(folder)) throw TStoreError(codes::kStorage);
    t.Writer = std::make_unique<TBlobWriter>(account.BlobKey(), folder + "/" + t.FileId + ".part", t.FileId, t.Bytes);
    if (!t.Writer->Ok()) throw TStoreError(codes::kStorage);
    const std::string id = FTransfers.Start(std::move(t));
    if (!a.Has("data")) return TJson{{"transfer", id}};
    // The first part rides with the start (and, with `finish`, the end): a file of one part
    // costs the page one call. The page never learns the id of a transfer that failed here,
    // so none is left open.
    TJson first{{"transfer", id}, {"offset", 0}, {"data", a.Raw().at("data")}};
    if (a.Has("finish")) first["finish"] = a.Raw().at("finish");
    // TArgs keeps a reference to the JSON, so `first` must be a named local that outlives this
    // call.
    TCall part{call.Request, TArgs(first), call.Handle, {}};
    try {
        TJson answer = AppendBlob(part);
        call.Head = part.Head;
        // AppendBlob answers null unless the part also finished the file; then its digest answer
        // replaces the transfer id.
        return answer.is_null() ? TJson{{"transfer", id}} : answer;
    } catch (...) {
        FTransfers.End(id);
        throw;
    }
}

// Takes the next part in order. Refusals before the write leave the transfer open here, so a
// corrected part can follow; a failed write ends it.
TJson TStore::AppendBlob(TCall& call) {
    const TArgs& a = call.Args;
    const std::string id = a.Str("transfer");
    const std::int64_t offset = a.Int("offset", 0, kMaxBlobBytes);
    // Base64 turns 3 bytes into 4 characters, and the extra 4 leave room for a last incomplete
    // group. That can admit up to 3 bytes too many, hence the exact check on the decoded size
    // below.
    const std::string data = a.Str("data", kMaxBlobPart / 3 * 4 + 4);
    const bool finish = a.Bool("finish", false);
    TBlobTransfer* t = FTransfers.Find(id, call.Request.Scope);
    if (!t || t->Token != call.Request.Token) throw TStoreError(codes::kMissing);
    // Parts must join without gap or overlap: after 1000 bytes the only accepted offset is 1000,
    // so a repeated part is refused rather than counted twice.
    if (static_cast<std::uint64_t>(offset) != t->Writer->Received()) throw TStoreError("invalid_offset");
    std::optional<std::string> bytes = Base64Decode(data);
    if (!bytes) TArgs::Bad();
    if (bytes->size() > kMaxBlobPart) throw TStoreError(codes::kTooLarge);
    if (t->Writer->Received() + bytes->size() > t->Bytes) throw TStoreError(codes::kTooLarge);
    if (!t->Writer->Append(*bytes)) {
        // Asked before End, since destroying the transfer may replace the error state left by the
        // failed write.
        const bool noSpace = DiskFull();
        FTransfers.End(id);
        throw TStoreError(noSpace ? codes::kFull : codes::kStorage);
    }
    // The last part may carry the finish, which then answers as finishBlob does.
    if (!finish) return nullptr;
    const TJson end{{"transfer", id}};
    TCall closing{call.Request, TArgs(end), call.Handle, {}};
    TJson answer = FinishBlob(closing);
    call.Head = closing.Head;
    return answer;
}

// Compares size and digest of what arrived, puts the file in place, then records it in the mailbox
// database. The file comes first, so a crash between the two leaves a file without a row, not a
// row without its file.
TJson TStore::FinishBlob(TCall& call) {
    const std::string id = call.Args.Str("transfer");
    TBlobTransfer* t = FTransfers.Find(id, call.Request.Scope);
    if (!t || t->Token != call.Request.Token) throw TStoreError(codes::kMissing);
    if (t->Writer->Received() != t->Bytes) throw TStoreError("incomplete");
    const std::string digest = t->Writer->Digest();
    if (digest != t->Sha256) {
        // A file whose bytes do not match its digest never becomes visible.
        FTransfers.End(id);
        throw TStoreError(codes::kCorruptFile);
    }
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase& db = Mailbox(account, t->AccountId);
    auto known = db.Prepare("SELECT file FROM blobs WHERE sha256 = ?1");
    known.Bind(1, digest);
    const bool present = known.Step();
    known.Reset();
    const std::string finalPath = account.Folder() + "/" + kBlobFolder + "/" + t->FileId + ".lvb";
    // A blob already stored in this mailbox under the same digest is reused: the new part file is
    // dropped and just the ref link is written.
    if (present) {
        t->Writer->Abandon();
    } else if (!t->Writer->Finish(finalPath)) {
        const bool noSpace = DiskFull();
        FTransfers.End(id);
        throw TStoreError(noSpace ? codes::kFull : codes::kStorage);
    } else {
        account.AddBlobBytes(FileBytes(finalPath));
    }
    const TJson ref = TJson::parse(t->Ref, nullptr, false);
    // A message attachment is downloaded content; the user's own files (and drafts) are
    // committed in full. The file itself is always synced before it is renamed into place.
    TTransaction tx(db, ref.contains("message_id") ? TDurability::dbRelaxed : TDurability::dbFull);
    if (!present) {
        auto insert = db.Prepare("INSERT INTO blobs(sha256, file, bytes) VALUES (?1, ?2, ?3)");
        insert.Bind(1, digest).Bind(2, t->FileId).Bind(3, static_cast<std::int64_t>(t->Bytes)).Run();
    }
    auto link = db.Prepare("INSERT OR REPLACE INTO blob_refs(ref, message_id, sha256) VALUES (?1, ?2, ?3)");
    link.Bind(1, t->RefKey).Bind(2, TextOf(ref, "message_id")).Bind(3, digest).Run();
    if (ref.contains("message_id")) {
        auto done = db.Prepare(
            "UPDATE jobs SET state = 1, code = '', http = 0, updated = ?4"
            " WHERE message_id = ?1 AND attachment_id = ?2 AND body_revision = ?3 AND state <> 1");
        done.Bind(1, TextOf(ref, "message_id")).Bind(2, TextOf(ref, "attachment_id"))
            .Bind(3, TextOf(ref, "body_revision")).Bind(4, NowIso()).Run();
        // A job finished twice counts once in the download rate.
        if (db.Changes() > 0) RecordStored(db, "attachment", static_cast<std::int64_t>(t->Bytes));
    }
    tx.Commit();
    FTransfers.End(id);
    return TJson{{"sha256", digest}};
}

// Reads a range through ReadBlobFile and also returns the full size, so a caller can go on from
// offset plus the bytes received until it reaches `bytes`. An offset past the end gives empty
// data, not an error.
TJson TStore::ReadBlob(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string sha = a.Str("sha256", 64);
    if (!IsSha256Hex(sha)) TArgs::Bad();
    const std::int64_t offset = a.Int("offset", 0, kMaxBlobBytes);
    const std::int64_t length = a.OptInt("length", static_cast<std::int64_t>(kMaxBlobPart), 0,
                                         static_cast<std::int64_t>(kMaxBlobPart));
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase* db = account.Box(accountId, false);
    if (!db) throw TStoreError(codes::kMissing);
    auto blob = db->Prepare("SELECT file, bytes FROM blobs WHERE sha256 = ?1");
    blob.Bind(1, sha);
    if (!blob.Step()) throw TStoreError(codes::kMissing);
    const std::string file = blob.Text(0);
    const std::int64_t total = blob.Int(1);
    // The row's file id both builds the path and takes part in checking each chunk. A file that
    // cannot be opened and a chunk that fails its check both come back as nullopt and end in
    // kIntegrity.
    const std::optional<std::string> part =
        ReadBlobFile(account.BlobKey(), account.Folder() + "/" + kBlobFolder + "/" + file + ".lvb", file,
                     static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length));
    if (!part) throw TStoreError(codes::kIntegrity);
    return TJson{{"data", Base64Encode(reinterpret_cast<const std::uint8_t*>(part->data()), part->size())},
                 {"bytes", total},
                 {"sha256", sha}};
}

}  // namespace lorivan::store
