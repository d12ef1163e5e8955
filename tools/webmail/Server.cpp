#include "tools/webmail/Server.h"

#include "tools/webmail/ControlEndpoint.h"
#include "tools/webmail/Digest.h"
#include "tools/webmail/Releases.h"
#include "tools/webmail/Replies.h"
#include "tools/webmail/SyncEndpoint.h"
#include "tools/webmail/WebPages.h"

namespace lorivan::webmail {

namespace {
// Lets the constructor's initialiser list build FCorpus from the server options in one expression.
TCorpusOptions CorpusOptions(const TServerOptions& o) {
    TCorpusOptions c;
    c.Seed = o.Seed;
    c.MainMessages = o.Messages;
    c.LargeAttachment = o.LargeAttachment;
    return c;
}
}  // namespace

// Members are initialised in the order the class declares them, so FCorpus must stay declared
// before FMail, which is built from it.
TWebmailServer::TWebmailServer(const TServerOptions& options, std::string password)
    : FOptions(options),
      FCertificate(TCertificate::Generate(options.Host)),
      FControlToken(RandomToken(24)),
      FCorpus(CorpusOptions(options)),
      FMail(FCorpus, RandomBytes(32), options.CursorTtl),
      FSessions(options.SessionTtl) {
    // Filled by position, so the values must follow the member order of TContext. The two ports
    // and the origin are placeholders until Start has bound the sockets.
    FContext.reset(new TContext{FCorpus, FMail, FSessions, FFaults, FSite, FLog, options.Host, 0, "",
                                std::move(password), 0});
    FSite.SetBundlesFolder(options.Bundles);
    TRelease release;
    release.Version = options.SetupVersion;
    release.ReleaseDate = options.SetupDate;
    release.Size = options.SetupSize;
    release.FilePath = options.SetupFile;
    FSite.SetRelease(release);
}

// Destroying a thread that is still joinable ends the program, and running handlers use the
// members, so both must be finished before the members go.
TWebmailServer::~TWebmailServer() { Stop(); }

std::string TWebmailServer::Origin() const {
    return "https://" + FOptions.Host + (FPort == 443 ? std::string() : ":" + std::to_string(FPort));
}

void TWebmailServer::Configure(httplib::Server& server, bool syncErrors) {
    // The extra 1048576 bytes leave room for the multipart boundaries and text parts around an
    // upload.
    server.set_payload_max_length(kMaxUploadBody + 1048576);
    server.set_read_timeout(30, 0);
    server.set_write_timeout(30, 0);
    // Idle keep-alive connections hold a worker each; browsers keep several open, and slow
    // faults hold more, so give the pool room and let idle connections go soon.
    server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);
    // Receives what a handler did not catch. The exception's own text is not sent.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        FailureReply(res, {500, "server_error", "", "internal error"}, nullptr);
    });
    // The library calls this for any status from 400 up, including those a handler has set, so
    // replies that already have a body or a provider are left alone. The rest are mostly refusals
    // made by the library itself. On the sync path they become JSON with a code derived from the
    // status: 413 gives invalid_file for an upload and too_large for other actions.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [syncErrors](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_)
            return httplib::Server::HandlerResponse::Unhandled;
        if (syncErrors && req.path == kSyncPath) {
            const bool upload = req.get_param_value("akce") == "offline_upload";
            const int status = res.status;
            std::string code = status == 413 ? (upload ? "invalid_file" : "too_large")
                               : status == 404 ? "unknown_action"
                               : status == 400 ? "bad_request"
                                               : "server_error";
            FailureReply(res, {status, code, "", "refused"}, nullptr);
        } else if (res.status >= 400) {
            HtmlReply(res, res.status, "<!doctype html><title>Chyba " + std::to_string(res.status) + "</title>");
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
}

bool TWebmailServer::Start(std::string& error) {
    FWeb = std::make_unique<httplib::SSLServer>(FCertificate.Cert(), FCertificate.Key());
    FDownloads = std::make_unique<httplib::SSLServer>(FCertificate.Cert(), FCertificate.Key());
    FControl = std::make_unique<httplib::Server>();
    // Both TLS servers can fail here if certificate and key were not accepted; the plain control
    // server has nothing to check.
    if (!FWeb->is_valid() || !FDownloads->is_valid()) {
        error = "TLS set-up failed";
        return false;
    }
    // Socket options apply to the listening socket, so configure before binding.
    Configure(*FWeb, true);
    Configure(*FDownloads, false);
    Configure(*FControl, false);
    // A wanted port of 0 takes any free one. `port` receives the number in use, or a value that is
    // not positive on failure.
    auto bind = [&](httplib::Server& server, int wanted, int& port) {
        if (wanted == 0) port = server.bind_to_any_port("127.0.0.1");
        else port = server.bind_to_port("127.0.0.1", wanted) ? wanted : -1;
        return port > 0;
    };
    if (!bind(*FWeb, FOptions.Port, FPort) || !bind(*FDownloads, FOptions.DownloadPort, FDownloadPort) ||
        !bind(*FControl, FOptions.ControlPort, FControlPort)) {
        error = "cannot bind a port on 127.0.0.1";
        return false;
    }
    // With port 0 the number is known only after binding, and the handlers read these fields
    // without a lock, so they must be set before the threads start.
    FContext->Port = FPort;
    FContext->Origin = Origin();
    FContext->DownloadPort = FDownloadPort;
    // The routes must be complete before listening begins, because the library does not guard its
    // handler tables against changes while serving.
    RegisterSyncEndpoint(*FWeb, *FContext);
    RegisterWebPages(*FWeb, *FContext);
    RegisterBundles(*FWeb, *FContext);
    RegisterDownloads(*FDownloads, *FContext);
    RegisterControl(*FControl, *FContext, FControlToken);
    // listen_after_bind blocks until the server is stopped, so each server needs its own thread.
    FWebThread = std::thread([this] { FWeb->listen_after_bind(); });
    FDownloadThread = std::thread([this] { FDownloads->listen_after_bind(); });
    FControlThread = std::thread([this] { FControl->listen_after_bind(); });
    return true;
}

void TWebmailServer::Stop() {
    // Servers not yet created and threads not running are skipped, so this also works before
    // Start, after a failed Start, or a second time. The casts give the list one element type.
    for (httplib::Server* server :
         {static_cast<httplib::Server*>(FWeb.get()), static_cast<httplib::Server*>(FDownloads.get()), FControl.get()})
        if (server) server->stop();
    for (std::thread* t : {&FWebThread, &FDownloadThread, &FControlThread})
        if (t->joinable()) t->join();
}

nlohmann::json TWebmailServer::ReadyInfo() const {
    // download_origin always names its port, while Origin() leaves out 443. The last entry uses
    // the syntax of Chromium's host resolver rules and sends both host names to this machine.
    return {{"host", FOptions.Host},
            {"origin", Origin()},
            {"port", FPort},
            {"download_port", FDownloadPort},
            {"download_origin", "https://" + FOptions.Host + ":" + std::to_string(FDownloadPort)},
            {"control_port", FControlPort},
            {"control_url", "http://127.0.0.1:" + std::to_string(FControlPort)},
            {"control_token", FControlToken},
            {"spki", FCertificate.SpkiSha256Base64()},
            {"other_host", kOtherHost},
            {"host_resolver_rules", "MAP " + FOptions.Host + " 127.0.0.1,MAP " + std::string(kOtherHost) + " 127.0.0.1"}};
}

}  // namespace lorivan::webmail
