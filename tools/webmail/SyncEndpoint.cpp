/*
 * Answers the sync protocol on one POST path, where the query parameter `akce` names the action.
 * Handle looks up the session, parses the body and lets injected faults change or replace the
 * reply; only then does it check login, version, CSRF token and identity, and pass the work to
 * ActionReply, which uses the shared mail state. Helpers refuse bad input by throwing TFailure,
 * which Handle turns into the reply. SyncStep names the kind of request by which faults are chosen
 * and requests are counted.
 */
#include "tools/webmail/SyncEndpoint.h"

#include <chrono>
#include <set>
#include <thread>

#include "tools/webmail/Digest.h"
#include "tools/webmail/Replies.h"
#include "tools/webmail/WebPages.h"

namespace lorivan::webmail {

using nlohmann::json;

namespace {

// Names without the "offline_" prefix, which Handle strips first.
const std::set<std::string> kActions = {"session", "info", "sync", "content", "status", "apply", "upload"};

TFailure BadRequest(const std::string& message) { return TFailure{400, "bad_request", "", message}; }

// `max` counts bytes, not characters: 100 letters of two bytes each just fit the default 200.
// Missing, mistyped, empty and overlong values all give the same message.
std::string RequiredText(const json& body, const char* key, std::size_t max = 200) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty() ||
        it->get<std::string>().size() > max)
        throw BadRequest(std::string(key) + " must be a non-empty string");
    return it->get<std::string>();
}

// Missing, null and empty all come back as empty text, so callers cannot tell them apart; another
// type is an error.
std::string OptionalText(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) throw BadRequest(std::string(key) + " must be a string");
    return it->get<std::string>();
}

int Limit(const json& body) {
    auto it = body.find("limit");
    if (it == body.end()) return 100;
    // The range is tested as long long, so a number too large for int is refused before the
    // narrowing below. A null limit is refused too; only a missing one means 100.
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 500)
        throw BadRequest("limit must be 1 to 500");
    return it->get<int>();
}

