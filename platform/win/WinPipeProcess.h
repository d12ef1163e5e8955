// The process seam on Windows: CreateProcessW with two anonymous pipes.
//
// The child gets the read end of one pipe as standard input and the write end of the other
// as standard output and standard error; only those two handles are inherited (an explicit
// handle list), and this side's ends are not inheritable. Reads and writes are synchronous;
// CancelIo cancels the one in progress with CancelSynchronousIo on the thread that waits in
// it, and every later read or write fails as well.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Process.h"
#include "platform/win/WinText.h"

namespace lorivan::platform::win {

class TWinPipeProcess : public IPipeProcess {
public:
    // Takes ownership of the handles.
    TWinPipeProcess(THandle process, THandle input, THandle output);
    ~TWinPipeProcess() override;

    void Write(const void* data, std::size_t size) override;
    std::size_t Read(void* data, std::size_t size) override;
    void CancelIo() override;
    void CloseInput() override;
    void CloseOutput() override;
    bool WaitForExit(int timeoutMs) override;

    // The exit code once WaitForExit returned true.
    DWORD ExitCode() const;

private:
    // Marks the calling thread as the one in synchronous I/O, for CancelIo to find it.
    class TInIo;

    THandle FProcess;
    std::mutex FLock;  // guards the handles and the waiting thread
    THandle FInput;
    THandle FOutput;
    THandle FWaitingThread;
    std::atomic<bool> FCancelled{false};
};

class TWinProcessLauncher : public IProcessLauncher {
public:
    std::unique_ptr<IPipeProcess> Start(const std::string& executable,
                                        const std::string& workingFolder) override;
};

// The command line for `executable` alone, quoted by the rules CommandLineToArgvW reads.
std::wstring QuotedCommandLine(const std::wstring& executable);

}  // namespace lorivan::platform::win
