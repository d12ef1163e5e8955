// Test helper of the Windows build: starts LorivanStore.exe beside itself with the test
// home's LOCALAPPDATA (LORIVAN_TEST_LOCALAPPDATA), which Wine would otherwise replace with
// its own profile folder. The store inherits the standard handles (the test's pipes) and
// lives in a job that ends with this process, so killing the launcher kills the store.
#include <windows.h>

#include <string>

int wmain() {
    wchar_t local[32768];
    const DWORD length = GetEnvironmentVariableW(L"LORIVAN_TEST_LOCALAPPDATA", local, 32768);
    if (length == 0 || length >= 32768) return 3;
    SetEnvironmentVariableW(L"LOCALAPPDATA", local);

    std::wstring path(MAX_PATH, L'\0');
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0 || size >= path.size()) return 3;
    path.resize(size);
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"LorivanStore.exe";

    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return 3;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        return 3;
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // Our copies of the pipes would keep them open after the store ended.
    CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 3;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