// Parses the request into a JSON object (multipart text parts for uploads).
json ReadBody(const httplib::Request& req, const std::string& action) {
    if (action == "upload") {
        if (!req.is_multipart_form_data()) throw BadRequest("upload needs multipart form data");
        json body = json::object();
        // Only these text parts are copied; ActionReply reads the file part from the request
        // itself.
        for (const char* field : {"v", "tenant_id", "user_id", "account_id", "sha256"})
            if (req.has_file(field)) body[field] = req.get_file_value(field).content;
        // Form parts are text, but Handle compares v with the number 1. "1" becomes 1, while "2"
        // stays text and fails there.
        if (body.contains("v")) body["v"] = body["v"] == "1" ? json(1) : json(body["v"]);
        return body;
    }
    // The server's own payload limit has to admit uploads, so JSON bodies get their separate limit
    // here.
    if (req.body.size() > kMaxJsonBody) throw TFailure{413, "too_large", "", "request body too large"};
    // With exceptions turned off a syntax error gives a discarded value, tested in the next line.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw BadRequest("body must be a JSON object");
    return body;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Answers an injected fault that replaces the reply; false when the request goes on.
bool ApplyFault(const TFault& fault, const httplib::Request&, httplib::Response& res, TContext& context,
                const TUser* user, const std::string& account, TFileFaults& fileFaults) {
    const std::string& k = fault.Kind;
    if (k == "slow") {
        // Holds the worker thread for the whole delay, then lets the request go on.
        Sleep(fault.DelayMs);
        return false;
    }
    if (k == "extra_byte") {
        // Only noted here; FileReply carries it out, so it shows only in replies that send a file.
        fileFaults.ExtraByte = true;
        return false;
    }
    if (k == "wrong_digest") {
        fileFaults.WrongDigest = true;
        return false;
    }
    if (k == "wrong_op_id" || k == "inline_disposition") {
        fileFaults.WrongOpId = k == "wrong_op_id";
        return false;
    }
    if (k == "drop") {
        DroppedReply(res, "application/json");
        return true;
    }
    if (k == "html_login") {
        // Status 200 with HTML: the client has to notice by the content that this is no answer to
        // its call.
        HtmlReply(res, 200, LoginPageHtml(context, "standard", ""));
        return true;
    }
    if (k == "redirect") {
        res.status = 302;
        res.set_header("Location", fault.Location.empty() ? "/ps/index.php" : fault.Location);
        return true;
    }
    if (k == "mail_revoked") {
        // Built by hand because FailureReply can only name the session's user, while this fault
        // may name another. The fault's user id comes first, then the session's; with neither it
        // is empty.
        json reply = {{"v", 1}, {"ok", false}, {"code", "mail_revoked"},
                      {"tenant_id", user ? user->TenantId : "vantorelle"},
                      {"user_id", !fault.UserId.empty() ? fault.UserId : user ? user->UserId : ""}};
        JsonReply(res, 403, reply);
        return true;
    }
    TFailure failure;
    // Only unavailable and rate_limited fall back to one second; other kinds send the header only
    // if the fault sets a value.
    std::string retryAfter = fault.RetryAfter;
    if (k == "unavailable") {
        failure = {503, "unavailable", "", "maintenance"};
        if (retryAfter.empty()) retryAfter = "1";
    } else if (k == "rate_limited") {
        failure = {429, "rate_limited", "", "too many requests"};
        if (retryAfter.empty()) retryAfter = "1";
    } else if (k == "unauthorized") {
        failure = {401, "auth_required", "", "login required"};
    } else if (k == "server_error") {
        failure = {500, "server_error", "", "internal error"};
    } else if (k == "not_found") {
        failure = {404, "not_found", "", "not found"};
    } else if (k == "status") {
        failure = {fault.Status, fault.Code.empty() ? "unavailable" : fault.Code, "", "injected"};
    } else if (k == "csrf") {
        failure = {403, "csrf", "", "bad CSRF token"};
    } else if (k == "session_expired") {
        // Sent without the user's identity even if a session was found, unlike the kinds that
        // reach the common reply below.
        FailureReply(res, {401, "session_expired", "", "session expired"}, nullptr);
        return true;
    } else if (k == "cursor_expired") {
        failure = {410, "cursor_expired", account, "cursor expired"};
    } else if (k == "account_revoked") {
        // An account named in the fault wins over the one in the request.
        failure = {403, "account_revoked", fault.Account.empty() ? account : fault.Account, "account withdrawn"};
    } else {
        // An unknown kind has no effect and the request goes on.
        return false;
    }
    FailureReply(res, failure, user, retryAfter);
    return true;
}

// Returns the fields for SuccessReply, or null when it has already written `res`. Handle answers
// "session" itself and admits only the names in kActions, so whatever passes all tests here is an
// upload. A new action needs its branch before that point.
json ActionReply(const std::string& action, const json& body, const httplib::Request& req, const TSession& session,
                 TContext& context, httplib::Response& res, const TFileFaults& fileFaults) {
    const TUser& user = *session.User;
    // Comes before the account is read because it is the one action here that needs none.
    if (action == "info") {
        return {{"accounts", context.Mail.Accounts(user)},
                {"server_time", IsoTime(NowSeconds())},
                {"limits", {{"max_upload_bytes", kMaxUploadBody}, {"sync_page_max", 500}}}};
    }
    const std::string account = RequiredText(body, "account_id", 80);
    if (action == "sync") {
        if (body.contains("collection")) {
            // Drafts are paged by `after` and return ordinary fields; messages use `cursor` and
            // the path below.
            if (OptionalText(body, "collection") != "drafts") throw BadRequest("unknown collection");
            return context.Mail.SyncDrafts(user, account, OptionalText(body, "after"), Limit(body));
        }
        TSyncRequest request;
        request.AccountId = account;
        auto folders = body.find("folder_ids");
        if (folders == body.end() || !folders->is_array()) throw BadRequest("folder_ids must be a list");
        for (const json& id : *folders) {
            if (!id.is_string()) throw BadRequest("folder_ids must hold strings");
            request.FolderIds.push_back(id.get<std::string>());
        }
        auto days = body.find("days");
        // Missing or null leaves the request's own default in place; 0 is a valid value.
        if (days != body.end() && !days->is_null()) {
            if (!days->is_number_integer() || days->get<long long>() < 0 || days->get<long long>() > 365000)
                throw BadRequest("days must be 0 to 365000");
            request.Days = days->get<long long>();
        }
        request.Limit = Limit(body);
        const std::string cursor = OptionalText(body, "cursor");
        // An empty cursor counts as none, so the field is left untouched.
        if (!cursor.empty()) request.Cursor = cursor;
        // A missing value means false. One that is not a boolean makes value() throw, which Handle
        // answers with 400.
        request.Counts = body.value("counts", false) == true;
        TSyncPage page = context.Mail.SyncMessages(user, request);
        // The upserts are already JSON text, so they are spliced into the reply rather than parsed
        // and written again. The null below tells Handle that nothing is left to send.
        SuccessReplyWithRaw(res, page.Fields, user, "upserts", page.UpsertsJson);
        return nullptr;
    }
    if (action == "content") {
        const std::string draftId = OptionalText(body, "draft_id");
        const std::string attachmentId = OptionalText(body, "attachment_id");
        // A draft id wins over a message id. Drafts are requested with base_revision and messages
        // with body_revision; in both cases attachment_id selects a file instead of the text.
        if (!draftId.empty()) {
            const std::string base = RequiredText(body, "base_revision");
            if (attachmentId.empty()) return context.Mail.Draft(user, account, draftId, base);
            FileReply(res, context.Mail.DraftFile(user, account, draftId, base, attachmentId), fileFaults);
            return nullptr;
        }
        const std::string messageId = RequiredText(body, "message_id", 80);
        const std::string revision = RequiredText(body, "body_revision");
        if (attachmentId.empty()) return context.Mail.Body(user, account, messageId, revision);
        FileReply(res, context.Mail.MessageFile(user, account, messageId, revision, attachmentId), fileFaults);
        return nullptr;
    }
    if (action == "status") return context.Mail.Status(user, account, RequiredText(body, "op_id", 80));
    if (action == "apply") {
        auto operations = body.find("operations");
        if (operations == body.end()) throw BadRequest("operations missing");
        // Only the presence of the list is checked here; it is passed on as received.
        return context.Mail.Apply(user, account, *operations);
    }
    // upload
    if (!req.has_file("file") || req.get_file_value("file").filename.empty())
        throw TFailure{422, "invalid_file", account, "no file part"};
    // 64 is the length of a SHA-256 digest in hex. This bounds the length only, not the form.
    const std::string sha = RequiredText(body, "sha256", 64);
    return context.Mail.Upload(user, account, sha, req.get_file_value("file").content);
}

void Handle(const httplib::Request& req, httplib::Response& res, TContext& context) {
    const std::string akce = req.get_param_value("akce");
    // rfind from position 0 tests only the start of the text. The prefix has 8 characters, so
    // "offline_sync" gives "sync"; without it the action is empty and is answered as unknown.
    const std::string action = akce.rfind("offline_", 0) == 0 ? akce.substr(8) : std::string();
    std::optional<TSession> session = context.Sessions.Find(CookieValue(req.get_header_value("Cookie"), kSessionCookie));
    // Null without a live session, and failure replies then leave out the identity.
    const TUser* user = session ? session->User : nullptr;
    if (!kActions.count(action)) {
        context.Log.Count("unknown");
        FailureReply(res, {404, "unknown_action", "", "unknown action"}, user);
        return;
    }
    try {
        // An HTML form cannot set a header of its own, so a plain form post from another site
        // fails here.
        if (req.get_header_value("X-Lorivan-Offline") != "1") throw BadRequest("X-Lorivan-Offline missing");
        // Compared only if present, since clients other than browsers usually send no Origin. The
        // match is exact, port included.
        if (req.has_header("Origin") && req.get_header_value("Origin") != context.Origin)
            throw TFailure{403, "csrf", "", "foreign origin"};
        // The body must be parsed before the faults, which are chosen by step and account. A
        // malformed body is therefore refused without using up a fault.
        json body = ReadBody(req, action);
        const std::string step = SyncStep(action, body);
        context.Log.Count(step);
        // The account is not validated yet, so a value of another type counts as no account
        // instead of failing.
        const std::string account = body.contains("account_id") && body["account_id"].is_string()
                                        ? body["account_id"].get<std::string>()
                                        : std::string();
        const bool binary = action == "content" && body.contains("attachment_id");
        TFileFaults fileFaults;
        // Faults that only modify the reply (delays, file faults) combine; each kind once.
        std::set<std::string> taken;
        for (;;) {
            // The narrower step is tried before the whole action: a request for an attachment
            // looks for "attachment" first and then for "content".
            std::optional<TFault> fault = context.Faults.Take(step, account, binary, taken);
            if (!fault && step != action) fault = context.Faults.Take(action, account, binary, taken);
            if (!fault) break;
            taken.insert(fault->Kind);
            // A file reply breaks off halfway through its real bytes in FileProvider; other
            // replies take the cut JSON from ApplyFault.
            if (fault->Kind == "drop" && binary) {
                fileFaults.Drop = true;
                break;
            }
            if (ApplyFault(*fault, req, res, context, user, account, fileFaults)) return;
            if (!IsReplyModifier(fault->Kind)) break;
        }
        // Checked after the faults, so these also reach requests without a login. From here on
        // `user` is set.
        if (!session) throw TFailure{401, "session_expired", "", "not logged in"};
        // A missing v reads as null and fails as well.
        if (body.value("v", json()) != json(1)) throw BadRequest("v must be 1");
        // Answered before the CSRF check because this action is what hands the token to the
        // client.
        if (action == "session") {
            SuccessReply(res,
                         {{"csrf", session->Csrf},
                          {"login", user->Login},
                          {"expires_in", context.Sessions.IdleSeconds()},
                          {"server_time", IsoTime(NowSeconds())}},
                         *user);
            return;
        }
        if (!ConstantTimeEquals(req.get_header_value("X-CSRF-Token"), session->Csrf))
            throw TFailure{403, "csrf", "", "bad CSRF token"};
        // The cookie may by now belong to a different login than the one the client works for.
        // Answering 409 keeps one user's data from being stored or changed under the other's name.
        const std::string tenant = RequiredText(body, "tenant_id"), userId = RequiredText(body, "user_id");
        if (tenant != user->TenantId || userId != user->UserId)
            throw TFailure{409, "identity_changed", "", "the request names another user"};
        // The session action has returned by now, so it still works for a user whose mail is
        // withdrawn.
        if (context.Mail.MailRevoked(*user)) throw TFailure{403, "mail_revoked", "", "offline mail withdrawn"};
        json fields = ActionReply(action, body, req, *session, context, res, fileFaults);
        // Runs after the action, so the operation keeps its real id in the mail state and only the
        // reply differs: "op7" becomes "other-op7". Null fields contain neither key.
        if (fileFaults.WrongOpId) {
            // A result that names another operation than the one asked about.
            if (fields.contains("results") && !fields["results"].empty()) fields["results"][0]["op_id"] = "other-" + fields["results"][0].value("op_id", "");
            if (fields.contains("result")) fields["result"]["op_id"] = "other-" + fields["result"].value("op_id", "");
        }
        // Null means that ActionReply has already written a file or a raw page, which must not be
        // overwritten.
        if (!fields.is_null()) SuccessReply(res, fields, *user);
    } catch (const TFailure& failure) {
        FailureReply(res, failure, user);
    } catch (const json::exception& e) {
        // Mistyped values make the JSON library throw, which counts as the client's error. Other
        // exceptions pass on to the server's handler and become a 500.
        FailureReply(res, BadRequest(e.what()), user);
    }
}

}  // namespace

// `body` must be an object, which ReadBody ensures. A draft_id decides first, so a draft's
// attachment counts as "drafts", as do the draft's text and the sync of the drafts collection.
std::string SyncStep(const std::string& action, const json& body) {
    if (action == "content") {
        if (body.contains("draft_id")) return "drafts";
        if (body.contains("attachment_id")) return "attachment";
        return "body";
    }
    // Compared as JSON values, so a collection of another type simply does not match instead of
    // throwing.
    if (action == "sync" && body.value("collection", json()) == json("drafts")) return "drafts";
    return action;
}

void RegisterSyncEndpoint(httplib::Server& server, TContext& context) {
    server.Post(kSyncPath, [&context](const httplib::Request& req, httplib::Response& res) { Handle(req, res, context); });
    // Without these routes the library would answer other methods with 404, which the error
    // handler turns into unknown_action. HTTP requires the Allow header with a 405.
    auto refuse = [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        FailureReply(res, {405, "method_not_allowed", "", "use POST"}, nullptr);
    };
    server.Get(kSyncPath, refuse);
    server.Put(kSyncPath, refuse);
    server.Delete(kSyncPath, refuse);
}

}  // namespace lorivan::webmail
