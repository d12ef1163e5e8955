// The whole main window in real headless Chromium: TMailerForm with the Linux settings
// store, the real runtime and the substitute web mail server opens the web mail logged in.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "desktop/PreviewLinks.h"
#include "main/MailerForm.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/linux/LinuxPlatform.h"
#include "settings/Settings.h"
#include "tests/fakes/FakeToolkit.h"
#include "tests/webmail/WebmailProcess.h"

namespace lorivan::session::test {
namespace {

// Stores a start address and a protected login in a temporary settings store, opens the main
// window over a headless Chromium, and waits until the mailbox page is ready. The browser, the
// settings store and the web mail server process are real, while the toolkit and the window's
// clock are fakes that the test must drive by hand. The environment variables are set before the
// platform is made, so that its files land in the temporary folder. At the end the window goes
// before the runtime, and the files left behind are searched for the password.
TEST(MailerFormChromium, OpensTheWebMailLoggedInFromTheStoredSettings) {
    std::string temp = (std::filesystem::temp_directory_path() / "lorivan-session-window-XXXXXX").string();
    ASSERT_NE(::mkdtemp(temp.data()), nullptr);
    ::setenv("XDG_CONFIG_HOME", (temp + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (temp + "/data").c_str(), 1);
    ::setenv("LOCALAPPDATA", (temp + "/local").c_str(), 1);
    ::setenv("LORIVAN_KEYSTORE", "file", 1);

    webmail::test::TWebmailProcess server;
    const std::string serverState = server.StateDir();
    auto linux = platform::linux_::MakeLinuxPlatform();
    auto& p = linux->Platform();
    settings::TStartupSettings stored;
    stored.Url = server.Origin() + "/ps/";
    // The login is protected together with the address it belongs to, so the address has to be set
    // first.
    stored.ProtectedLogin = settings::ProtectLogin(*p.DataProtection, stored.Url, {"demo", server.Password()});
    stored.Save(*p.Registry);

    platform::cdp::TCdpRuntimeOptions options;
    options.Headless = true;
    options.TrustedSpkiHash = server.Ready().at("spki");
    // The added rule makes other host names fail to resolve, so the browser cannot wander off to
    // the network. It stands last so that the server's own mappings match first.
    options.HostResolverRules = server.Ready().at("host_resolver_rules").get<std::string>() + ",MAP * ~NOTFOUND";
    options.LogFile = temp + "/chromium.log";
    auto runtime = platform::cdp::CreateCdpRuntime(options);
    runtime->SetRendererHook([](platform::IRendererContext& context) { desktop::RegisterPreviewFunctions(context); });
    platform::TRuntimeSettings runtimeSettings;
    runtimeSettings.CacheFolder = temp + "/local/LorivanCEF/Chromium";
    ASSERT_TRUE(runtime->Start(runtimeSettings));

    fakes::TVirtualClock clock;
    fakes::TFakeToolkit toolkit{clock};
    main::TMailerFormOptions formOptions;
    // The copy keeps the Linux services, and the next two lines swap in the fake toolkit and the
    // runtime started above.
    formOptions.Platform = p;
    formOptions.Platform.Toolkit = &toolkit;
    formOptions.Platform.Runtime = runtime.get();
    auto window = std::make_unique<main::TMailerForm>(std::move(formOptions));

    // Runs the work as a task of the runtime and blocks until its result is there. That wait is
    // why the work can be captured by reference; the promise is shared because the task may still
    // be using it when the caller wakes up.
    auto onUi = [&](auto work) {
        using R = decltype(work());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        runtime->PostTask([promise, &work] { promise->set_value(work()); });
        return future.get();
    };
    const std::string mailbox = server.Origin() + "/ps/plugin-email-klient-schranka.php";
    bool shown = false;
    // The limit is in real time because Chromium loads in real time; the virtual clock moves just
    // 40 ms a round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        toolkit.Form()->DeliverPostedMessages();
        clock.AdvanceBy(40);  // the creation retry timer
        // The browser, its frame and the document appear one after another, so each may still be
        // null in early rounds. The address alone is not enough: the page must also have been
        // marked ready.
        shown = onUi([&] {
            auto* online = window->Online();
            auto browser = online ? online->MainBrowser() : nullptr;
            auto frame = browser ? browser->MainFrame() : nullptr;
            auto* document = online ? online->Document(online->MainId()) : nullptr;
            return frame && frame->Url() == mailbox && document && document->MailboxReady;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(shown);
    // The title may arrive after the page is ready, so it gets up to 20 rounds of 50 ms, about one
    // second.
    for (int i = 0; i < 20 && window->Form().Caption() == "Lorivan CEF"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        toolkit.Form()->DeliverPostedMessages();
    }
    EXPECT_EQ(window->Form().Caption(), "Lorivan CEF \u2013 Pošta \u2013 schránka");
    EXPECT_FALSE(window->Form().StatusVisible());
    // Exactly one session: the window logged in, and did so once.
    EXPECT_EQ(server.Control("GET", "/state")["sessions"], 1);

    // The window holds a bare pointer to the runtime, so it has to be destroyed first. The
    // shutdown also comes before the search below, so that the browser is no longer writing its
    // profile and log.
    window.reset();
    runtime->Shutdown();
    runtime.reset();
    // Nothing written for this test holds the password.
    for (const std::string& root : {temp, serverState}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            EXPECT_EQ(bytes.str().find(server.Password()), std::string::npos) << entry.path();
        }
    }
    std::filesystem::remove_all(temp);
}

}  // namespace
}  // namespace lorivan::session::test
