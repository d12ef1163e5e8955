// The store's files and folders on Win32: UTF-16 paths for the wide functions,
// FlushFileBuffers for durable writes, MoveFileExW for the atomic replace. Permissions: the
// store's folders lie in the user's own profile (LOCALAPPDATA, the temporary folder), whose
// access list already keeps other users out, so files keep the access they inherit there.
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/win/WinText.h"
#include "store/DataFolder.h"
#include "store/FileSystem.h"

namespace lorivan::store {

namespace {

using platform::win::Narrow;
using platform::win::Widen;

HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// errno for the callers that tell a full disk from other failures.
void SetErrnoFrom(DWORD error) {
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: errno = EACCES; break;
        default: errno = EIO; break;
    }
}

bool Failed() {
    SetErrnoFrom(GetLastError());
    return false;
}

// Attributes of the entry itself (a link or junction is not followed).
bool Attributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return !path.empty() && GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data) != FALSE;
}

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

}  // namespace

// --- TFile ---------------------------------------------------------------------------

TFile TFile::Open(const std::string& path, TMode mode) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case TMode::mdRead: break;
        case TMode::mdWrite: access = GENERIC_WRITE; break;
        case TMode::mdCreate: access = GENERIC_WRITE; disposition = CREATE_ALWAYS; break;
        case TMode::mdCreateNew: access = GENERIC_READ | GENERIC_WRITE; disposition = CREATE_NEW; break;
    }
    // FILE_FLAG_OPEN_REPARSE_POINT: a link in the last part is opened as itself and then
    // refused, as O_NOFOLLOW does. Others may read and even delete or rename it meanwhile,
    // as on POSIX (SQLite and the move rely on that).
    const HANDLE handle = CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Failed();
        return TFile();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) &&
        (IsLink(info.dwFileAttributes) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(handle);
        errno = ELOOP;
        return TFile();
    }
    return TFile(reinterpret_cast<std::intptr_t>(handle));
}

bool TFile::WriteAll(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(Handle(FHandle), p, chunk, &written, nullptr) || written == 0) return Failed();
        p += written;
        size -= written;
    }
    return true;
}

bool TFile::WriteAt(const void* data, std::size_t size, std::uint64_t offset) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(Handle(FHandle), at, nullptr, FILE_BEGIN)) return Failed();
    return WriteAll(data, size);
}

bool TFile::ReadAt(void* data, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(data);
    while (size) {
        OVERLAPPED place{};
        place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        place.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD read = 0;
        if (!ReadFile(Handle(FHandle), p, chunk, &read, &place)) return Failed();
        if (read == 0) return false;
        p += read;
        size -= read;
        offset += read;
    }
    return true;
}

std::int64_t TFile::Read(void* data, std::size_t size) {
    DWORD read = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(Handle(FHandle), data, chunk, &read, nullptr)) {
        Failed();
        return -1;
    }
    return read;
}

bool TFile::Sync() { return FlushFileBuffers(Handle(FHandle)) ? true : Failed(); }

bool TFile::Close() {
    if (FHandle == kNone) return true;
    const bool ok = CloseHandle(Handle(FHandle)) != FALSE;
    FHandle = kNone;
    return ok;
}

std::string SystemPath(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

bool DiskFull() { return errno == ENOSPC; }

// --- Folders and names ---------------------------------------------------------------

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> out;
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileExW(Widen(folder + "/*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") out.push_back(Narrow(name));
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return out;
}

bool MoveIntoPlace(const std::string& from, const std::string& to) {
    // Write-through: the rename has reached the disk when the call returns, as the folder's
    // fsync makes sure on POSIX.
    return MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? true
               : Failed();
}

bool RemoveFolder(const std::string& path) { return RemoveDirectoryW(Widen(path).c_str()) ? true : Failed(); }

bool MakeFolder(const std::string& path) { return CreateDirectoryW(Widen(path).c_str(), nullptr) ? true : Failed(); }

std::int64_t FreeDiskBytes(const std::string& folder) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(Widen(folder).c_str(), &available, nullptr, nullptr)) return -1;
    return static_cast<std::int64_t>(available.QuadPart);
}

