// The process seam on POSIX: posix_spawn with two pipes.
//
// The child gets the read end of one pipe as standard input and the write end of the other
// as standard output and standard error; every descriptor above 2 is closed in the child, and
// every descriptor this side creates is close-on-exec, so no other handle is inherited.
// Reads and writes wait in poll() together with a self-pipe, so CancelIo from another
// thread wakes them; after CancelIo every further read or write fails as well.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Process.h"

namespace lorivan::platform::linux_ {

class TPosixPipeProcess : public IPipeProcess {
public:
    // Takes ownership of the descriptors and the child.
    TPosixPipeProcess(pid_t pid, int inputFd, int outputFd);
    ~TPosixPipeProcess() override;

    void Write(const void* data, std::size_t size) override;
    std::size_t Read(void* data, std::size_t size) override;
    void CancelIo() override;
    void CloseInput() override;
    void CloseOutput() override;
    bool WaitForExit(int timeoutMs) override;

    pid_t Pid() const { return FPid; }
    // The exit status as waitpid reports it, once WaitForExit returned true.
    int ExitStatus() const { return FStatus; }

private:
    // Waits until `fd` is ready for `events` or the cancel pipe is readable.
    void WaitReady(int fd, short events);

    pid_t FPid;
    std::atomic<int> FInput;
    std::atomic<int> FOutput;
    int FCancelRead = -1;
    int FCancelWrite = -1;
    std::mutex FReapLock;
    bool FReaped = false;
    int FStatus = 0;
};

class TPosixProcessLauncher : public IProcessLauncher {
public:
    std::unique_ptr<IPipeProcess> Start(const std::string& executable,
                                        const std::string& workingFolder) override;
};

}  // namespace lorivan::platform::linux_
