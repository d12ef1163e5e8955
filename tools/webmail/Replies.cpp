/*
 * Writes the replies of the endpoints: JSON, HTML, streamed files and transfers that break off on
 * purpose. SuccessReply and FailureReply end in JsonReply, while SuccessReplyWithRaw assembles its
 * own text and so repeats the same headers. FileReply sets the file's headers and hands the body
 * to StreamFile, which announces a length and lets FileProvider deliver the bytes piece by piece.
 * File faults work by making the announced digest, size or length disagree with what is sent.
 */
#include "tools/webmail/Replies.h"

#include <algorithm>
#include <memory>

#include "tools/webmail/Content.h"

namespace lorivan::webmail {

using nlohmann::json;

void JsonReply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw instead.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

void SuccessReply(httplib::Response& res, json fields, const TUser& user) {
    json reply = {{"v", 1}, {"ok", true}, {"tenant_id", user.TenantId}, {"user_id", user.UserId}};
    // Copied last, so a field of the same name replaces a base one. Null `fields` add nothing; an
    // array would throw at key().
    for (auto it = fields.begin(); it != fields.end(); ++it) reply[it.key()] = it.value();
    JsonReply(res, 200, reply);
}

void SuccessReplyWithRaw(httplib::Response& res, json fields, const TUser& user, const std::string& key,
                         const std::string& rawJson) {
    json reply = {{"v", 1}, {"ok", true}, {"tenant_id", user.TenantId}, {"user_id", user.UserId}};
    for (auto it = fields.begin(); it != fields.end(); ++it) reply[it.key()] = it.value();
    std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    // Removes the closing brace so that one more member fits: {"v":1} becomes
    // {"v":1,"upserts":[]}. The base fields make the leading comma right. `key` and `rawJson` go
    // in unescaped, so both must already be valid JSON text, and `fields` must not hold `key` too.
    text.pop_back();
    text += ",\"" + key + "\":" + rawJson + "}";
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(text, "application/json; charset=utf-8");
}

void FailureReply(httplib::Response& res, const TFailure& failure, const TUser* user, const std::string& retryAfter) {
    json reply = {{"v", 1}, {"ok", false}, {"code", failure.Code}};
    // Empty account and message are left out rather than sent as empty strings.
    if (!failure.AccountId.empty()) reply["account_id"] = failure.AccountId;
    if (!failure.Message.empty()) reply["message"] = failure.Message;
    if (user) {
        reply["tenant_id"] = user->TenantId;
        reply["user_id"] = user->UserId;
    }
    if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
    JsonReply(res, failure.Http, reply);
}

httplib::ContentProvider FileProvider(const TFileReply& file, bool extra, bool dropHalfway) {
    // The provider runs after the handler has returned, so it needs its own copy of the file.
    auto shared = std::make_shared<TFileReply>(file);
    // -1 means no early stop. A file of 101 bytes stops at 50, one of 1 byte before anything is
    // sent.
    const std::int64_t stopAt = dropHalfway ? file.Size / 2 : -1;
    return [shared, extra, stopAt](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Returning false makes the library abort the connection, so the client gets less than the
        // announced length.
        if (stopAt >= 0 && static_cast<std::int64_t>(offset) >= stopAt) return false;
        char buffer[65536];
        std::size_t n = std::min(length, sizeof buffer);
        // Ends the piece exactly at the stop: for 100000 bytes the first piece has 50000, and the
        // next call, at offset 50000, fails above.
        if (stopAt >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(std::max<std::int64_t>(stopAt - static_cast<std::int64_t>(offset), 1)));
        for (std::size_t i = 0; i < n; ++i) buffer[i] = 0;
        const std::int64_t size = shared->Size;
        const std::int64_t at = static_cast<std::int64_t>(offset);
        // How much of the piece lies inside the file. With 10 bytes and one extra the length is
        // 11, so n is 11, real is 10 and buffer[10] becomes the X.
        const std::size_t real = at >= size ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(n, size - at));
        if (real > 0) {
            if (shared->Streamed) FileBytes(*shared->Streamed, at, buffer, real);
            else std::copy_n(shared->Bytes.data() + at, real, buffer);
        }
        // Past the end only the one surplus byte of the "extra" fault is written.
        if (real < n && extra) buffer[real] = 'X';
        return sink.write(buffer, n);
    };
}

void FileReply(httplib::Response& res, const TFileReply& file, const TFileFaults& faults) {
    std::string digest = file.Sha256;
    if (faults.WrongDigest) digest[0] = digest[0] == '0' ? '1' : '0';
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-LV-SHA256", digest);
    // Stays the true size under ExtraByte, so it is then one less than the Content-Length.
    res.set_header("X-LV-Bytes", std::to_string(file.Size));
    res.set_header("X-LV-Revision", file.Revision);
    StreamFile(res, file, faults.ExtraByte, faults.Drop);
}

void StreamFile(httplib::Response& res, const TFileReply& file, bool extra, bool dropHalfway) {
    const std::size_t length = static_cast<std::size_t>(file.Size) + (extra ? 1 : 0);
    if (length == 0) {
        // An empty file has no body to stream; a provider of length 0 is not allowed.
        res.set_content(std::string(), "application/octet-stream");
        return;
    }
    res.set_content_provider(length, "application/octet-stream", FileProvider(file, extra, dropHalfway));
}

void DroppedReply(httplib::Response& res, const std::string& contentType) {
    res.status = 200;
    // Announces 4096 bytes but sends 14, ending inside the word true; the second call fails and
    // cuts the connection. sizeof minus 1 leaves out the terminating zero.
    res.set_content_provider(
        4096, contentType, [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;
            const char partial[] = "{\"v\":1,\"ok\":tr";
            return sink.write(partial, sizeof partial - 1);
        });
}

void HtmlReply(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace lorivan::webmail
