/*
 * Loads a file's version resource into a buffer and queries it three times, for the fixed block,
 * the first translation and the comment string under that translation. Each later query runs only
 * when the one before succeeded, and the pointers returned lead into the buffer.
 */
#include "platform/win/VersionResource.h"

#include "platform/win/WinText.h"

#include <winver.h>

#include <cstdio>
#include <vector>

namespace lorivan::platform::win {

TVersionResource ReadVersionResource(const std::string& fileName) {
    TVersionResource result;
    const std::wstring file = Widen(fileName);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return result;
    std::vector<std::uint8_t> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return result;

    void* block = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", &block, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return result;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
    char version[48];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", HIWORD(fixed->dwProductVersionMS),
                  LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                  LOWORD(fixed->dwProductVersionLS));
    result.ProductVersion = version;

    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &block, &length) || length < 4)
        return result;
    const auto* translation = static_cast<const WORD*>(block);
    wchar_t path[64];
    // The pair is language, then code page, as eight hex digits: 0x0409 and 0x04b0 select
    // "040904b0".
    std::swprintf(path, 64, L"\\StringFileInfo\\%04x%04x\\Comments", translation[0], translation[1]);
    // The length counts characters, the terminator included.
    if (!VerQueryValueW(data.data(), path, &block, &length) || length < 2) return result;
    result.Comments = Narrow(static_cast<const wchar_t*>(block));
    return result;
}

}  // namespace lorivan::platform::win
