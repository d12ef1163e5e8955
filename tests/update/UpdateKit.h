// What the update tests share: the substitute download server, an HTTPS client that trusts
// it, real Debian packages made for a test, private folders, and an HTTP client wrapper that
// records the progress a transfer reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Http.h"
#include "tests/webmail/WebmailProcess.h"
#include "update/UpdateJob.h"

namespace lorivan::update::test {

// A fresh private folder, removed with everything in it at the end.
class TScratch {
public:
    TScratch();
    ~TScratch();
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// The names in a folder (none: it is empty).
std::vector<std::string> FolderEntries(const std::string& folder);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);
// Runs a command through the shell; its exit status.
int Run(const std::string& command);
std::string Sha256Upper(const std::string& bytes);

// A real package made with dpkg-deb: `name` and `version` in its control data, a payload
// file of `payloadBytes` incompressible bytes. Returns the package's path inside `folder`.
std::string MakePackage(const std::string& folder, const std::string& name, const std::string& version,
                        std::size_t payloadBytes);

// Records the received counts every transfer reports; `OnProgress` may act on them (a cancel).
class TRecordingHttp final : public platform::IHttpClient {
public:
    explicit TRecordingHttp(std::shared_ptr<platform::IHttpClient> inner) : FInner(std::move(inner)) {}
    platform::THttpResponse Execute(const platform::THttpRequest& request) override;
    std::vector<std::int64_t> Progress();
    std::vector<platform::THttpRequest> Requests();
    std::function<void(std::int64_t received)> OnProgress;

private:
    std::shared_ptr<platform::IHttpClient> FInner;
    std::mutex FLock;
    std::vector<std::int64_t> FProgress;
    std::vector<platform::THttpRequest> FRequests;
};

// The substitute server's download origin with a client that trusts its certificate.
struct TDownloadServer {
    webmail::test::TWebmailProcess Process;
    std::shared_ptr<TRecordingHttp> Http;
    std::string Origin;
    TDownloadServer();
    // Serves `file` as the installer with its real size and digest (or `sha256` when given).
    void ServePackage(const std::string& file, const std::string& version, const std::string& date,
                      const std::string& sha256 = {});
    // Serves `description` verbatim as the release description, `file` as the installer.
    void ServeDescription(const std::string& description, const std::string& file = {});
    void Fault(const nlohmann::json& fault);
    void ClearFaults();
    TUpdateEnvironment Environment(const std::string& tempFolder) const;
};

std::string Description(const std::string& version, const std::string& date, std::int64_t size,
                        const std::string& sha256);

}  // namespace lorivan::update::test
