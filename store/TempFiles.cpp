#include "store/TempFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/TextCoding.h"
#include "store/Sessions.h"

namespace lorivan::store {

namespace {

constexpr const char* kRunPrefix = "run-";
constexpr const char* kLockName = ".lock";
constexpr std::size_t kMaxExtension = 16;
// A run folder without its lock file may be one that another store is creating right now.
constexpr std::time_t kUnlockedGraceSeconds = 60;
constexpr const char* kFallbackName = "příloha";

bool Unsafe(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == '\\';
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// A folder that is ours alone: a real directory (not a link), owned by us, mode 0700.
bool PrivateFolder(const std::string& path, bool create) {
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

std::string SafeFileName(const std::string& name) {
    std::string clean;
    for (std::size_t at = 0; at < name.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = platform::Utf8Sequence(name, at, cp);
        if (length == 0) {
            clean.push_back('_');
            ++at;
            continue;
        }
        if (Unsafe(cp))
            clean.push_back('_');
        else
            clean.append(name, at, length);
        at += length;
    }
    // A leading "-" reads as an option to whatever opens the file, a leading "." hides it.
    const std::size_t start = clean.find_first_not_of("-. ");
    clean = start == std::string::npos ? std::string() : clean.substr(start);
    std::string extension;
    const std::size_t dot = clean.rfind('.');
    if (dot != std::string::npos && dot > 0 && clean.size() - dot <= kMaxExtension &&
        clean.find(' ', dot) == std::string::npos)
        extension = clean.substr(dot);
    if (clean.size() > kMaxSafeName) {
        std::string stem = clean.substr(0, clean.size() - extension.size());
        std::size_t cut = kMaxSafeName - extension.size();
        // Never end inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        clean = stem.substr(0, cut) + extension;
    }
    return clean.empty() ? std::string(kFallbackName) : clean;
}

void RemoveTree(const std::string& path) {
    if (!path.empty()) ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TTempFiles::DefaultBase() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return std::string(runtime) + "/lorivan-files";
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string parent = tmp && tmp[0] == '/' ? tmp : "/tmp";
    return parent + "/lorivan-files-" + std::to_string(::geteuid());
}

TTempFiles::TTempFiles(std::string base) : FBase(base.empty() ? DefaultBase() : std::move(base)) {
    RemoveStaleRuns();
}

TTempFiles::~TTempFiles() {
    if (!FRun.empty()) RemoveTree(FRun);
    if (FLockFd >= 0) ::close(FLockFd);
}

void TTempFiles::RemoveStaleRuns() {
    if (!PrivateFolder(FBase, false)) return;
    std::vector<std::string> runs;
    if (DIR* dir = ::opendir(FBase.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::string(e->d_name).rfind(kRunPrefix, 0) == 0) runs.push_back(FBase + "/" + e->d_name);
        ::closedir(dir);
    }
    for (const std::string& run : runs) {
        struct stat st {};
        if (::lstat(run.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlink(run.c_str());
            continue;
        }
        const int fd = ::open((run + "/" + kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (std::time(nullptr) - st.st_mtime > kUnlockedGraceSeconds) RemoveTree(run);
            continue;
        }
        // A running store holds its lock; a run that ended without cleaning up does not.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) RemoveTree(run);
        ::close(fd);
    }
}

bool TTempFiles::EnsureRun() {
    if (!FRun.empty()) return true;
    if (!PrivateFolder(FBase, true)) return false;
    const std::string run = FBase + "/" + kRunPrefix + RandomToken("");
    if (::mkdir(run.c_str(), 0700) != 0) return false;
    const int fd = ::open((run + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        RemoveTree(run);
        return false;
    }
    FRun = run;
    FLockFd = fd;
    return true;
}

std::optional<TTempFile> TTempFiles::Create(const std::string& name) {
    if (!EnsureRun()) return std::nullopt;
    const std::string folder = FRun + "/" + std::to_string(++FNext);
    if (::mkdir(folder.c_str(), 0700) != 0) return std::nullopt;
    TTempFile file;
    file.Path = folder + "/" + SafeFileName(name);
    file.Fd = ::open(file.Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.Fd < 0) {
        ::rmdir(folder.c_str());
        return std::nullopt;
    }
    return file;
}

}  // namespace lorivan::store
