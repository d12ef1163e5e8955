// Stored files for the user: reading parts, opening, saving and dragging them, and detail windows.
//
// Opening, saving, dragging and windows happen only for a call the user made (a click, a
// key, a drag): the host marks such calls with its activation flag, "1" for a click or key
// and "2" for a drag while the mouse button is down. Without it nothing is touched.
#include "platform/Base64.h"
#include "platform/Crypto.h"
#include "store/StoredMessage.h"
#include "store/crypto/StoreCrypto.h"
#include "store/Errors.h"
#include "store/FileSystem.h"
#include "store/Store.h"

namespace lorivan::store {

namespace {

constexpr std::size_t kMaxItems = 50;
constexpr std::int64_t kMaxPartOffset = 4LL * 1024 * 1024 * 1024;
// Decrypted into the private folder in steps of this size.
constexpr std::uint64_t kPrepareStep = 1024 * 1024;
constexpr const char* kActivation = "activation";
constexpr const char* kOpenFailed = "open_failed";
constexpr const char* kUnsupportedType = "unsupported_type";
constexpr const char* kInvalidOffset = "invalid_offset";

// One stored attachment of a message.
struct TStoredFile {
    std::string Name;
    std::string Sha256;
    std::string FileId;
    std::int64_t Bytes = 0;
};

// Files are opened with the desktop's default application, which for a program, a script or
// a launcher would mean running what a sender mailed. Only documents and pictures open.
constexpr const char* kOpenableTypes[] = {".txt", ".png", ".jpg", ".jpeg", ".pdf", ".gif", ".bmp",
                                          ".webp", ".docx", ".xlsx", ".pptx", ".odt", ".ods"};

void RequireOpenable(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (std::string_view type : kOpenableTypes)
        if (lower.size() > type.size() && lower.ends_with(type)) return;
    throw TStoreError(kUnsupportedType);
}

void RequireActivation(const TCall& call, bool drag) {
    const std::string& activation = call.Request.Activation;
    const bool given = drag ? activation == "2" : activation == "1" || activation == "2";
    if (!given) throw TStoreError(kActivation);
}

// What the host accepts as one part of a window key: 1 to 256 of [A-Za-z0-9_-].
bool IsKeyPart(const std::string& text) {
    if (text.empty() || text.size() > 256) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

std::string Base64Url(const std::string& bytes) {
    std::string text = platform::Base64Encode(std::string_view(bytes));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// The attachment `attachmentId` of the message at its current body revision, as stored.
TStoredFile StoredAttachment(TAccount& account, const std::string& accountId, const std::string& messageId,
                             const std::string& revision, const std::string& attachmentId) {
    TDatabase* db = account.Box(accountId, false);
    if (!db) throw TStoreError(codes::kMissing);
    const TJson data = StoredMessageAt(*db, messageId, revision);
    // Only a file the message itself lists, stored for this message.
    const TJson* entry = AttachmentEntry(data, attachmentId);
    if (!entry) throw TStoreError(codes::kMissing);
    TStoredFile file;
    file.Name = TextOf(*entry, "name");
    auto blob = db->Prepare(
        "SELECT b.sha256, b.file, b.bytes FROM blob_refs r JOIN blobs b ON b.sha256 = r.sha256"
        " WHERE r.ref = ?1 AND r.message_id = ?2");
    blob.Bind(1, "m/" + messageId + "/" + attachmentId).Bind(2, messageId);
    if (!blob.Step()) throw TStoreError(codes::kMissing);
    file.Sha256 = blob.Text(0);
    file.FileId = blob.Text(1);
    file.Bytes = blob.Int(2);
    return file;
}

std::string BlobPath(TAccount& account, const TStoredFile& file) {
    return account.Folder() + "/" + kBlobFolder + "/" + file.FileId + ".lvb";
}

TStoredFile StoredRef(TAccount& account, const std::string& accountId, const TJson& ref) {
    if (!ref.is_object()) TArgs::Bad();
    const TArgs item(ref);
    if (item.Has("account") && item.Str("account") != accountId) TArgs::Bad();
    return StoredAttachment(account, accountId, item.Id("message_id"), item.Id("body_revision"),
                            item.Id("attachment_id"));
}

// The `items` of a call: 1 to kMaxItems attachment refs, all of the call's `account`.
std::vector<TStoredFile> StoredItems(TAccount& account, const TArgs& a) {
    const std::string accountId = a.Id("account");
    const TJson& items = a.Arr("items");
    if (items.empty()) TArgs::Bad();
    if (items.size() > kMaxItems) throw TStoreError(codes::kTooLarge);
    std::vector<TStoredFile> files;
    for (const TJson& ref : items) files.push_back(StoredRef(account, accountId, ref));
    return files;
}

// Decrypts a stored file into the private folder; its path there. Every chunk is
// checked on the way and the whole against the stored digest.
std::string Prepare(TTempFiles& temp, TAccount& account, const TStoredFile& file) {
    std::optional<TTempFile> out = temp.Create(file.Name);
    if (!out) throw TStoreError(codes::kStorage);
    const std::string blob = BlobPath(account, file);
    const TKey key = account.BlobKey();
    crypto::TSha256Stream digest;
    bool ok = digest.Ok();
    const char* failure = codes::kIntegrity;
    const auto total = static_cast<std::uint64_t>(file.Bytes);
    for (std::uint64_t at = 0; ok && at < total;) {
        const std::optional<std::string> part = ReadBlobFile(key, blob, file.FileId, at, kPrepareStep);
        ok = part && !part->empty() && digest.Update(part->data(), part->size());
        if (ok && !out->File.WriteAll(part->data(), part->size())) {
            ok = false;
            failure = DiskFull() ? codes::kFull : codes::kStorage;
        }
        if (ok) at += part->size();
    }
    if (ok && total == 0) ok = ReadBlobFile(key, blob, file.FileId, 0, 0).has_value();
    if (ok) {
        const crypto::TDigest sum = digest.Digest();
        ok = platform::HexLower(sum.data(), sum.size()) == file.Sha256;
    }
    if (!out->File.Close() && ok) {
        ok = false;
        failure = codes::kStorage;
    }
    if (!ok) {
        RemovePreparedFile(out->Path);
        throw TStoreError(failure);
    }
    return out->Path;
}

// Prepares every file, or none: a failure removes those already prepared.
std::vector<TSaveItem> PrepareAll(TTempFiles& temp, TAccount& account, const std::vector<TStoredFile>& files) {
    std::vector<TSaveItem> prepared;
    try {
        for (const TStoredFile& file : files) {
            const std::string path = Prepare(temp, account, file);
            prepared.push_back({path, path.substr(path.find_last_of('/') + 1)});
        }
    } catch (...) {
        for (const TSaveItem& item : prepared) RemovePreparedFile(item.Prepared);
        throw;
    }
    return prepared;
}

// The host's drag head: the prepared paths for its drag-out.
std::string DragHead(const std::vector<TSaveItem>& prepared) {
    TJson paths = TJson::array();
    for (const TSaveItem& item : prepared) paths.push_back(item.Prepared);
    return std::string(offline::kHeadDragPrefix) + Base64Url(Dump(TJson{{"files", paths}}));
}

}  // namespace

TJson TStore::ReadPart(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string messageId = a.Id("message_id");
    const std::string revision = a.Id("body_revision");
    const std::string attachmentId = a.Id("attachment_id");
    const std::int64_t offset = a.Int("offset", 0, kMaxPartOffset);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    const TStoredFile file = StoredAttachment(account, accountId, messageId, revision, attachmentId);
    if (offset > file.Bytes) throw TStoreError(kInvalidOffset);
    const auto length = std::min<std::uint64_t>(kMaxBlobPart, static_cast<std::uint64_t>(file.Bytes - offset));
    const std::optional<std::string> part =
        ReadBlobFile(account.BlobKey(), BlobPath(account, file), file.FileId, static_cast<std::uint64_t>(offset), length);
    if (!part || part->size() != length) throw TStoreError(codes::kIntegrity);
    return TJson{{"bytes", file.Bytes},
                 {"sha256", file.Sha256},
                 {"chunk", {{"offset", offset},
                            {"data", Base64Encode(reinterpret_cast<const std::uint8_t*>(part->data()), part->size())}}}};
}

TJson TStore::Popup(TCall& call) {
    RequireActivation(call, false);
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string messageId = a.Id("message_id");
    // The host opens windows only for keys of these characters; another id would be dropped there.
    if (!IsKeyPart(accountId) || !IsKeyPart(messageId)) TArgs::Bad();
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    TDatabase* db = account.Box(accountId, false);
    if (!db) throw TStoreError(codes::kMissing);
    auto message = db->Prepare("SELECT 1 FROM messages WHERE id = ?1");
    message.Bind(1, messageId);
    if (!message.Step()) throw TStoreError(codes::kMissing);
    call.Head = std::string(offline::kHeadPopupPrefix) + accountId + "/" + messageId;
    return nullptr;
}

TJson TStore::OpenNative(TCall& call) {
    RequireActivation(call, false);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    const std::vector<TStoredFile> files = StoredItems(account, call.Args);
    for (const TStoredFile& file : files) RequireOpenable(file.Name);
    if (!FOptions.OpenWithDesktop) throw TStoreError(kOpenFailed);
    for (const TSaveItem& item : PrepareAll(FTemp, account, files))
        if (!FOptions.OpenWithDesktop(item.Prepared)) throw TStoreError(kOpenFailed);
    return nullptr;
}

TJson TStore::SaveFiles(TCall& call) {
    RequireActivation(call, false);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    const std::vector<TSaveItem> prepared = PrepareAll(FTemp, account, StoredItems(account, call.Args));
    if (FOptions.SavePortal && FPortal.Ask(prepared)) return nullptr;
    // No portal: the main window asks with its own dialog and copies the prepared files.
    TJson files = TJson::array();
    for (const TSaveItem& item : prepared) files.push_back({{"path", item.Prepared}, {"name", item.Name}});
    call.Head = std::string(offline::kHeadSavePrefix) + Base64Url(Dump(TJson{{"files", files}}));
    return nullptr;
}

TJson TStore::DragFiles(TCall& call) {
    RequireActivation(call, true);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    call.Head = DragHead(PrepareAll(FTemp, account, StoredItems(account, call.Args)));
    return nullptr;
}

TJson TStore::OpenFile(TCall& call) {
    const TArgs& a = call.Args;
    const bool drag = a.Bool("drag", false);
    RequireActivation(call, drag);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    const std::string accountId = a.Id("account");
    const TStoredFile file =
        StoredAttachment(account, accountId, a.Id("message_id"), a.Id("body_revision"), a.Id("attachment_id"));
    if (!drag) RequireOpenable(file.Name);
    const std::vector<TSaveItem> prepared = PrepareAll(FTemp, account, {file});
    if (drag) {
        call.Head = DragHead(prepared);
        return nullptr;
    }
    if (!FOptions.OpenWithDesktop || !FOptions.OpenWithDesktop(prepared.front().Prepared))
        throw TStoreError(kOpenFailed);
    return nullptr;
}

}  // namespace lorivan::store
