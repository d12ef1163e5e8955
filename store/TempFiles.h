// The store's private folder for decrypted files handed to the desktop (opened, saved,
// dragged): one folder per store run, readable by the user only, removed when the run ends
// and, after a crash, at the next start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/FileSystem.h"

namespace lorivan::store {

// A file name made safe for the private folder: no "/" or "\", no NUL or control
// characters, no leading "-" or "." (an option, a hidden or relative name), at most
// kMaxSafeName bytes of valid UTF-8 with the extension kept.
inline constexpr std::size_t kMaxSafeName = 150;
std::string SafeFileName(const std::string& name);

// An open, freshly created file inside the run folder.
struct TTempFile {
    TFile File;
    std::string Path;
};

class TTempFiles {
public:
    // `base` is the parent of the run folders; empty: $XDG_RUNTIME_DIR/lorivan-files, else
    // <temporary folder>/lorivan-files-<uid>. Run folders of earlier runs that no longer
    // hold their lock are removed here.
    explicit TTempFiles(std::string base = {});
    ~TTempFiles();
    TTempFiles(const TTempFiles&) = delete;
    TTempFiles& operator=(const TTempFiles&) = delete;

    // Creates `name` (made safe) in a sub-folder of its own, so equal names never collide;
    // mode 0600 in 0700 folders. Nullopt when the private folder cannot be made safe.
    std::optional<TTempFile> Create(const std::string& name);
    // The run folder; empty until the first file.
    const std::string& RunFolder() const { return FRun; }
    static std::string DefaultBase();

private:
    bool EnsureRun();
    void RemoveStaleRuns();

    std::string FBase;
    std::string FRun;
    TFolderLock FLock;  // held while this run lives, so no other store removes the run
    std::uint64_t FNext = 0;
};

}  // namespace lorivan::store
