// A private X display for tests of the program's windows: Xvfb, optionally split into
// monitors of its one screen, and openbox as the window manager; plus what the tests ask
// the display (windows by name, their places and child windows) and screenshots.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lorivan::e2e {

// One RandR monitor on the screen, in device pixels.
struct TMonitor {
    std::string Name;
    int X = 0, Y = 0, Width = 0, Height = 0;
};

// A window's place on the screen (its client area, not the frame) and its X identity.
struct TXWindow {
    std::string Id;  // "0x..."
    std::string Name;
    std::string Class;
    int X = -1, Y = -1, Width = 0, Height = 0;
};

// Starts a program with the test's environment; its output goes to `output`.
pid_t SpawnProgram(const std::vector<std::string>& args, const std::string& output = "/dev/null");
// Ends a program that the test started: SIGTERM, then SIGKILL after `graceMs`.
void StopProgram(pid_t pid, int graceMs = 2000);
// A command's standard output.
std::string CommandOutput(const std::string& command);
// Polls `done` every 50 ms until it holds or `bound` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);

class TXSession {
public:
    // An Xvfb screen of `width` × `height` with the given monitors (none: the screen is one
    // monitor), then openbox. DISPLAY is set for this process and what it starts. Started()
    // tells whether all of it came up; Problem() says what did not.
    TXSession(int width, int height, const std::vector<TMonitor>& monitors);
    ~TXSession();
    TXSession(const TXSession&) = delete;
    TXSession& operator=(const TXSession&) = delete;

    bool Started() const { return FProblem.empty(); }
    const std::string& Problem() const { return FProblem; }
    // The monitors as the display reports them ("xrandr --listmonitors").
    std::vector<TMonitor> Monitors() const;

    // The first mapped window whose name matches the extended regular expression.
    static TXWindow FindWindow(const std::string& namePattern);
    // The window's place now (empty Id when it is gone).
    static TXWindow Place(const std::string& id);
    // Every window below `id`, depth first, with places.
    static std::vector<TXWindow> Descendants(const std::string& id);
    // A property line of the window as xprop prints it (e.g. "WM_NORMAL_HINTS").
    static std::string Property(const std::string& id, const std::string& property);
    // The standard deviation of the pixels in a part of the screen: 0 for a uniform area
    // (nothing painted there yet).
    static double Variation(int x, int y, int width, int height);
    // Saves the part of the screen as a PNG; false when nothing was written.
    static bool Screenshot(const std::string& path, int x, int y, int width, int height);

private:
    pid_t FXvfb = -1;
    pid_t FWindowManager = -1;
    std::string FDisplayFile;
    std::string FProblem;
};

}  // namespace lorivan::e2e
