// Where an account's local copy lives: the default folder under the user's local
// application data, or a moved folder named by the location file beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lorivan::store {

// `localAppData` (the platform's LOCALAPPDATA, else the XDG data folder) +
// "/LorivanCEF/OfflineV1"; empty when the folder is not known.
std::string OfflineRootOf(const std::string& localAppData);

// A scope is the lower-case hex SHA-256 of origin and login: exactly 64 of [0-9a-f].
bool IsValidScope(const std::string& scope);
// "https://" + host [+ ":" port], as the host derives it.
bool IsValidOrigin(const std::string& origin);

// "Lorivan-" + the first 16 characters of the scope.
std::string MovedFolderName(const std::string& scope);

struct TDataFolder {
    std::string Folder;       // the folder in use; empty when none can be determined
    bool Reachable = false;   // false: the moved folder's disk is missing or the file is bad
    bool Moved = false;
};

class TFolderMap {
public:
    explicit TFolderMap(std::string offlineRoot) : FRoot(std::move(offlineRoot)) {}
    const std::string& Root() const { return FRoot; }
    std::string DefaultFolder(const std::string& scope) const;
    std::string LocationFile(const std::string& scope) const;
    std::string DisabledMarker(const std::string& scope) const;
    TDataFolder Resolve(const std::string& scope) const;
    // Accepts a location file's text as the host does: UTF-8 (a byte-order mark is
    // skipped) or UTF-16 with its byte-order mark.
    static std::optional<std::string> ParseLocation(const std::string& text, const std::string& scope);

private:
    std::string FRoot;
};

// File helpers used across the store.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
std::optional<std::string> ReadWholeFile(const std::string& path);
// Writes through a temporary file, flushes it to disk and renames it into place.
bool WriteFileDurably(const std::string& path, const std::string& content);
bool MakeFolders(const std::string& path);
// The store's own files are the user's alone: folders 0700, files 0600. MakePrivateFolder
// creates the folder (and its parents) or narrows an existing one's mode.
bool MakePrivateFolder(const std::string& path);
bool MakePrivateFile(const std::string& path);
// A database file, created empty when missing, and its log and index when present:
// SQLite gives a new log and index the mode of their database file.
void KeepDatabasePrivate(const std::string& path);
void SyncFolder(const std::string& path);
bool RemoveFile(const std::string& path);
// Size of the file itself (a link is not followed); 0 when it does not exist.
std::int64_t FileBytes(const std::string& path);

}  // namespace lorivan::store
