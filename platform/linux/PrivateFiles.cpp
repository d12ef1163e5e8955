/*
 * Content is written to a temporary file beside its target and then given its real name in one
 * step: a rename replaces what was there, a link succeeds when the name is free. Both ways share
 * WriteTemporary for the content and SyncFolder for the directory entry. Failed writes raise
 * TSystemError, while a failed read gives nullopt. The same code makes owner-only folders and
 * holds a lock between processes through flock.
 */
#include "platform/linux/PrivateFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Types.h"

namespace lorivan::platform::linux_ {

namespace {

[[noreturn]] void RaiseErrno(const std::string& what, int error) {
    throw TSystemError(what + ": " + ErrnoText(error));
}

// Writes the whole buffer, retrying after interrupts and short writes.
bool WriteAll(int fd, const std::string& content) {
    // With 10 bytes to write and a first write of 4, the next call starts at offset 4 and asks for
    // 6.
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Flushing the folder is best effort: the file already has its name by then, so a failure is
    // not reported.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A fully written, flushed, owner-only temporary file beside `path`; returns its name.
std::string WriteTemporary(const std::string& path, const std::string& content) {
    // mkostemp fills in the X letters in place. Staying in the same folder keeps the later rename
    // or link within one file system.
    std::string temp = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) RaiseErrno(path, errno);
    // The flush has to come before the file gets its real name, or a crash could leave that name
    // with incomplete content.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !WriteAll(fd, content) || ::fsync(fd) != 0) {
        // Kept before the cleanup calls, which may change errno.
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        RaiseErrno(path, error);
    }
    // A late write error can show up here, so a failed close also counts as a failed write.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        RaiseErrno(path, error);
    }
    return temp;
}

}  // namespace

std::string ParentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // "notes.txt" gives "." and "/notes.txt" gives "/".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {
// Creates `folder` and its missing parents with mode 0700; true when `folder` existed.
bool CreateMissingFolders(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) RaiseErrno(folder, ENOTDIR);
        return true;
    }
    const std::string parent = ParentFolder(folder);
    // The recursion stops at a folder that exists; "/" and "." are their own parents.
    if (parent != folder) CreateMissingFolders(parent);
    // Another process may create the folder between the stat and this call, so EEXIST is no
    // failure.
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) RaiseErrno(folder, errno);
    return false;
}
}  // namespace

void EnsurePrivateFolder(const std::string& folder) {
    if (folder.empty()) throw TSystemError(ErrnoText(ENOENT));
    if (!CreateMissingFolders(folder)) return;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) RaiseErrno(folder, errno);
    // The mask takes in the setuid, setgid and sticky bits, so a mode of 02700 is reset as well.
    if ((info.st_mode & 07777) != S_IRWXU && ::chmod(folder.c_str(), S_IRWXU) != 0)
        RaiseErrno(folder, errno);
}

void WriteFileAtomically(const std::string& path, const std::string& content) {
    const std::string temp = WriteTemporary(path, content);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        RaiseErrno(path, error);
    }
    SyncFolder(ParentFolder(path));
}

bool CreateFileExclusively(const std::string& path, const std::string& content) {
    const std::string temp = WriteTemporary(path, content);
    // link refuses an existing name instead of replacing it, so of two racing processes one gets
    // true and the other false.
    const int result = ::link(temp.c_str(), path.c_str());
    const int error = errno;
    ::unlink(temp.c_str());
    if (result == 0) {
        SyncFolder(ParentFolder(path));
        return true;
    }
    if (error == EEXIST) return false;
    RaiseErrno(path, error);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            // An error midway drops what was read so far, so a partial file is not taken for a
            // whole one.
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

TFileLock::TFileLock(const std::string& lockPath) {
    FFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (FFd < 0) RaiseErrno(lockPath, errno);
    // Waits until the current holder lets go; a signal just restarts the wait.
    while (::flock(FFd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(FFd);
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        FFd = -1;
        RaiseErrno(lockPath, error);
    }
}

TFileLock::~TFileLock() {
    if (FFd >= 0) ::close(FFd);  // closing releases the lock
}

}  // namespace lorivan::platform::linux_
