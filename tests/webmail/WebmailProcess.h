// Starts the real lorivan-webmail executable for a test and talks to it: HTTPS clients
// that trust its generated certificate, a logged-in sync client and the control endpoint.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace lorivan::webmail::test {

class TWebmailProcess {
public:
    explicit TWebmailProcess(std::vector<std::string> extraArgs = {});
    ~TWebmailProcess();
    TWebmailProcess(const TWebmailProcess&) = delete;
    TWebmailProcess& operator=(const TWebmailProcess&) = delete;

    const nlohmann::json& Ready() const { return FReady; }
    int Port() const { return FReady.at("port"); }
    int DownloadPort() const { return FReady.at("download_port"); }
    std::string Origin() const { return FReady.at("origin"); }
    const std::string& Password() const { return FPassword; }
    const std::string& StateDir() const { return FStateDir; }
    pid_t Pid() const { return FPid; }

    std::unique_ptr<httplib::SSLClient> Web() const;
    std::unique_ptr<httplib::SSLClient> Downloads() const;
    // Control endpoint call; returns the "result" member and fails the test on refusal.
    nlohmann::json Control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json::object()) const;
    httplib::Result RawControl(const std::string& method, const std::string& path, const std::string& body,
                               bool withToken) const;

private:
    std::string FStateDir;
    std::string FPassword;
    nlohmann::json FReady;
    pid_t FPid = -1;
};

struct TReply {
    int Status = 0;
    std::string Body;
    httplib::Headers Headers;
    bool Completed = false;  // a whole response arrived
    nlohmann::json Json;     // parsed when the body is JSON
    std::string Header(const std::string& name) const;
};

// A browser-like client of the web mail: keeps the session cookie and the CSRF token.
class TMailClient {
public:
    explicit TMailClient(const TWebmailProcess& server);
    // A second client with the same cookie and token (its own connection).
    TMailClient(const TMailClient& other);
    TMailClient& operator=(const TMailClient&) = delete;
    // Logs in through the form; false when the server refused.
    bool Login(const std::string& login, const std::string& password);
    bool Login(const std::string& login = "demo");
    // The offline session: fetches and keeps the CSRF token.
    TReply Session();
    // POST to the sync endpoint with identity and CSRF added (unless `raw`).
    TReply Call(const std::string& action, nlohmann::json body, bool addIdentity = true);
    TReply Upload(const std::string& account, const std::string& sha256, const std::string& bytes);
    TReply Get(const std::string& path);
    // Reuse one TLS connection (off by default: fault tests drop connections).
    void KeepAlive(bool on);
    TReply PostRaw(const std::string& pathAndQuery, const std::string& body, const httplib::Headers& headers,
                   const std::string& contentType = "application/json");

    std::string Cookie;
    std::string Csrf;
    std::string TenantId = "vantorelle";
    std::string UserId = "u1001";

private:
    const TWebmailProcess& FServer;
    std::unique_ptr<httplib::SSLClient> FClient;
};

std::string SyncPath(const std::string& action);
std::string Sha256Hex(const std::string& bytes);

}  // namespace lorivan::webmail::test
