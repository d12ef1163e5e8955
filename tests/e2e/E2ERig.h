// The whole client as the program builds it — settings store, sealed login, the real
// offline hub with its shell services and the store process, TMailerForm, real Chromium —
// against the substitute web mail server, plus a probe in the local mail page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/OfflineWiring.h"
#include "main/MailerForm.h"
#include "platform/Platform.h"
#include "tests/e2e/TapRuntime.h"
#include "tests/fakes/FakeToolkit.h"
#include "tests/webmail/WebmailProcess.h"

namespace lorivan::platform::linux_ {
class TLinuxPlatform;
}

namespace lorivan::e2e {

// Private home folders for one run (XDG folders, LOCALAPPDATA, the key file).
struct TTempHome {
    TTempHome();
    ~TTempHome();
    std::string Root;
};

class TClientRig {
public:
    // `serverArgs`: extra arguments of lorivan-webmail (corpus size, attachment size).
    // `adjust` changes the stored settings before the client starts (start mode, options).
    explicit TClientRig(std::vector<std::string> serverArgs,
                        std::function<void(settings::TStartupSettings&)> adjust = {});
    ~TClientRig();

    // Closes the window and shuts Chromium down; the files of the run stay until destruction.
    void Stop();
    // Stops the client and starts it again on the same home, server and stored data, as a
    // user quitting and restarting the program.
    void Restart();
    // Closes the window as the user does (the closing protocol runs to its end), then
    // destroys it; false when it did not close within `ms`. Chromium stays.
    bool CloseWindow(int ms = 60000);
    // A new window on the same Chromium, server and stored data.
    void OpenWindow();
    // The window's form (close box, visibility, message boxes) and the window itself.
    fakes::TFakeMainForm& Form() { return *FToolkit->Form(); }
    main::TMailerForm& Window() { return *FWindow; }

    webmail::test::TWebmailProcess& Server() { return *FServer; }
    app::TMailerOfflineHub* Hub() { return FHub; }
    const std::string& Home() const { return FHome.Root; }

    // Delivers the window's posted messages and moves its timers on, for `ms` real time.
    void Pump(int ms);
    // Pumps until `done` holds or `ms` pass; returns whether it held.
    bool PumpUntil(const std::function<bool()>& done, int ms);
    // Runs `body` (an async function body) in the local mail page; nothing when the page
    // has no probe yet or no answer came within `ms`. Throws nothing.
    std::optional<nlohmann::json> Run(const std::string& body, int ms = 30000);
    // Like Run, but a missing answer or a page-side error fails the calling test.
    nlohmann::json MustRun(const std::string& body, int ms = 30000);
    // A real mouse click (with user activation) at the middle of the first element that
    // matches `selector` in the main browser's page; `clicks` 2 for a double click.
    bool Click(const std::string& selector, int clicks = 1);
    // Real text input into the focused element of the main browser's page.
    bool Type(const std::string& text);
    // Chooses files for the file input that matches `selector`, as the file chooser does.
    bool SetFiles(const std::string& selector, const std::vector<std::string>& paths);
    // Evaluates `expression` in another browser of the window (a detail window).
    nlohmann::json EvalIn(platform::BrowserId browser, const std::string& expression);
    // Local detail windows open now, and their browsers.
    int LocalDetails();
    std::vector<platform::BrowserId> DetailBrowsers();
    // The main browser's address (runtime UI thread).
    std::string MainUrl();
    // Reloads the main browser's page; true once the new document answers probes.
    bool ReloadMain();
    // A maintenance answer from the hub (as the dialogs ask), pumping while waiting.
    nlohmann::json Maintenance(const std::string& command, int ms = 30000);

private:
    void StartClient();
    platform::BrowserId MainBrowserId();

    TTempHome FHome;
    std::unique_ptr<webmail::test::TWebmailProcess> FServer;
    std::unique_ptr<platform::linux_::TLinuxPlatform> FLinux;
    TProbeAnswers FAnswers;
    std::unique_ptr<TTapRuntime> FRuntime;
    fakes::TVirtualClock FClock;
    std::unique_ptr<fakes::TFakeToolkit> FToolkit;
    app::TMailerOfflineHub* FHub = nullptr;
    std::unique_ptr<main::TMailerForm> FWindow;
    int FNextRun = 0;
};

}  // namespace lorivan::e2e
