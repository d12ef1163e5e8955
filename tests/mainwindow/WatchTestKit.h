// The main window on the fakes with a hub that keeps the window's action handler, counts its
// bundle checks and has local data or not, for the page actions and the connection watch.
#pragma once

#include <string>

#include "main/ConnectionWatch.h"
#include "main/OfflineActions.h"
#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {

inline const std::string kWatchOrigin = "https://posta.example.cz";
inline const std::string kWebMailbox = kWatchOrigin + "/ps/plugin-email-klient-schranka.php";
inline const std::string kLocalMail = kWatchOrigin + "/ps/posta-offline/index.html";

struct TWatchHub final : TServesNothing {
    bool* HasData;
    int* ShellChecks;
    TWatchHub(bool* hasData, int* checks) : HasData(hasData), ShellChecks(checks) {}
    void SetAccount(const settings::TStartupSettings&) override {}
    bool Available() override { return *HasData; }
    void CheckShell() override { ++*ShellChecks; }
};

class WatchTest : public MailerFormTest {
public:
    bool HasLocalData = true;
    int ShellChecks = 0;
    TMailerActionHandler Action;

    WatchTest() {
        Plugins.CreateOffline = [this](TMailerActionHandler handler) -> std::unique_ptr<IMailerOffline> {
            Action = std::move(handler);
            return std::make_unique<TWatchHub>(&HasLocalData, &ShellChecks);
        };
    }

    // Settings for kStartUrl with the start mode and the offer option.
    void Store(bool offer, settings::TMailerStartupMode mode = settings::TMailerStartupMode::msOnline) {
        StoreSettings(kStartUrl);
        settings::TStartupSettings s = settings::LoadStartupSettings(Registry, Locales.Path());
        s.StartupMode = mode;
        s.OfferOfflineOnDisconnect = offer;
        s.Save(Registry, Locales.Path());
    }
    // The window with its main browser, which then shows `url` after a full load.
    std::shared_ptr<TFakeBrowser> Start(bool offer, const std::string& url = kWebMailbox, int status = 200) {
        Store(offer);
        Create();
        Settle();
        auto main = MainComponent().OwnBrowser();
        if (main) Show(*main, url, status);
        return main;
    }
    void Show(TFakeBrowser& browser, const std::string& url, int status = 200) {
        platform::TBrowseRequest request;
        request.Url = url;
        MainComponent().FireBeforeBrowse(browser.Identifier(), browser.Main(), request);
        browser.Main()->SetUrl(url);
        MainComponent().FireAddressChange(browser.Identifier(), browser.Main(), url);
        MainComponent().FireLoadEnd(browser.Identifier(), browser.Main(), status);
        Settle();
    }
    // The scripts run in `browser` whose code is `code`.
    int ScriptsRun(platform::BrowserId browser, const std::string& code) {
        int n = 0;
        for (const auto& script : Runtime.ExecutedScripts()) n += script.Browser == browser && script.Code == code;
        return n;
    }
};

}  // namespace lorivan::main::testing
