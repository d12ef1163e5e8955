/*
 * Carries out one check or one download on whichever thread runs Execute: the job's own after
 * Start, or a detached one from CheckReleaseAsync. Both kinds stream through FetchToStream, which
 * counts bytes, enforces a size limit and turns failures into exceptions that Execute stores as
 * text. Cancelling is a flag tested between steps, so a cancelled step returns normally and its
 * caller must test Terminated itself. The results are plain members, which other threads may read
 * once FFinished is set.
 */
#include "update/UpdateJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Crypto.h"
#include "platform/System.h"
#include "platform/Types.h"
#include "update/PackageRelease.h"

namespace lorivan::update {

namespace {

// The configured folder wins. A TMPDIR that is unset, empty or relative is ignored in favour of
// /tmp.
std::string TempRoot(const std::string& configured) {
    if (!configured.empty()) return configured;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp == '/' ? tmp : "/tmp";
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// An open file descriptor that closes itself.
class TFile {
public:
    explicit TFile(int fd) : FFd(fd) {}
    ~TFile() { Close(); }
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;
    int Fd() const { return FFd; }
    // Resetting to -1 keeps the destructor from closing the number again, which by then could
    // belong to another open file.
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }

private:
    int FFd;
};

// Removes the partial and the final file and the folder unless the installer was handed over.
class TDownloadFolder {
public:
    explicit TDownloadFolder(std::string folder) : FFolder(std::move(folder)) {}
    // The files go first because rmdir removes only an empty folder. A name that doesn't exist
    // makes unlink fail, which is ignored.
    ~TDownloadFolder() {
        if (FKeep) return;
        ::unlink((FFolder + "/" + kPartialName).c_str());
        ::unlink((FFolder + "/" + kInstallerName).c_str());
        ::rmdir(FFolder.c_str());
    }
    TDownloadFolder(const TDownloadFolder&) = delete;
    TDownloadFolder& operator=(const TDownloadFolder&) = delete;
    void Keep() { FKeep = true; }

private:
    std::string FFolder;
    bool FKeep = false;
};

// Hashes the installer while it arrives, so the file needn't be read back for its digest.
class TSha256Stream {
public:
    TSha256Stream() : FContext(EVP_MD_CTX_new()) { EVP_DigestInit_ex(FContext, EVP_sha256(), nullptr); }
    ~TSha256Stream() { EVP_MD_CTX_free(FContext); }
    TSha256Stream(const TSha256Stream&) = delete;
    TSha256Stream& operator=(const TSha256Stream&) = delete;
    void Add(std::string_view bytes) { EVP_DigestUpdate(FContext, bytes.data(), bytes.size()); }
    // Ends the digest, so call it once, after the last Add. The result is 64 characters in upper
    // case, for example "A1FF" where HexLower gives "a1ff", because FetchInstaller compares it
    // with the release's text exactly.
    std::string HexUpper() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(FContext, digest, &size);
        std::string hex = platform::HexLower(digest, size);
        for (char& c : hex)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        return hex;
    }

private:
    EVP_MD_CTX* FContext;
};

// write may take fewer bytes than offered: if 6 of 10 are taken, the loop goes on with the last 4.
// An interrupted call is repeated, and a result of 0 counts as a full disk so that the loop can't
// spin.
bool WriteAll(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

TUpdateJob::TUpdateJob(TUpdateEnvironment environment, TMailerRelease release, bool downloadInstaller)
    : FEnvironment(std::move(environment)), FDownload(downloadInstaller), FRelease(std::move(release)) {
    if (!FEnvironment.ReadInstaller) FEnvironment.ReadInstaller = ReadFileRelease;
}

// Terminate comes first so that the wait is short. The join is needed because destroying a
// joinable std::thread ends the process.
TUpdateJob::~TUpdateJob() {
    Terminate();
    WaitFor();
}

void TUpdateJob::Start() {
    if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

// Returns at once when the thread was not started or is already joined, so repeated calls are
// fine. The id test keeps the thread from joining itself.
void TUpdateJob::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

// Returns normally both on success and after a cancel; other outcomes throw TUpdateError.
// `description` only selects the special text for a 404.
void TUpdateJob::FetchToStream(const std::string& url, const TSink& sink, std::int64_t limit, bool description) {
    FLimit = limit;
    FReceived.exchange(0);
    platform::THttpRequest request;
    request.Url = url;
    request.ConnectTimeoutMs = kConnectTimeoutMs;
    request.ResponseTimeoutMs = kResponseTimeoutMs;
    request.FollowRedirects = false;
    request.UseCookies = false;
    // Asks for the bytes unencoded, so that counts, limit and digest refer to the file itself.
    request.Headers = {{"Cache-Control", "no-cache"}, {"Accept-Encoding", "identity"}};
    std::int64_t read = 0;
    bool overLimit = false;
    std::string sinkError;
    request.OnData = [&](std::string_view bytes) {
        // Nothing past the limit is ever kept.
        read += static_cast<std::int64_t>(bytes.size());
        // Tested before the sink sees the block: with a limit of 16384 and 16000 bytes read, a
        // block of 500 is refused whole.
        if (read > FLimit) {
            overLimit = true;
            return false;
        }
        sinkError = sink(bytes);
        if (!sinkError.empty()) return false;
        return true;
    };
    request.OnProgress = [&](std::int64_t received, std::int64_t total) {
        // Publishes the count for Received. A total above the limit stops the transfer before that
        // many bytes have arrived.
        FReceived.exchange(received);
        if (Terminated()) return false;
        if (received > FLimit || total > FLimit) {
            overLimit = true;
            return false;
        }
        return true;
    };
    const platform::THttpResponse response = FEnvironment.Http->Execute(request);
    // Cancel is tested first because the callbacks stop the transfer by returning false, which
    // must not be reported as a failure. The sink's own error comes next, as it is the real cause
    // of such a stop.
    if (Terminated()) return;
    if (!sinkError.empty()) throw TUpdateError(sinkError);
    if (response.Status == 404 && description) throw TUpdateError("Na serveru zatím chybí údaje o vydání.");
    if (response.Status == 200) {
        // Size is tested before Completed, so a transfer stopped at the limit is reported as too
        // large and not as broken off.
        if (overLimit || read > FLimit) throw TUpdateError("Odpověď serveru překročila očekávanou velikost.");
        if (!response.Completed) throw TUpdateError(response.Error);
        return;
    }
    if (response.Status != 0) {
        throw TUpdateError("Server odpověděl HTTP " + std::to_string(response.Status) + ".");
    }
    throw TUpdateError(response.Error.empty() ? std::string("Spojení se serverem selhalo.") : response.Error);
}

void TUpdateJob::FetchInstaller() {
    std::string guid;
    try {
        guid = platform::NewGuidText();
    } catch (const std::exception&) {
    }
    // An exception and an empty name end in the same error.
    if (guid.empty()) throw TUpdateError("Nelze vytvořit dočasnou složku pro instalátor.");
    const std::string folder = TempRoot(FEnvironment.TempFolder) + "/" + kFolderPrefix + guid;
    // mkdir fails on an existing path, so the folder is new, and mode 0700 keeps it to its owner.
    if (::mkdir(folder.c_str(), 0700) != 0) throw TUpdateError(platform::ErrnoText(errno));
    // Declared before the file, so on an early exit the file is closed first and the folder
    // removed after it.
    TDownloadFolder cleanup(folder);

    const std::string partial = folder + "/" + kPartialName;
    TFile file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.Fd() < 0) throw TUpdateError(platform::ErrnoText(errno));
    TSha256Stream digest;
    int writeError = 0;
    const std::string url = FEnvironment.Origin + kInstallerPath;
    FetchToStream(
        url,
        [&](std::string_view bytes) {
            // Hashed only after a complete write, so the digest covers what went into the file.
            if (!WriteAll(file.Fd(), bytes, writeError)) return platform::ErrnoText(writeError);
            digest.Add(bytes);
            return std::string();
        },
        FRelease.Size, false);
    if (Terminated()) return;
    struct stat info {};
    if (::fstat(file.Fd(), &info) != 0) throw TUpdateError(platform::ErrnoText(errno));
    // FetchToStream limits the size only from above; a transfer that came out short is caught
    // here.
    if (info.st_size != FRelease.Size) throw TUpdateError("Stažený instalátor má jinou velikost.");
    if (digest.HexUpper() != FRelease.SHA256) throw TUpdateError("Kontrolní součet instalátoru nesouhlasí.");
    // The contents are flushed to disk before the file gets its final name.
    if (::fsync(file.Fd()) != 0) throw TUpdateError(platform::ErrnoText(errno));
    file.Close();
    if (Terminated()) return;

    const TMailerRelease packaged = FEnvironment.ReadInstaller(partial);
    // A version number of 0 is refused even if the expected one is 0 too.
    if (packaged.VersionNumber == 0 || packaged.VersionNumber != FRelease.VersionNumber)
        throw TUpdateError("Verze staženého instalátoru nesouhlasí.");

    const std::string final = folder + "/" + kInstallerName;
    if (::rename(partial.c_str(), final.c_str()) != 0) throw TUpdateError(platform::ErrnoText(errno));
    // Where the file came from, as desktop file managers read it; a file system without
    // user attributes just goes without.
    ::setxattr(final.c_str(), "user.xdg.origin.url", url.data(), url.size(), 0);
    // Last point where a cancel still removes the folder here. A later one leaves the file to the
    // owner of the job, who passes Installer() to RemoveInstaller.
    if (Terminated()) return;
    FInstaller = final;
    cleanup.Keep();
}

void TUpdateJob::Execute() {
    if (!Terminated()) {
        try {
            if (FDownload) {
                FetchInstaller();
            } else {
                std::string text;
                FetchToStream(
                    FEnvironment.Origin + kDescriptionPath,
                    [&text](std::string_view bytes) {
                        text.append(bytes);
                        return std::string();
                    },
                    kLargestDescription, true);
                // After a cancel the text may be cut short, so it isn't parsed.
                if (!Terminated()) FRelease = ParseReleaseDescription(text);
            }
        } catch (const TUpdateError& failure) {
            if (!Terminated()) FError = failure.what();
        } catch (const platform::TSystemError& failure) {
            if (!Terminated()) FError = failure.what();
        }
        // A failed or cancelled check reports an empty release, while a download keeps the one it
        // was given.
        if (Terminated() || !FError.empty()) {
            if (!FDownload) FRelease = {};
        }
    }
    if (OnRelease) {
        if (!FError.empty()) FRelease = {};
        QueueRelease(FEnvironment.QueueToMain, OnRelease, FRelease);
    }
    // Set last: whoever sees it true also sees the results written above.
    FFinished = true;
}

void CheckReleaseAsync(TUpdateEnvironment environment, std::function<void(const TMailerRelease&)> onRelease) {
    // The job's own FThread stays unused here, so its destructor, run on the detached thread, has
    // nothing to join.
    auto job = std::make_shared<TUpdateJob>(std::move(environment), TMailerRelease{}, false);
    job->OnRelease = std::move(onRelease);
    // The thread owns the job and frees it when it ends.
    std::thread([job]() mutable {
        job->Execute();
        job.reset();
    }).detach();
}

void QueueRelease(const TQueueToMain& queue, std::function<void(const TMailerRelease&)> callback,
                  const TMailerRelease& release) {
    if (!queue || !callback) return;
    // The release is captured by value because the job may be gone when the callback runs.
    queue([callback = std::move(callback), release] { callback(release); });
}

// Expects a path inside a folder made by FetchInstaller. An empty path, as after a check or a
// failed download, does nothing.
void RemoveInstaller(const std::string& installer) {
    if (installer.empty()) return;
    ::unlink(installer.c_str());
    ::rmdir(FolderOf(installer).c_str());
}

}  // namespace lorivan::update
