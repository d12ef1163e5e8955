#include "store/DataFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "offline/LocationRule.h"

namespace lorivan::store {

namespace {

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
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
        if (!(std::islower(c) || std::isdigit(c) || c == '.' || c == '-' || c == ':' || c == '[' ||
              c == ']'))
            return false;
    }
    return true;
}

std::string MovedFolderName(const std::string& scope) { return offline::MovedFolderNameOf(scope); }

std::string TFolderMap::DefaultFolder(const std::string& scope) const {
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
    out.Moved = true;
    const std::optional<std::string> text = ReadWholeFile(location);
    if (!text) return out;
    const std::optional<std::string> moved = ParseLocation(*text, scope);
    if (!moved) return out;
    out.Folder = *moved;
    out.Reachable = DirectoryExists(*moved);
    return out;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void SyncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool WriteFileDurably(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) SyncFolder(slash == 0 ? "/" : path.substr(0, slash));
    return true;
}

bool MakeFolders(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || DirectoryExists(path);
}

bool MakePrivateFolder(const std::string& path) {
    if (!MakeFolders(path)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return (st.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

bool MakePrivateFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & 07777) == 0600 || ::chmod(path.c_str(), 0600) == 0;
}

void KeepDatabasePrivate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"})
        if (FileExists(path + suffix)) MakePrivateFile(path + suffix);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || !FileExists(path); }

std::int64_t FileBytes(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace lorivan::store
