// The start URL and the start modes: what one apply opens, decided on the window thread
// and carried out by a closure on the runtime's UI thread (TOnlineSession::RunApply).
#pragma once

#include <functional>
#include <string>

#include "settings/Settings.h"

namespace lorivan::main {

inline constexpr const char* kLocalMailPath = "/ps/posta-offline/index.html";

// The local mail address of an origin; empty without an origin.
std::string LocalMailUrl(const std::string& origin);

// The decision of the first apply, by start mode and connectivity.
struct TStartDecision {
    bool Local = false;
    bool AutoOpening = false;
};
TStartDecision DecideStart(settings::TMailerStartupMode mode, bool connected);

// What the closure posted by ApplyStartUrl carries.
struct TApplyClosure {
    bool AttemptLogin = false;
    bool Local = false;
    bool AutomaticStart = false;
    settings::TStartupSettings Settings;
};

// The window thread's part of the start modes.
class TStartUrlState {
public:
    // True until the first apply that reaches the ready browser.
    bool InitialLaunch() const { return FInitialLaunch; }
    void SetInitialLaunch(bool value) { FInitialLaunch = value; }
    // A one-shot request: the next apply opens the local mail.
    void SetLocalStartup(bool value) { FLocalStartup = value; }
    bool LocalStartup() const { return FLocalStartup; }

    // The closure for an apply that reached the ready main browser. `connected` is asked
    // only at the first apply; its reading goes to `wasOnline`.
    TApplyClosure Prepare(const settings::TStartupSettings& settings, bool attemptLogin,
                          const std::function<bool()>& connected, bool& wasOnline);

private:
    bool FInitialLaunch = true;
    bool FLocalStartup = false;
};

}  // namespace lorivan::main
