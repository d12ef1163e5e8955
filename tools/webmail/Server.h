// The whole substitute server: the web mail origin (HTTPS), the download server (HTTPS)
// and the control endpoint (HTTP), all on 127.0.0.1.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "tools/webmail/Certificate.h"
#include "tools/webmail/Context.h"
#include "tools/webmail/Options.h"

namespace lorivan::webmail {

class TWebmailServer {
public:
    TWebmailServer(const TServerOptions& options, std::string password);
    ~TWebmailServer();
    TWebmailServer(const TWebmailServer&) = delete;
    TWebmailServer& operator=(const TWebmailServer&) = delete;

    // Binds all three ports and starts serving; false with `error` when a port is taken.
    bool Start(std::string& error);
    void Stop();

    int Port() const { return FPort; }
    int DownloadPort() const { return FDownloadPort; }
    int ControlPort() const { return FControlPort; }
    const std::string& ControlToken() const { return FControlToken; }
    const TCertificate& Certificate() const { return FCertificate; }
    std::string Origin() const;
    nlohmann::json ReadyInfo() const;

private:
    void Configure(httplib::Server& server, bool syncErrors);

    TServerOptions FOptions;
    TCertificate FCertificate;
    std::string FControlToken;
    TCorpus FCorpus;
    TMailState FMail;
    TSessions FSessions;
    TFaults FFaults;
    TSite FSite;
    TRequestLog FLog;
    std::unique_ptr<TContext> FContext;
    std::unique_ptr<httplib::SSLServer> FWeb;
    std::unique_ptr<httplib::SSLServer> FDownloads;
    std::unique_ptr<httplib::Server> FControl;
    std::thread FWebThread, FDownloadThread, FControlThread;
    int FPort = 0, FDownloadPort = 0, FControlPort = 0;
};

}  // namespace lorivan::webmail
