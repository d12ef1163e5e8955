// The main window on fakes: every seam it uses, a private locales folder and helpers to
// store settings and to find the two browser components.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/MailerForm.h"
#include "main/Messages.h"
#include "platform/System.h"
#include "settings/Settings.h"
#include "tests/fakes/FakeRuntime.h"
#include "tests/fakes/FakeSystem.h"
#include "tests/fakes/FakeToolkit.h"

namespace lorivan::main::testing {

using namespace lorivan::fakes;

// A locales folder holding only the Czech pack, removed with the object.
class TLocalesFolder {
public:
    TLocalesFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-locales-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        FPath = pattern + "/";
        std::ofstream(FPath + "cs.pak") << "pack";
    }
    ~TLocalesFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

inline constexpr const char* kStartUrl = "https://posta.example.cz/ps/";

// An offline hub's resource side that serves nothing and watches no request.
struct TServesNothing : IMailerOffline {
    std::optional<platform::TResourceResponse> Resource(const BrowserPtr&, const FramePtr&,
                                                        const platform::TResourceRequest&) override {
        return std::nullopt;
    }
    std::shared_ptr<platform::IResponseFilter> Response(const BrowserPtr&, const FramePtr&,
                                                        const platform::TResourceRequest&,
                                                        const platform::TResponseInfo&) override {
        return nullptr;
    }
    void CompleteRequest(const BrowserPtr&, const FramePtr&, const platform::TResourceRequest&,
                         const platform::TResponseInfo&, platform::TUrlRequestStatus, int64_t) override {}
};

// An offline hub that serves nothing and reports the account it is given and its own end.
struct TStubOffline final : TServesNothing {
    std::function<void(const settings::TStartupSettings&)> OnAccount;
    std::function<void()> OnDestroy;

    ~TStubOffline() override {
        if (OnDestroy) OnDestroy();
    }
    void SetAccount(const settings::TStartupSettings& s) override {
        if (OnAccount) OnAccount(s);
    }
};

class MailerFormTest : public ::testing::Test {
public:  // the parameterised cases arrange through these
    TLocalesFolder Locales;
    TVirtualClock Clock;
    TFakeToolkit Toolkit{Clock};
    TFakeRuntime Runtime{Clock};
    TFakeRegistry Registry;
    TFakeDataProtection Protection{"tester"};
    TFakeSystem System{Clock};
    TMailerPlugins Plugins;
    std::string Version = "1.2.3";
    bool WithRuntime = true;
    std::unique_ptr<TMailerForm> Window;

    // Stores a start URL with a sealed login, as the options dialog would.
    // The password is made up at run time, so it is written nowhere.
    void StoreSettings(const std::string& url, const std::string& login = "jana.novakova",
                       const std::string& password = platform::NewGuidText()) {
        settings::TStartupSettings startup = settings::DefaultStartupSettings(Locales.Path());
        startup.Url = url;
        if (!login.empty() || !password.empty()) {
            settings::TLoginCredentials credentials(login, password);
            startup.ProtectedLogin = settings::ProtectLogin(Protection, url, credentials);
        }
        startup.Save(Registry, Locales.Path());
    }

    TMailerForm& Create() {
        TMailerFormOptions options;
        options.Platform.Toolkit = &Toolkit;
        options.Platform.Runtime = WithRuntime ? &Runtime : nullptr;
        options.Platform.Registry = &Registry;
        options.Platform.DataProtection = &Protection;
        options.Platform.System = &System;
        options.LocalesFolder = Locales.Path();
        options.InstalledVersion = Version;
        options.Plugins = Plugins;
        Window = std::make_unique<TMailerForm>(std::move(options));
        return *Window;
    }

    TFakeMainForm& Form() { return *Toolkit.Form(); }

    // The session component is created first, the main component second.
    TFakeComponent& SessionComponent() {
        EXPECT_EQ(Runtime.Components().size(), 2u);
        return *Runtime.Components().at(0);
    }
    TFakeComponent& MainComponent() {
        EXPECT_EQ(Runtime.Components().size(), 2u);
        return *Runtime.Components().at(1);
    }

    // The timer created `index`-th on the form (0 = first).
    TFakeTimer* TimerCreated(int index) {
        for (auto* timer : Form().Timers())
            if (timer->CreationIndex() == index) return timer;
        return nullptr;
    }

    // Runs both threads until neither has anything left: runtime tasks, then window messages.
    void Settle() {
        for (int round = 0; round < 100; ++round) {
            const int tasks = Runtime.RunPendingTasks();
            const int messages = Form().Closed() ? 0 : Form().DeliverPostedMessages();
            if (tasks == 0 && messages == 0) return;
        }
        FAIL() << "the window and the runtime keep posting to each other";
    }

    // Creates the window with stored settings and lets the main browser come up.
    std::shared_ptr<TFakeBrowser> StartWithMainBrowser() {
        StoreSettings(kStartUrl);
        Create();
        Settle();
        return MainComponent().OwnBrowser();
    }
};

}  // namespace lorivan::main::testing
