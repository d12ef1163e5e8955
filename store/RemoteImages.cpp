// Remote images of stored messages, fetched by the store itself and kept sealed with the copy.
#include "store/StoredMessage.h"
#include "store/RemoteImages.h"

#include "store/Blobs.h"
#include "store/Errors.h"
#include "store/ImageAddress.h"
#include "store/ImageFetcher.h"
#include "store/ImageSources.h"
#include "store/LocalPrefs.h"
#include "store/Schema.h"
#include "store/Store.h"

namespace lorivan::store {

namespace {

// Longer sources are refused as no image; beyond this the argument itself is too large.
constexpr std::size_t kMaxSourceArgument = 65536;
// A failure that will not change soon (refused address, not an image, too large) is not
// tried again for a day; a network failure after ten minutes, or at once when the user asks.
constexpr std::int64_t kPermanentRetryMs = 24 * 3600 * 1000LL;
constexpr std::int64_t kTransientRetryMs = 10 * 60 * 1000LL;

std::string NormalisedAddress(const std::string& address) {
    const std::size_t first = address.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const std::size_t last = address.find_last_not_of(" \t\r\n");
    std::string out = address.substr(first, last - first + 1);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

void PrepareImageCommonSchema(TDatabase& db) {
    db.Exec(R"sql(
CREATE TABLE IF NOT EXISTS image_switch(
  k INTEGER PRIMARY KEY CHECK (k = 1),
  enabled INTEGER NOT NULL DEFAULT 0);
)sql");
}

void PrepareImageBoxSchema(TDatabase& db) {
    // One row per image address of a body revision: the checked raster bytes, or why
    // there are none and when to try again. The rows go with their message and with a
    // new body revision, whoever removes or replaces it.
    db.Exec(R"sql(
CREATE TABLE IF NOT EXISTS remote_images(
  message_id TEXT NOT NULL,
  body_revision TEXT NOT NULL,
  source TEXT NOT NULL,
  data BLOB,
  code TEXT NOT NULL DEFAULT '',
  transient INTEGER NOT NULL DEFAULT 0,
  retry_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_id, body_revision, source));
CREATE TRIGGER IF NOT EXISTS remote_images_dropped AFTER DELETE ON messages
BEGIN
  DELETE FROM remote_images WHERE message_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS remote_images_replaced AFTER UPDATE OF body_revision ON messages
WHEN NEW.body_revision IS NOT OLD.body_revision
BEGIN
  DELETE FROM remote_images WHERE message_id = OLD.id;
END;
)sql");
}

bool AlwaysShowImages(TAccount& account) {
    auto stmt = account.Common().Prepare("SELECT enabled FROM image_switch WHERE k = 1");
    return stmt.Step() && stmt.Int(0) != 0;
}

bool RemoteImagesAllowed(TAccount& account, const std::string& accountId, const TJson& message) {
    if (AlwaysShowImages(account)) return true;
    if (!BoolOf(message, "sender_verified")) return false;
    const std::string sender = NormalisedAddress(TextOf(message, "sender"));
    return !sender.empty() && IsTrustedSender(account, accountId, sender);
}

bool AutoImageWanted(TAccount& account, const std::string& accountId, const TJson& message,
                     const std::string& attachmentId) {
    const TJson* file = attachmentId.empty() || !message.is_object() ? nullptr : AttachmentEntry(message, attachmentId);
    return file && BoolOf(*file, "external") && RemoteImagesAllowed(account, accountId, message);
}

TJson TStore::DeskImages(TCall& call) {
    const TArgs& a = call.Args;
    const bool set = a.Has("enabled");
    const bool enabled = a.Bool("enabled", false);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    if (set) {
        TDatabase& db = account.Common();
        TTransaction tx(db);
        auto stmt = db.Prepare(
            "INSERT INTO image_switch(k, enabled) VALUES (1, ?1) ON CONFLICT(k) DO UPDATE SET enabled = excluded.enabled");
        stmt.Bind(1, enabled).Run();
        tx.Commit();
    }
    return TJson{{"enabled", AlwaysShowImages(account)}};
}

void TStore::KeepFinishedImages() {
    if (!FImageFetches) return;
    for (TFinishedFetch& done : FImageFetches->TakeFinished()) {
        // A copy that was locked, cleared or closed meanwhile gets nothing.
        auto open = FAccounts.find(done.Key.Scope);
        if (open == FAccounts.end()) continue;
        TAccount& account = *open->second;
        try {
            TDatabase* db = account.Box(done.Key.Account, false);
            if (!db) continue;
            TFetchResult& result = done.Result;
            if (result.Ok) {
                const std::int64_t limit = IntOf(StoredSettings(account), "maxBytes");
                if (limit > 0 && UsedBytes(account) + static_cast<std::int64_t>(result.Bytes.size()) > limit)
                    result = TFetchResult{false, {}, "quota", true};
            }
            TTransaction tx(*db);
            // Only while the message still holds the body revision the address came from.
            auto current = db->Prepare("SELECT 1 FROM messages WHERE id = ?1 AND body_revision = ?2");
            current.Bind(1, done.Key.MessageId).Bind(2, done.Key.BodyRevision);
            if (!current.Step()) continue;
            current.Reset();
            auto save = db->Prepare(
                "INSERT OR REPLACE INTO remote_images(message_id, body_revision, source, data, code, transient, retry_at)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            save.Bind(1, done.Key.MessageId).Bind(2, done.Key.BodyRevision).Bind(3, done.Key.Source);
            if (result.Ok) save.BindBlob(4, result.Bytes.data(), result.Bytes.size());
            else save.BindNull(4);
            const std::int64_t wait = result.Transient ? kTransientRetryMs : kPermanentRetryMs;
            save.Bind(5, result.Code).Bind(6, result.Transient).Bind(7, result.Ok ? 0 : NowUnixMs() + wait).Run();
            tx.Commit();
        } catch (const TStoreError&) {
            // The image is lost, not the request being answered: it is fetched again later.
        }
    }
}

TJson TStore::DeskImage(TCall& call) {
    const TArgs& a = call.Args;
    const std::string accountId = a.Id("account");
    const std::string messageId = a.Id("message_id");
    const std::string revision = a.Str("body_revision");
    const std::string source = a.Str("source", kMaxSourceArgument);
    const bool once = a.Bool("once", false);
    const bool cachedOnly = a.Bool("cachedOnly", false);
    const bool poll = a.Bool("poll", false);
    TAccount& account = Account(call.Request.Scope, call.Request.Origin);
    KeepFinishedImages();
    TDatabase& db = Mailbox(account, accountId);
    const TJson message = StoredMessageAt(db, messageId, revision);
    const TJson none = TJson::object();
    const TImageFetchKey key{call.Request.Scope, accountId, messageId, revision, source};
    // A fetch that runs (also one retrying a remembered failure) answers first.
    if (FImageFetches && FImageFetches->Known(key)) return TJson{{"pending", true}};
    {
        auto cached = db.Prepare(
            "SELECT data IS NOT NULL, data, transient, retry_at FROM remote_images"
            " WHERE message_id = ?1 AND body_revision = ?2 AND source = ?3");
        cached.Bind(1, messageId).Bind(2, revision).Bind(3, source);
        if (cached.Step()) {
            if (cached.Int(0) != 0) {
                const std::string bytes = cached.Text(1);
                return TJson{{"data", Base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())}};
            }
            // The user's own ask tries a network failure again before its time.
            const bool retryNow = once && !poll && cached.Int(2) != 0;
            if (NowUnixMs() < cached.Int(3) && !retryNow) return none;
        }
    }
    // A poll only collects what an earlier ask started, so repeating it never fetches again.
    if (poll || cachedOnly) return none;
    if (!once && !RemoteImagesAllowed(account, accountId, message)) return none;
    // Only an https address that the stored body itself shows: the store is no open fetcher.
    const std::optional<TImageUrl> url = CheckImageUrl(source);
    if (!url) return none;
    {
        auto body = db.Prepare("SELECT html FROM bodies WHERE id = ?1 AND body_revision = ?2");
        body.Bind(1, messageId).Bind(2, revision);
        if (!body.Step() || !HtmlHasImageSource(body.Text(0), source)) return none;
    }
    if (!FImageFetches) FImageFetches = std::make_unique<TImageFetches>(FOptions.Images);
    if (FImageFetches->Full()) return TJson{{"busy", true}};
    FImageFetches->Start(key, url->Url);
    return TJson{{"pending", true}};
}

}  // namespace lorivan::store
