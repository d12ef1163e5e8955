/*
 * Works out which folder holds the local copy of a scope and gives the store its whole-file reads
 * and writes. Resolve starts from DefaultFolder, whose empty result for an unknown root or a
 * malformed scope also passes through LocationFile and DisabledMarker. A location file beside the
 * default folder overrides it: its text is read whole and parsed for the same scope. The file
 * helpers report failure by value, as false or nullopt.
 */
#include "store/DataFolder.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "offline/LocationRule.h"
#include "store/FileSystem.h"

namespace lorivan::store {

namespace {

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && std::string_view(kPathSeparators).find(path.back()) != std::string_view::npos)
        path.pop_back();
    return path;
}

}  // namespace

std::string OfflineRootOf(const std::string& localAppData) {
    if (localAppData.empty()) return {};
    return WithoutTrailingSlash(localAppData) + "/LorivanCEF/OfflineV1";
}

bool IsValidScope(const std::string& scope) {
    if (scope.size() != 64) return false;
    for (char c : scope)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool IsValidOrigin(const std::string& origin) {
    const std::string prefix = "https://";
    if (origin.size() <= prefix.size() || origin.size() > 300 || origin.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < origin.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(origin[i]);
        // The set has no slash, '@' or '?', so a path, a login or a query around the host is
        // refused, even a trailing slash.
        if (!(std::islower(c) || std::isdigit(c) || c == '.' || c == '-' || c == ':' || c == '[' ||
              c == ']'))
            return false;
    }
    return true;
}

std::string MovedFolderName(const std::string& scope) { return offline::MovedFolderNameOf(scope); }

std::string TFolderMap::DefaultFolder(const std::string& scope) const {
    // Sixty-four hex digits can hold neither a separator nor dots, so the scope names exactly one
    // folder directly under the root.
    if (FRoot.empty() || !IsValidScope(scope)) return {};
    return FRoot + "/" + scope;
}

std::string TFolderMap::LocationFile(const std::string& scope) const {
    const std::string folder = DefaultFolder(scope);
    return folder.empty() ? folder : folder + ".location";
}

std::string TFolderMap::DisabledMarker(const std::string& scope) const {
    const std::string folder = DefaultFolder(scope);
    return folder.empty() ? folder : folder + ".disabled";
}

std::optional<std::string> TFolderMap::ParseLocation(const std::string& raw, const std::string& scope) {
    // The host reads the same file by the same rule.
    return offline::ParseLocationFile(raw, scope);
}

TDataFolder TFolderMap::Resolve(const std::string& scope) const {
    TDataFolder out;
    const std::string folder = DefaultFolder(scope);
    if (folder.empty()) return out;
    const std::string location = LocationFile(scope);
    if (!FileExists(location)) {
        out.Folder = folder;
        out.Reachable = true;
        return out;
    }
    // Set before the file is read: if reading or parsing then fails, the result is Moved with an
    // empty Folder, not a fallback to the default one.
    out.Moved = true;
    const std::optional<std::string> text = ReadWholeFile(location);
    if (!text) return out;
    const std::optional<std::string> moved = ParseLocation(*text, scope);
    if (!moved) return out;
    out.Folder = *moved;
    out.Reachable = DirectoryExists(*moved);
    return out;
}

// The system's own parts (existence, reading, modes, removal) are in store/posix/Files.cpp
// and store/win/Files.cpp; what follows is built from them.

bool WriteFileDurably(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    TFile file = TFile::Open(temp, TFile::TMode::mdCreate);
    if (!file) return false;
    const bool written = file.WriteAll(content.data(), content.size()) && file.Sync();
    // Close stands first in the test so that it runs even after a failed write; the file is no
    // longer open when it is moved or removed.
    if (!file.Close() || !written || !MoveIntoPlace(temp, path)) {
        RemoveFile(temp);
        return false;
    }
    const std::size_t slash = path.find_last_of(kPathSeparators);
    if (slash != std::string::npos) SyncFolder(slash == 0 ? "/" : path.substr(0, slash));
    return true;
}

bool MakeFolders(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    const std::size_t slash = path.find_last_of(kPathSeparators);
    // Parents come first: "/a/b" makes "/a", where the separator at 0 ends the recursion, and then
    // "/a/b".
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
    // The second look accepts a folder that somebody else made after the test above.
    return MakeFolder(path) || DirectoryExists(path);
}

// Built on the file seam alone, so one reading serves both systems.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    TFile file = TFile::Open(path, TFile::TMode::mdRead);
    if (!file) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const std::int64_t n = file.Read(buffer, sizeof buffer);
        // What was read so far is dropped, so a cut-off file is not taken for a whole one.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace lorivan::store
