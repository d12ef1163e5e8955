// The operating system's side of the store's files and folders: one implementation on
// POSIX (store/posix/Files.cpp) and one on Win32 (store/win/Files.cpp), chosen by CMake.
// Paths are UTF-8 with "/" between parts (Windows takes "/" as well; there they become
// UTF-16 for the wide functions). A failure leaves errno set; a full disk is ENOSPC on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lorivan::store {

// What separates the parts of a path: Windows takes "\" besides "/".
#ifdef _WIN32
inline constexpr const char* kPathSeparators = "/\\";
#else
inline constexpr const char* kPathSeparators = "/";
#endif

// One open file, closed with the object. The last part of a path is never followed when
// it is a link; new files are the user's alone (0600 on POSIX; on Windows the user's own
// profile folder already keeps other users out, so the inherited access is kept).
class TFile {
public:
    enum class TMode {
        mdRead,       // an existing file, for reading
        mdWrite,      // an existing file, for writing; never created
        mdCreate,     // created, or emptied when it exists
        mdCreateNew,  // created; fails when the name exists
    };

    TFile() = default;
    static TFile Open(const std::string& path, TMode mode);
    // Owning a handle is the same on every system; only Close differs.
    ~TFile() { Close(); }
    TFile(TFile&& other) noexcept : FHandle(other.FHandle) { other.FHandle = kNone; }
    TFile& operator=(TFile&& other) noexcept {
        if (this != &other) {
            Close();
            FHandle = other.FHandle;
            other.FHandle = kNone;
        }
        return *this;
    }
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    explicit operator bool() const { return FHandle != kNone; }
    // All bytes at the current position, or false.
    bool WriteAll(const void* data, std::size_t size);
    // All bytes at `offset`, or false; the position afterwards is unspecified.
    bool WriteAt(const void* data, std::size_t size, std::uint64_t offset);
    // Exactly `size` bytes from `offset`, or false (also at the end of the file).
    bool ReadAt(void* data, std::size_t size, std::uint64_t offset);
    // Up to `size` bytes at the current position: the count, 0 at the end, -1 on failure.
    std::int64_t Read(void* data, std::size_t size);
    // Flushes the file's data to the disk (fsync, FlushFileBuffers).
    bool Sync();
    // False when closing reported a failure (a late write error).
    bool Close();

private:
    friend class TFolderLock;
    static constexpr std::intptr_t kNone = -1;
    explicit TFile(std::intptr_t handle) : FHandle(handle) {}
    std::intptr_t FHandle = kNone;  // a descriptor on POSIX, a HANDLE on Windows
};

// A path in the system's own form, for the user's eyes: "\\" between parts on Windows.
std::string SystemPath(std::string path);

// Whether the last failed call failed because the disk (or the user's quota) is full.
bool DiskFull();

// The names in a folder, without "." and ".."; empty when it cannot be read.
std::vector<std::string> FolderNames(const std::string& folder);
// Moves `from` over `to` in one step (the old `to` goes), written through on Windows.
bool MoveIntoPlace(const std::string& from, const std::string& to);
// Removes an empty folder.
bool RemoveFolder(const std::string& path);
// Creates one folder level, the user's alone (0700); false with errno EEXIST when the name
// is taken.
bool MakeFolder(const std::string& path);
// Bytes free to this user on the disk holding `folder`; -1 when unknown.
std::int64_t FreeDiskBytes(const std::string& folder);
// An absolute folder that resolves to itself (no link or "." on the way) and that this
// user may write in. POSIX: begins with one "/"; Windows: a drive letter, ":" and "\" or "/".
bool IsPlainWritableFolder(const std::string& path);
// Whether `path` is absolute in this system's form (see IsPlainWritableFolder).
bool IsAbsolutePath(const std::string& path);
// Seconds since the entry was last changed; -1 when it does not exist.
std::int64_t AgeSeconds(const std::string& path);
// The folder's file tree removed, links not followed.
void RemoveTree(const std::string& path);

// The private folder for decrypted copies (TTempFiles): its parent folder, and whether a
// folder there is one the user alone may use (created first when `create`).
std::string TemporaryFilesBase();
bool PrivateFolder(const std::string& path, bool create);

// A lock file that marks a folder as in use by a running store; released with the object
// (and by the system when the process ends, also when it is killed).
class TFolderLock {
public:
    TFolderLock() = default;
    // Creates `path` (which must not exist) and holds it; an empty lock on failure.
    static TFolderLock Create(const std::string& path);
    // True when another process holds the lock at `path`; false when nobody does or the
    // file is missing.
    static bool HeldElsewhere(const std::string& path);
    ~TFolderLock();
    TFolderLock(TFolderLock&& other) noexcept : FFile(std::move(other.FFile)) {}
    TFolderLock& operator=(TFolderLock&& other) noexcept {
        FFile = std::move(other.FFile);
        return *this;
    }
    explicit operator bool() const { return static_cast<bool>(FFile); }

private:
    explicit TFolderLock(TFile file) : FFile(std::move(file)) {}
    TFile FFile;
};

}  // namespace lorivan::store
