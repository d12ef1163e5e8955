/*
 * Offers an HTTP interface through which tests inspect and steer the running server: faults, mail
 * changes, login behaviour, sessions, bundles and the offered release. RegisterControl binds each
 * path to a small handler, and Route wraps them all in the same token check, JSON parsing and
 * error mapping. A handler just returns its result or throws, and the wrapper builds the reply.
 * The handlers keep a reference to the context, which must therefore outlive the server.
 */
#include "tools/webmail/ControlEndpoint.h"

#include "tools/webmail/Digest.h"
#include "tools/webmail/Replies.h"
#include "tools/webmail/WebPages.h"

namespace lorivan::webmail {

using nlohmann::json;

namespace {

using THandler = std::function<json(const json& body)>;

void Route(httplib::Server& server, const char* method, const std::string& path, const std::string& token,
           THandler handler) {
    // Token and handler are captured by value, because the server keeps this function long after
    // Route has returned.
    auto wrapped = [token, handler](const httplib::Request& req, httplib::Response& res) {
        // Comes before any parsing, so a call without the right token gets 403 whatever its body
        // holds.
        if (!ConstantTimeEquals(req.get_header_value("X-Control-Token"), token)) {
            JsonReply(res, 403, {{"ok", false}, {"error", "control token required"}});
            return;
        }
        // An empty body counts as {}, so calls without parameters need not send one. With
        // exceptions turned off, bad JSON comes back as a discarded value, which the next test
        // turns into a 400.
        json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
        if (body.is_discarded()) {
            JsonReply(res, 400, {{"ok", false}, {"error", "body must be JSON"}});
            return;
        }
        try {
            json result = handler(body);
            JsonReply(res, 200, {{"ok", true}, {"result", result}});
        } catch (const TFailure& failure) {
            JsonReply(res, failure.Http, {{"ok", false}, {"error", failure.Message}, {"code", failure.Code}});
        } catch (const std::exception& e) {
            JsonReply(res, 400, {{"ok", false}, {"error", e.what()}});
        }
    };
    // Any method other than GET and DELETE is registered as POST.
    if (std::string(method) == "GET") server.Get(path, wrapped);
    else if (std::string(method) == "DELETE") server.Delete(path, wrapped);
    else server.Post(path, wrapped);
}

}  // namespace

void RegisterControl(httplib::Server& server, TContext& context, const std::string& token) {
    Route(server, "GET", "/state", token, [&context](const json&) {
        // Log and Site lock separately for each call, so the parts of this reply may stem from
        // slightly different moments while requests are running.
        return json{{"requests", context.Log.Snapshot()},
                    {"mail", context.Mail.Snapshot()},
                    {"sessions", context.Sessions.Count()},
                    {"faults", context.Faults.List()},
                    {"login_variant", context.Site.LoginVariant()},
                    {"login_redirect", context.Site.LoginRedirect()}};
    });
    Route(server, "GET", "/faults", token, [&context](const json&) { return context.Faults.List(); });
    Route(server, "DELETE", "/faults", token, [&context](const json&) {
        context.Faults.Clear();
        return json::object();
    });
    Route(server, "POST", "/faults", token, [&context](const json& body) {
        // Accepts one fault or a list of them. Entries are added one by one and earlier ones are
        // not taken back here, so when the third is refused, the first two have already been
        // handed over.
        json list = body.is_array() ? body : json::array({body});
        for (const json& entry : list) {
            std::string error = context.Faults.Add(entry);
            if (!error.empty()) throw TFailure{400, "bad_fault", "", error};
        }
        return context.Faults.List();
    });
    // Held ("stall") attachment downloads go on.
    Route(server, "POST", "/faults/release", token, [&context](const json&) {
        context.Faults.ReleaseHeld();
        return json::object();
    });
    Route(server, "POST", "/mutate", token, [&context](const json& body) { return context.Mail.Mutate(body); });
    Route(server, "POST", "/login", token, [&context](const json& body) {
        // Both fields are optional, and an empty body just reports the current values. Each is
        // stored as soon as it passes its own check, so an error about `redirect` can come after
        // `variant` has taken effect.
        if (body.contains("variant")) {
            if (!IsLoginVariant(body["variant"].get<std::string>()))
                throw TFailure{400, "bad_variant", "", "unknown login variant"};
            context.Site.SetLoginVariant(body["variant"]);
        }
        if (body.contains("redirect")) {
            if (!IsLoginRedirect(body["redirect"].get<std::string>()))
                throw TFailure{400, "bad_redirect", "", "unknown redirect mode"};
            context.Site.SetLoginRedirect(body["redirect"]);
        }
        return json{{"variant", context.Site.LoginVariant()}, {"redirect", context.Site.LoginRedirect()}};
    });
    Route(server, "POST", "/sessions/expire", token, [&context](const json&) {
        context.Sessions.ExpireAll();
        return json::object();
    });
    Route(server, "POST", "/bundles", token, [&context](const json& body) {
        // Leaving out `folder` sets it to the empty string; it does not keep the earlier value.
        context.Site.SetBundlesFolder(body.value("folder", ""));
        return json{{"folder", context.Site.BundlesFolder()}};
    });
    Route(server, "POST", "/release", token, [&context](const json& body) {
        // Starts from the stored release, so version, date and size keep their values when left
        // out. The hash, file and description fall back to empty instead, so values given for one
        // release do not carry over to the next.
        TRelease release = context.Site.Release();
        release.Version = body.value("version", release.Version);
        release.ReleaseDate = body.value("releaseDate", release.ReleaseDate);
        release.Size = body.value("size", release.Size);
        release.Sha256 = body.value("sha256", std::string());
        release.FilePath = body.value("file", std::string());
        release.RawDescription = body.value("description", std::string());
        // Tested before SetRelease, so a refused size leaves the stored release as it was. Exactly
        // 1073741824 bytes (1 GiB) still pass.
        if (release.Size < 0 || release.Size > (1LL << 30)) throw TFailure{400, "bad_size", "", "size"};
        context.Site.SetRelease(release);
        return json{{"version", release.Version}, {"size", release.Size}};
    });
}

}  // namespace lorivan::webmail
