// TUpdateJob: one background transfer from the vendor's download server. A check fetches
// and validates the release description; a download fetches the installer it describes into
// a private temporary folder and verifies size, digest and the package's own version before
// handing back its path. Every failure and a cancel leave no file behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Http.h"
#include "update/Release.h"

namespace lorivan::update {

inline constexpr const char* kDescriptionPath = "/download/lorivan-setup.json";
// The installer is a Debian package: apt-get installs a file only by a name ending ".deb".
inline constexpr const char* kInstallerPath = "/download/lorivan-setup.deb";
inline constexpr const char* kPartialName = "lorivan-setup.deb.part";
inline constexpr const char* kInstallerName = "lorivan-setup.deb";
inline constexpr const char* kFolderPrefix = "Lorivan-";
inline constexpr std::int64_t kLargestDescription = 16384;
inline constexpr int kConnectTimeoutMs = 10000;
inline constexpr int kResponseTimeoutMs = 15000;

// Work for the window thread, queued from another thread.
using TQueueToMain = std::function<void(std::function<void()>)>;

struct TUpdateEnvironment {
    // Shared: a self-freeing check may outlive whoever started it.
    std::shared_ptr<platform::IHttpClient> Http;
    std::string Origin;       // the download server, "https://host[:port]"
    std::string TempFolder;   // where the private folders are made; empty: $TMPDIR or /tmp
    // The release recorded in a downloaded installer; empty: ReadFileRelease.
    std::function<TMailerRelease(const std::string& path)> ReadInstaller;
    TQueueToMain QueueToMain;  // for the results of CheckReleaseAsync
};

class TUpdateJob {
public:
    TUpdateJob(TUpdateEnvironment environment, TMailerRelease release, bool downloadInstaller);
    ~TUpdateJob();  // terminates a running job and waits for its thread
    TUpdateJob(const TUpdateJob&) = delete;
    TUpdateJob& operator=(const TUpdateJob&) = delete;

    // When set before Start, the result of a check goes to the window thread (empty on failure).
    std::function<void(const TMailerRelease&)> OnRelease;

    void Start();
    // Cooperative cancel: the transfer stops at its next block and no failure is reported.
    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }
    // The job's work has ended (its thread is about to return).
    bool Finished() const { return FFinished; }
    void WaitFor();
    // Bytes of the current transfer so far (any thread).
    std::int64_t Received() const { return FReceived.load(); }

    // Read only after Finished.
    const TMailerRelease& ReleaseInfo() const { return FRelease; }
    const std::string& Installer() const { return FInstaller; }
    const std::string& ErrorText() const { return FError; }

    // The work itself, on the calling thread.
    void Execute();

private:
    // Takes the next bytes; returns the failure's text, empty when they were kept.
    using TSink = std::function<std::string(std::string_view)>;
    void FetchToStream(const std::string& url, const TSink& sink, std::int64_t limit, bool description);
    void FetchInstaller();

    TUpdateEnvironment FEnvironment;
    bool FDownload;
    std::int64_t FLimit = 0;
    std::atomic<std::int64_t> FReceived{0};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    TMailerRelease FRelease;
    std::string FInstaller;
    std::string FError;
    std::thread FThread;
};

// A check on a thread of its own that frees itself; `onRelease` gets the release found (or
// an empty one) on the window thread through the environment's QueueToMain.
void CheckReleaseAsync(TUpdateEnvironment environment, std::function<void(const TMailerRelease&)> onRelease);
// Queues a call of `callback` with a copy of `release` to the window thread.
void QueueRelease(const TQueueToMain& queue, std::function<void(const TMailerRelease&)> callback,
                  const TMailerRelease& release);
// Deletes a verified installer and its private folder (a download finished after a cancel).
void RemoveInstaller(const std::string& installer);

}  // namespace lorivan::update
