// The program itself (bin/Lorivan) in a private home, logged in by its demo account to the
// substitute web mail: what the end-to-end tests under Xvfb set up alike.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

#include "tests/webmail/WebmailProcess.h"

namespace lorivan::e2e {

class TProgramRun {
public:
    // A private home "<temp>/lorivan-<name>-<pid>" with the program's folders. This
    // process's environment, which the program inherits, points into it; no session bus, no
    // Wayland and no scaling of Qt's own from the caller's environment reach the program.
    explicit TProgramRun(const std::string& name);
    // Stops what runs, then removes the home.
    ~TProgramRun();
    TProgramRun(const TProgramRun&) = delete;
    TProgramRun& operator=(const TProgramRun&) = delete;

    // Starts the substitute web mail, gives the program the demo account on it and starts
    // the program (on the display already set). Empty when all of it ran, else what did not.
    std::string Start();
    // Ends the program, then the server (before the display that shows them goes).
    void Stop();

    const std::string& Bin() const { return FBin; }
    const std::filesystem::path& Home() const { return FHome; }
    webmail::test::TWebmailProcess& Server() { return *FServer; }
    // How often the server's request log counted `step` (pages report some of what the
    // desktop does to them, e.g. "desktop_bound", "drag_status_ready").
    long long Logged(const std::string& step) const;
    // A path in the build's folder of screenshots for review.
    std::string ScreenshotPath(const std::string& name) const;

private:
    std::string FBin;
    std::filesystem::path FHome;
    std::unique_ptr<webmail::test::TWebmailProcess> FServer;
    pid_t FClient = -1;
};

}  // namespace lorivan::e2e
