// The process seam: a child process whose standard input and output are anonymous pipes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace lorivan::platform {

class IPipeProcess {
public:
    virtual ~IPipeProcess() = default;
    // Writes all of `size` bytes in one call or raises TSystemError.
    virtual void Write(const void* data, std::size_t size) = 0;
    // Reads up to `size` bytes; 0 means the child closed its output. Raises TSystemError
    // on failure, also when CancelIo was called meanwhile.
    virtual std::size_t Read(void* data, std::size_t size) = 0;
    // From any thread: makes a blocked Write or Read fail so that it returns.
    virtual void CancelIo() = 0;
    virtual void CloseInput() = 0;
    virtual void CloseOutput() = 0;
    // Waits up to `timeoutMs` for the child to end; never kills it.
    virtual bool WaitForExit(int timeoutMs) = 0;
};

class IProcessLauncher {
public:
    virtual ~IProcessLauncher() = default;
    // Starts `executable` with no arguments in `workingFolder`: standard input on one pipe,
    // standard output and standard error on the other; no other handle is inherited.
    // Raises TSystemError with the system's text on failure.
    virtual std::unique_ptr<IPipeProcess> Start(const std::string& executable,
                                                const std::string& workingFolder) = 0;
};

}  // namespace lorivan::platform
