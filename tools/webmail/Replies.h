// Reply writers shared by the endpoints: JSON success and failure, files, dropped
// connections.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tools/webmail/Failure.h"
#include "tools/webmail/MailState.h"
#include "tools/webmail/Sessions.h"

namespace lorivan::webmail {

void JsonReply(httplib::Response& res, int status, const nlohmann::json& body);
// Adds v, ok and the session's identity to the action's fields.
void SuccessReply(httplib::Response& res, nlohmann::json fields, const TUser& user);
// As SuccessReply, with one member whose value is JSON text written elsewhere.
void SuccessReplyWithRaw(httplib::Response& res, nlohmann::json fields, const TUser& user, const std::string& key,
                         const std::string& rawJson);
void FailureReply(httplib::Response& res, const TFailure& failure, const TUser* user,
                  const std::string& retryAfter = {});

struct TFileFaults {
    bool ExtraByte = false;
    bool WrongDigest = false;
    bool Drop = false;
    bool WrongOpId = false;  // JSON: apply and status results name another operation
};
// application/octet-stream with X-LV-SHA256, X-LV-Bytes and X-LV-Revision.
void FileReply(httplib::Response& res, const TFileReply& file, const TFileFaults& faults);
// Headers and part of a body, then the connection closes.
void DroppedReply(httplib::Response& res, const std::string& contentType);
void HtmlReply(httplib::Response& res, int status, const std::string& html);

// Streams `file` (bytes [0, size)) in pieces; with `extra`, one byte more than its size.
httplib::ContentProvider FileProvider(const TFileReply& file, bool extra, bool dropHalfway);
// The file as an application/octet-stream body (empty files included).
void StreamFile(httplib::Response& res, const TFileReply& file, bool extra, bool dropHalfway);

}  // namespace lorivan::webmail
