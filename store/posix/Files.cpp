// The store's files and folders on POSIX (Linux): descriptors, fsync, rename, modes.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "store/DataFolder.h"
#include "store/FileSystem.h"

namespace lorivan::store {

namespace {

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Called by nftw for each entry; remove() takes files and empty folders alike. Returning 0 even
// after a failure keeps the walk going, so one stubborn entry does not save the rest.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

// --- TFile ---------------------------------------------------------------------------

TFile TFile::Open(const std::string& path, TMode mode) {
    // O_CLOEXEC keeps the descriptor out of programs started later. O_NOFOLLOW fails the open when
    // the last name is a link; links earlier in the path are still followed.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
        case TMode::mdRead: flags |= O_RDONLY; break;
        case TMode::mdWrite: flags |= O_WRONLY; break;
        case TMode::mdCreate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        // O_EXCL fails if the name exists at all, even as a dangling link, which is what
        // TFolderLock::Create builds on.
        case TMode::mdCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    int fd = -1;
    do fd = ::open(path.c_str(), flags, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return TFile();
    // 0600 whatever the umask (which could take the owner's own rights away).
    if (mode == TMode::mdCreate || mode == TMode::mdCreateNew) ::fchmod(fd, 0600);
    return TFile(fd);
}

// write() may take less than it was given: of 10000 bytes with 4096 taken, the next round starts
// 4096 further on with 5904 left. A result of 0 counts as failure, so the loop cannot spin. After
// false, part of the data may already be in the file.
bool TFile::WriteAll(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size) {
        const ssize_t n = ::write(Fd(FHandle), p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Moves the file's own position, so a later WriteAll continues after these bytes. ReadAt uses
// pread and leaves the position alone.
bool TFile::WriteAt(const void* data, std::size_t size, std::uint64_t offset) {
    return ::lseek(Fd(FHandle), static_cast<off_t>(offset), SEEK_SET) >= 0 && WriteAll(data, size);
}

// True only if all `size` bytes came; reaching the end of the file first gives false with the
// buffer partly filled.
bool TFile::ReadAt(void* data, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(data);
    while (size) {
        const ssize_t n = ::pread(Fd(FHandle), p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A single read, which may bring fewer bytes than asked: 0 means the end of the file, -1 an error.
std::int64_t TFile::Read(void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(Fd(FHandle), data, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool TFile::Sync() { return ::fsync(Fd(FHandle)) == 0; }

// May be called again without harm. The handle is dropped even when close() fails, because Linux
// has released the descriptor by then and a second close could hit one opened since.
bool TFile::Close() {
    if (FHandle == kNone) return true;
    const int error = errno;
    const bool ok = ::close(Fd(FHandle)) == 0;
    FHandle = kNone;
    if (ok) errno = error;  // a failed earlier call's errno stays readable after the close
    return ok;
}

std::string SystemPath(std::string path) { return path; }

// Reads errno, so ask right after the failed call; of the calls here, a successful TFile::Close
// keeps it.
bool DiskFull() { return errno == ENOSPC || errno == EDQUOT; }

// --- Folders and names ---------------------------------------------------------------

std::vector<std::string> FolderNames(const std::string& folder) {
    // A folder that cannot be opened gives the same empty list as an empty one. Names come without
    // the folder and in no set order.
    std::vector<std::string> out;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        ::closedir(dir);
    }
    return out;
}

// rename() replaces an existing target in one step, but only within one file system. The new name
// is sure to survive a power loss only after SyncFolder on its folder.
bool MoveIntoPlace(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool RemoveFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

std::int64_t FreeDiskBytes(const std::string& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return -1;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // give 4096000. A failure is -1, distinct from a full disk's 0.
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool IsPlainWritableFolder(const std::string& path) {
    if (!IsAbsolutePath(path) || (path.size() > 1 && path[1] == '/')) return false;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return false;
    // realpath() gives no trailing slash, so "/data/store/" is trimmed before comparing; "/" keeps
    // its own. A path with a link, ".." or a doubled slash inside differs from its resolved form
    // and is refused.
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean == resolved && DirectoryExists(clean) && ::access(clean.c_str(), W_OK) == 0;
}

std::int64_t AgeSeconds(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(std::time(nullptr) - st.st_mtime);
}

void RemoveTree(const std::string& path) {
    // FTW_DEPTH visits a folder after its contents, when it can be removed; FTW_PHYS removes links
    // themselves instead of walking into their targets. 16 bounds the descriptors held open.
    if (!path.empty()) ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// --- The private folder for decrypted copies ------------------------------------------

std::string TemporaryFilesBase() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        // The runtime folder is used only if it is a directory of the effective user; otherwise
        // the choice falls to the temporary folder.
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return std::string(runtime) + "/lorivan-files";
    }
    const char* tmp = std::getenv("TMPDIR");
    // This parent may be shared between users, hence the user id in the name: id 1000 gives
    // "/tmp/lorivan-files-1000".
    const std::string parent = tmp && tmp[0] == '/' ? tmp : "/tmp";
    return parent + "/lorivan-files-" + std::to_string(::geteuid());
}

// A folder that is ours alone: a real directory (not a link), owned by us, mode 0700.
bool PrivateFolder(const std::string& path, bool create) {
    // An existing entry is no failure yet: the checks below decide whether it will do. Without
    // `create`, a missing folder fails at lstat.
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // 077 covers the rights of group and others: 0750 leaves 050, so the mode is set to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

// The lock belongs to the open file, so it lasts as long as the descriptor moved into the result,
// and the system drops it when the process ends.
TFolderLock TFolderLock::Create(const std::string& path) {
    TFile file = TFile::Open(path, TFile::TMode::mdCreateNew);
    if (!file || ::flock(Fd(file.FHandle), LOCK_EX | LOCK_NB) != 0) return TFolderLock();
    return TFolderLock(std::move(file));
}

// Opens the file anew, so a lock held in this same process counts as held too. If the lock is won
// here, it goes with the descriptor. A file that cannot be opened counts as not held.
bool TFolderLock::HeldElsewhere(const std::string& path) {
    TFile file = TFile::Open(path, TFile::TMode::mdRead);
    // A running store holds its lock; a run that ended without cleaning up does not.
    return file && ::flock(Fd(file.FHandle), LOCK_EX | LOCK_NB) != 0;
}

TFolderLock::~TFolderLock() = default;

// --- The helpers of DataFolder.h ------------------------------------------------------

bool FileExists(const std::string& path) {
    // lstat() looks at the name itself, so a dangling link or a folder also counts;
    // DirectoryExists follows links.
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// fsync on a file does not cover its entry in the folder, so a created or renamed file needs this
// as well. Failures are not reported.
void SyncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool MakePrivateFolder(const std::string& path) {
    if (!MakeFolders(path)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The mask includes the setuid, setgid and sticky bits, so 02700 is also reset to 0700.
    return (st.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

bool MakePrivateFile(const std::string& path) {
    struct stat st {};
    // chmod() follows links, so anything but a regular file is turned down first.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & 07777) == 0600 || ::chmod(path.c_str(), 0600) == 0;
}

void KeepDatabasePrivate(const std::string& path) {
    // Creates a missing database with mode 0600 and leaves an existing one's content alone.
    // Belongs before SQLite opens the file: closing any descriptor of it drops this process's
    // POSIX locks on it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"})
        if (FileExists(path + suffix)) MakePrivateFile(path + suffix);
}

// A file that was already gone counts as removed.
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || !FileExists(path); }

// A missing file counts as 0 bytes, like an empty one.
std::int64_t FileBytes(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace lorivan::store
