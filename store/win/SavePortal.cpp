// Saving on Windows: there is no portal. The store answers with the "save/" head, and the
// main window shows the toolkit's save dialog in the user's own session, copies the
// prepared files where the user chose and removes them.
#include <windows.h>

#include "platform/win/WinText.h"
#include "store/DataFolder.h"
#include "store/FileSystem.h"
#include "store/SavePortal.h"

namespace lorivan::store {

struct TSavePortal::TWorker {};

TSavePortal::TSavePortal() = default;
TSavePortal::~TSavePortal() = default;

bool TSavePortal::Ask(const std::vector<TSaveItem>&) { return false; }

bool CopyPreparedFile(const std::string& prepared, const std::string& target) {
    TFile in = TFile::Open(prepared, TFile::TMode::mdRead);
    if (!in) return false;
    // The user's own file in the place the user chose: it takes that folder's access.
    const HANDLE out = CreateFileW(platform::win::Widen(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const std::int64_t n = in.Read(buffer, sizeof buffer);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        DWORD written = 0;
        if (!WriteFile(out, buffer, static_cast<DWORD>(n), &written, nullptr) || written != static_cast<DWORD>(n)) {
            ok = false;
            break;
        }
    }
    ok = CloseHandle(out) && ok;
    if (!ok) DeleteFileW(platform::win::Widen(target).c_str());
    return ok;
}

void RemovePreparedFile(const std::string& prepared) {
    RemoveFile(prepared);
    const std::size_t slash = prepared.find_last_of(kPathSeparators);
    if (slash != std::string::npos && slash > 0) RemoveFolder(prepared.substr(0, slash));
}

}  // namespace lorivan::store
