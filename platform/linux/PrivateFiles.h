// Owner-only files written atomically: a reader sees either the old or the new content.
#pragma once

#include <optional>
#include <string>

namespace lorivan::platform::linux_ {

// Creates `folder` and missing parents; new folders get mode 0700. An existing `folder`
// that others may enter (from an older version, a restored backup, a wide umask) is
// narrowed to 0700; existing parents are left as they are, they are not the program's.
// Raises TSystemError with the system's text on failure.
void EnsurePrivateFolder(const std::string& folder);

// Writes `content` to a temporary file beside `path` (mode 0600), flushes it to disk,
// renames it over `path` and flushes the folder. Raises TSystemError on failure and
// leaves no temporary file behind.
void WriteFileAtomically(const std::string& path, const std::string& content);

// Links a fully written temporary file to `path` only when `path` does not exist yet.
// True when this call created `path`; false when it already existed.
bool CreateFileExclusively(const std::string& path, const std::string& content);

// The whole file; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// The folder part of a path ("/a/b/c" gives "/a/b").
std::string ParentFolder(const std::string& path);

// An exclusive advisory lock on a lock file, held for the object's life.
class TFileLock {
public:
    // Raises TSystemError when the lock file cannot be opened.
    explicit TFileLock(const std::string& lockPath);
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

private:
    int FFd = -1;
};

}  // namespace lorivan::platform::linux_
