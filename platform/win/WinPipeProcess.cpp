/*
 * Starts a child process wired to two pipes and runs blocking reads and writes on them that
 * another thread can abort. Start hands the process handle and this side's pipe ends to a
 * TWinPipeProcess. Read and Write check FCancelled, register their thread through TInIo and check
 * again before they block; CancelIo sets the flag first and then looks for the registered thread.
 * FLock guards the pipe handles and that registration but is not held during the system call,
 * because CancelIo needs it then.
 */
#include "platform/win/WinPipeProcess.h"

#include <vector>

#include "platform/Types.h"

namespace lorivan::platform::win {

class TWinPipeProcess::TInIo {
public:
    explicit TInIo(TWinPipeProcess& owner) : FOwner(owner) {
        std::lock_guard lock(FOwner.FLock);
        HANDLE self = nullptr;
        // GetCurrentThread gives a pseudo handle that means whichever thread uses it; the
        // duplicate is a real handle that CancelIo can use from another thread.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        FOwner.FWaitingThread.Reset(self);
    }
    ~TInIo() {
        // The lock keeps CancelIo from using the thread handle while it is being closed; finding
        // it empty afterwards ends the loop there.
        std::lock_guard lock(FOwner.FLock);
        FOwner.FWaitingThread.Reset();
    }

private:
    TWinPipeProcess& FOwner;
};

TWinPipeProcess::TWinPipeProcess(THandle process, THandle input, THandle output)
    : FProcess(std::move(process)), FInput(std::move(input)), FOutput(std::move(output)) {}

TWinPipeProcess::~TWinPipeProcess() = default;

void TWinPipeProcess::Write(const void* data, std::size_t size) {
    if (FCancelled) throw TSystemError("The I/O operation has been aborted");
    HANDLE input;
    {
        std::lock_guard lock(FLock);
        input = FInput.Get();
    }
    if (!input) throw TSystemError("The pipe has been closed");
    TInIo inIo(*this);
    // CancelIo may have run after the first check and returned because no thread was registered
    // yet; this second check catches that.
    if (FCancelled) throw TSystemError("The I/O operation has been aborted");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        DWORD written = 0;
        // WriteFile takes a 32-bit length and reports how much it wrote, so the loop advances by
        // that amount; 3 GiB needs at least three calls.
        if (!WriteFile(input, bytes, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)),
                       &written, nullptr))
            RaiseLastError();
        bytes += written;
        size -= written;
    }
}

std::size_t TWinPipeProcess::Read(void* data, std::size_t size) {
    if (FCancelled) throw TSystemError("The I/O operation has been aborted");
    HANDLE output;
    {
        std::lock_guard lock(FLock);
        output = FOutput.Get();
    }
    if (!output) throw TSystemError("The pipe has been closed");
    TInIo inIo(*this);
    if (FCancelled) throw TSystemError("The I/O operation has been aborted");
    DWORD read = 0;
    if (!ReadFile(output, data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &read,
                  nullptr)) {
        const DWORD error = GetLastError();
        // The child closed its end: the end of its output, as on POSIX.
        if (error == ERROR_BROKEN_PIPE && !FCancelled) return 0;
        // A cancelled read ends here too, so the caller gets an exception and not the 0 that means
        // end of output.
        RaiseLastError(error);
    }
    return read;
}

void TWinPipeProcess::CancelIo() {
    FCancelled = true;
    // The waiting thread may be between its check of the flag and the system call: cancel
    // until it has left the call (bounded; a thread that never entered leaves at once).
    for (int attempt = 0; attempt < 2000; ++attempt) {
        {
            std::lock_guard lock(FLock);
            if (!FWaitingThread) return;
            // This fails while the thread has no call to cancel yet, hence the retry after a sleep
            // outside the lock, which lets TInIo register or leave.
            if (CancelSynchronousIo(FWaitingThread.Get())) return;
        }
        Sleep(1);
    }
}

void TWinPipeProcess::CloseInput() {
    std::lock_guard lock(FLock);
    FInput.Reset();
}

void TWinPipeProcess::CloseOutput() {
    std::lock_guard lock(FLock);
    FOutput.Reset();
}

// A negative timeout waits without limit and 0 only tests; a timeout and a failed wait both give
// false.
bool TWinPipeProcess::WaitForExit(int timeoutMs) {
    return WaitForSingleObject(FProcess.Get(), timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) ==
           WAIT_OBJECT_0;
}

DWORD TWinPipeProcess::ExitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(FProcess.Get(), &code);
    return code;
}

std::wstring QuotedCommandLine(const std::wstring& executable) {
    // Backslashes are literal unless they precede a quote; double those before the closing one.
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : executable) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // The backslashes are doubled and one more escapes the quote: two before a quote become
        // five.
        if (c == L'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

namespace {

struct TPipe {
    THandle Read, Write;
};

TPipe NewPipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) RaiseLastError();
    return {THandle(read), THandle(write)};
}

}  // namespace

std::unique_ptr<IPipeProcess> TWinProcessLauncher::Start(const std::string& executable,
                                                         const std::string& workingFolder) {
    TPipe toChild = NewPipe();
    TPipe fromChild = NewPipe();
    // This side's ends stay here.
    SetHandleInformation(toChild.Write.Get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromChild.Read.Get(), HANDLE_FLAG_INHERIT, 0);

    // The attribute list keeps a pointer to this array, so it must live until CreateProcessW has
    // returned.
    HANDLE inherited[] = {toChild.Read.Get(), fromChild.Write.Get()};
    SIZE_T attributeSize = 0;
    // This call is expected to fail; it only reports the buffer size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<std::uint8_t> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) RaiseLastError();
    struct TListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST List;
        ~TListGuard() { DeleteProcThreadAttributeList(List); }
    } listGuard{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
        RaiseLastError();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = toChild.Read.Get();
    startup.StartupInfo.hStdOutput = fromChild.Write.Get();
    startup.StartupInfo.hStdError = fromChild.Write.Get();
    startup.lpAttributeList = attributes;

    const std::wstring application = Widen(executable);
    // CreateProcessW may write to the command line, so it gets a mutable string of its own.
    std::wstring commandLine = QuotedCommandLine(application);
    const std::wstring folder = Widen(workingFolder);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info))
        RaiseLastError();
    CloseHandle(info.hThread);
    // The child's ends now belong to the child; closing ours lets a read see its exit.
    return std::make_unique<TWinPipeProcess>(THandle(info.hProcess), std::move(toChild.Write),
                                             std::move(fromChild.Read));
}

}  // namespace lorivan::platform::win
