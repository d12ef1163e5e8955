// Login automation: the login script, the five login states and the main browser's run.
#pragma once

#include <string>

#include "main/AutoLoginUrls.h"
#include "platform/DataProtection.h"
#include "platform/Runtime.h"
#include "settings/Settings.h"

namespace lorivan::main {

enum class TLoginState { lsIdle, lsAwaitingRequest, lsWaitingForPage, lsScriptInjected, lsSubmitting };

const char* LoginStateName(TLoginState state);

// One self-invoking expression that fills in and submits the web mail's login form of
// `origin`, returning true only after submitting. The JSON array [origin, login, password]
// is its only parameter. The result holds the password: wipe it (WipeText) after use.
std::string BuildLoginScript(const std::string& origin, const settings::TLoginCredentials& credentials);

// Overwrites the text's bytes before it is released.
void WipeText(std::string& text);

// Runs the login script for `origin` in `frame` and wipes every copy of the password this
// side holds. False when the stored login cannot be decrypted (nothing is run).
bool InjectLoginScript(platform::IDataProtection& protection, const settings::TStartupSettings& settings,
                       const std::string& origin, const platform::FramePtr& frame);

// The answer of the main browser's login table to one main-frame navigation.
struct TLoginStep {
    TLoginState State = TLoginState::lsIdle;
    bool Reset = false;   // the run ends (ResetLogin)
    bool Cancel = false;  // the navigation is cancelled
};

// The main browser's table for OnBeforeBrowse, row by row.
TLoginStep MainLoginBeforeBrowse(TLoginState state, const std::string& loginOrigin,
                                 const platform::TBrowseRequest& request);

// The main browser's login run (runtime UI thread).
class TMainLogin {
public:
    explicit TMainLogin(platform::IDataProtection& protection) : FProtection(protection) {}

    // Armed by an apply that opens the web mail with a login attempt.
    void Arm(const settings::TStartupSettings& settings, const std::string& origin);
    // ResetLogin: idle, no origin, no settings.
    void Reset();
    // After the other work of the navigation; true when the navigation must be cancelled.
    bool OnBeforeBrowse(const platform::TBrowseRequest& request);
    // A finished load of the main frame (not about:blank).
    void OnLoadEnd(const platform::FramePtr& frame, int httpStatus);

    TLoginState State() const { return FState; }
    const std::string& Origin() const { return FOrigin; }
    const settings::TStartupSettings& Settings() const { return FSettings; }

private:
    platform::IDataProtection& FProtection;
    TLoginState FState = TLoginState::lsIdle;
    settings::TStartupSettings FSettings;
    std::string FOrigin;
};

}  // namespace lorivan::main
