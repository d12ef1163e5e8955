// The store process on Windows: the standard handles the host gave it (two anonymous
// pipes), DPAPI for the current user, LOCALAPPDATA and ShellExecuteExW.
#include <windows.h>

#include <cstdio>

#include "platform/win/DpapiProtection.h"
#include "platform/win/WinSystem.h"
#include "store/StoreProcess.h"

namespace lorivan::store {

void PrepareStandardStreams() {
    // Standard error is the reply pipe too (the host passes the same handle): point it at
    // NUL so that nothing the C runtime or a library prints there reaches the pipe.
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) SetStdHandle(STD_ERROR_HANDLE, nul);
    std::FILE* ignored = nullptr;
    freopen_s(&ignored, "NUL", "w", stderr);
}

// Reading and writing go to the handles directly (ReadFile, WriteFile), so no text-mode
// translation of the C runtime touches the frames.
bool ReadInput(char* data, std::size_t size) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (size) {
        DWORD read = 0;
        const DWORD chunk = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
        // A broken pipe (the host closed its end) ends input like a read of 0 bytes.
        if (!ReadFile(input, data, chunk, &read, nullptr) || read == 0) return false;
        data += read;
        size -= read;
    }
    return true;
}

bool WriteOutput(const std::string& bytes) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const std::size_t left = bytes.size() - done;
        const DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
        if (!WriteFile(output, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

TStoreSystem MakeStoreSystem() {
    using namespace platform::win;
    TStoreSystem out;
    out.Protection = std::make_unique<TDpapiProtection>();
    out.LocalAppData = TWinSystem().LocalAppDataFolder();
    out.OpenWithDesktop = [](const std::string& path) { return TWinSystem().ShellOpen(path); };
    return out;
}

}  // namespace lorivan::store
