// Finding and starting the Chromium binary with the two protocol pipes on fds 3 and 4.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace lorivan::platform::cdp {

// The Chromium binary to launch: `configured` when set, else `chromium` or
// `chromium-browser` from PATH. A launcher script (Debian's /usr/bin/chromium) is
// resolved to the binary it wraps, so that its own extra flags do not apply.
std::string FindChromiumBinary(const std::string& configured);

// The binary a shell launcher wraps ("LIBDIR=..." and "APPNAME=..." lines), or empty.
std::string WrappedBinaryOf(const std::string& script);

class TChromiumProcess {
public:
    TChromiumProcess() = default;
    ~TChromiumProcess();
    TChromiumProcess(const TChromiumProcess&) = delete;
    TChromiumProcess& operator=(const TChromiumProcess&) = delete;

    // Starts the binary in a process group of its own. On success `writeFd` is where
    // protocol messages go and `readFd` where they come from. Output goes to `logFile`
    // (empty: discarded).
    // `environment`: "NAME=value" entries that replace or add to the host's own.
    bool Start(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const std::string& logFile,
               int& writeFd, int& readFd, std::string& error);
    pid_t Pid() const { return FPid; }
    bool Running();
    // Waits up to `graceMs` for an exit already asked for over the protocol, then
    // SIGTERM, then SIGKILL for the whole group.
    void Stop(int graceMs);

private:
    bool WaitExit(int ms);
    pid_t FPid = -1;
    bool FReaped = false;
};

}  // namespace lorivan::platform::cdp