bool IsAbsolutePath(const std::string& path) {
    return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

bool IsPlainWritableFolder(const std::string& path) {
    if (!IsAbsolutePath(path)) return false;
    // No "." or ".." parts, no doubled separators: the full path must be the path itself.
    const std::wstring wide = Widen(path);
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return false;
    full.resize(length);
    std::wstring given = wide;
    for (wchar_t& c : given)
        if (c == L'/') c = L'\\';
    while (given.size() > 3 && given.back() == L'\\') given.pop_back();
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    if (CompareStringOrdinal(given.c_str(), -1, full.c_str(), -1, TRUE) != CSTR_EQUAL) return false;
    // No link or junction on the way.
    for (std::size_t at = 3; at <= given.size(); ++at) {
        if (at != given.size() && given[at] != L'\\') continue;
        const DWORD attributes = GetFileAttributesW(given.substr(0, at).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || IsLink(attributes)) return false;
        if (at == given.size() && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    }
    // Writable: a probe file of our own can be made there.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring probe = given + L"\\.lorivan-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt);
        const HANDLE handle = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
}

std::int64_t AgeSeconds(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!Attributes(path, data)) return -1;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    const std::uint64_t changed = ticks(data.ftLastWriteTime);
    const std::uint64_t current = ticks(now);
    return current > changed ? static_cast<std::int64_t>((current - changed) / 10000000u) : 0;
}

void RemoveTree(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!Attributes(path, data)) return;
    // A link or junction goes as itself; what it points at stays.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(data.dwFileAttributes)) {
        for (const std::string& name : FolderNames(path)) RemoveTree(path + "/" + name);
        RemoveDirectoryW(Widen(path).c_str());
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(Widen(path).c_str());
    } else {
        DeleteFileW(Widen(path).c_str());
    }
}

// --- The private folder for decrypted copies ------------------------------------------

std::string TemporaryFilesBase() {
    // The user's own temporary folder (under the profile, closed to other users).
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length > folder.size()) return {};
    folder.resize(length);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return Narrow(folder) + "/lorivan-files";
}

bool PrivateFolder(const std::string& path, bool create) {
    if (create && !CreateDirectoryW(Widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return Attributes(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !IsLink(data.dwFileAttributes);
}

TFolderLock TFolderLock::Create(const std::string& path) {
    // Opened without sharing: no other process can open it while this run lives, and the
    // system closes it when the process ends, however it ends.
    const HANDLE handle = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return TFolderLock();
    return TFolderLock(TFile(reinterpret_cast<std::intptr_t>(handle)));
}

bool TFolderLock::HeldElsewhere(const std::string& path) {
    const HANDLE handle = CreateFileW(Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

TFolderLock::~TFolderLock() = default;

// --- The helpers of DataFolder.h ------------------------------------------------------

bool FileExists(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return Attributes(path, data);
}

bool DirectoryExists(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return Attributes(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

void SyncFolder(const std::string&) {
    // Nothing to do: a folder's entries reach the disk with the write-through replace
    // (MoveIntoPlace), and Windows has no fsync of a folder.
}

bool MakePrivateFolder(const std::string& path) { return MakeFolders(path) && PrivateFolder(path, false); }

bool MakePrivateFile(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return Attributes(path, data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !IsLink(data.dwFileAttributes);
}

void KeepDatabasePrivate(const std::string& path) {
    // Created empty when missing, as on POSIX (where it fixes the mode SQLite copies).
    if (!FileExists(path)) TFile::Open(path, TFile::TMode::mdCreateNew);
}

bool RemoveFile(const std::string& path) {
    return DeleteFileW(Widen(path).c_str()) || !FileExists(path);
}

std::int64_t FileBytes(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!Attributes(path, data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

}  // namespace lorivan::store
