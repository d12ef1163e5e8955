// End to end with real Chromium, the real store process and two substitute web mail servers:
// a client started with no settings opens the options dialog by itself; filled in through its
// own controls and saved, it logs in and reaches the mailbox. The options and diagnostics
// dialogs on Qt (offscreen) then run against the real store's maintenance replies, with a
// screenshot of every page. Finally the URL changes to the second server, and the local mail
// page of the new origin gets its channel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "app/ChromiumProfile.h"
#include "app/OfflineWiring.h"
#include "app/ProcessEntry.h"
#include "desktop/PreviewLinks.h"
#include "dialogs/DiagnosticsForm.h"
#include "dialogs/OptionsForm.h"
#include "main/MailerForm.h"
#include "main/SystemCommands.h"
#include "offline/PageRules.h"
#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/qt/QtDialogs.h"
#include "tests/e2e/E2ERig.h"
#include "tests/e2e/TapRuntime.h"
#include "tests/fakes/FakeDialogs.h"
#include "tests/fakes/FakeToolkit.h"
#include "tests/webmail/WebmailProcess.h"

namespace lorivan::e2e {
namespace {

using json = nlohmann::json;
using fakes::TFakeDialog;
using Clock = std::chrono::steady_clock;

std::string BinDir() {
    const char* dir = std::getenv("LORIVAN_BIN_DIR");
    return dir ? dir : "";
}

std::string ScreenshotFolder() {
    // A program directory /b/bin gives /b/bin/../test-screenshots/dialogs, that is
    // /b/test-screenshots/dialogs, beside the binaries.
    const std::string folder = BinDir() + "/../test-screenshots/dialogs";
    std::filesystem::create_directories(folder);
    return folder;
}

// The client as the program builds it, with nothing stored, the fake window toolkit and the
// fake dialogs, against two servers whose certificates Chromium trusts.
class TFirstStartRig {
public:
    // Builds the parts in the order they need each other: platform, Chromium runtime, fake
    // toolkit, and last the mailer window that works on all three. The second server gets a host
    // name of its own, so that the two have different origins.
    TFirstStartRig()
        : FFirst({"--messages", "24"}), FSecond({"--messages", "6", "--host", "posta2.lorivan.test"}) {
        FLinux = platform::linux_::MakeLinuxPlatform();
        auto& p = FLinux->Platform();
        platform::cdp::TCdpRuntimeOptions options;
        options.Headless = true;
        options.TrustedSpkiHash = FFirst.Ready().at("spki").get<std::string>() + "," +
                                  FSecond.Ready().at("spki").get<std::string>();
        // The rules of both servers come first, because Chromium applies the first rule that
        // matches; the closing wildcard then makes all other host names fail to resolve, so the
        // pages cannot reach the real network.
        options.HostResolverRules = FFirst.Ready().at("host_resolver_rules").get<std::string>() + "," +
                                    FSecond.Ready().at("host_resolver_rules").get<std::string>() + ",MAP * ~NOTFOUND";
        options.LogFile = FHome.Root + "/chromium.log";
        // The tap wraps the real runtime and puts what the probe script reports into FAnswers;
        // Eval goes past it through Inner().
        FRuntime = std::make_unique<TTapRuntime>(platform::cdp::CreateCdpRuntime(options), FAnswers);
        app::TRendererInstallers installers;
        installers.InstallOfflineChannel = app::OfflineChannelInstaller(*p.Registry);
        installers.RegisterPreviewFunctions = desktop::RegisterPreviewFunctions;
        // The slot for the drag function is used here to put the probe script into the renderer
        // contexts instead.
        installers.RegisterDragFunction = [](platform::IRendererContext& context) { context.AddScript(ProbeScript()); };
        FRuntime->SetRendererHook(app::MakeRendererHook(installers));
        platform::TRuntimeSettings settings;
        settings.CacheFolder = app::CacheFolderFor(p.System->LocalAppDataFolder());
        // Done before Start, which takes the same cache folder into use.
        app::DisablePasswordSaving(settings.CacheFolder);
        if (!FRuntime->Start(settings)) throw std::runtime_error("Chromium did not start");

        FToolkit = std::make_unique<fakes::TFakeToolkit>(FClock);
        main::TMailerFormOptions form;
        form.Platform = p;
        form.Platform.Toolkit = FToolkit.get();
        form.Platform.Runtime = FRuntime.get();
        // The closure takes its own copy of the platform, because `form` is moved away below.
        // Toolkit and Runtime must therefore be set before this line, or the hub would get a
        // platform without them.
        form.Plugins.CreateOffline = [this, platform = form.Platform](main::TMailerActionHandler action)
            -> std::unique_ptr<main::IMailerOffline> {
            auto hub = std::make_unique<app::TMailerOfflineHub>(platform, std::move(action), BinDir() + "/LorivanStore");
            // Ownership goes to the caller with the return; the rig keeps a plain pointer so that
            // tests can reach the hub.
            FHub = hub.get();
            return hub;
        };
        FWindow = std::make_unique<main::TMailerForm>(std::move(form));
        // The window must exist before its form is given the dialogs. No message is delivered
        // until the first Pump, so a test still has time to set its modal handler before the
        // options dialog opens.
        FToolkit->Form()->SetDialogs(&FDialogs);
    }
    // The window uses the runtime and the toolkit through plain pointers, so it goes first, while
    // both still exist; then Chromium is shut down.
    ~TFirstStartRig() {
        FWindow.reset();
        if (FRuntime) FRuntime->Shutdown();
    }

    // Two clocks advance together: each turn moves the virtual clock by 25 ms and sleeps for 25
    // real ms, so the form's timers keep roughly in step with Chromium and the store process. At
    // least one turn runs, even for 0 ms.
    void Pump(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        do {
            FToolkit->Form()->DeliverPostedMessages();
            FClock.AdvanceBy(25);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        } while (Clock::now() < end);
    }
    bool PumpUntil(const std::function<bool()>& done, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (done()) return true;
            Pump(50);
        }
        // One more look after the deadline, so that a condition met during the last pump still
        // counts.
        return done();
    }
    // Posts `work` to the runtime and blocks until its result is there. The promise is shared
    // because the posted closure must be copyable. `work` has to return a value, and this must not
    // be called from a task of the runtime itself, which would then wait for its own successor.
    template <typename Work>
    auto OnUi(Work work) {
        using R = decltype(work());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        FRuntime->PostTask([promise, work] { promise->set_value(work()); });
        return future.get();
    }
    // Window, browser and frame come into being one after another during the start, so each may
    // still be null; the URL is then empty, and callers that poll it simply try again.
    std::string MainUrl() {
        return OnUi([this] {
            auto* online = FWindow->Online();
            auto browser = online ? online->MainBrowser() : nullptr;
            auto frame = browser ? browser->MainFrame() : nullptr;
            return frame ? frame->Url() : std::string();
        });
    }
    // Evaluates `expression` in the main browser's page; null when it cannot.
    json Eval(const std::string& expression) {
        // Just the id is fetched in a UI task. The call to the page is made from the test's
        // thread, so waiting for a promise there does not hold that task up.
        const platform::BrowserId id = OnUi([this] {
            auto* online = FWindow->Online();
            auto browser = online ? online->MainBrowser() : nullptr;
            return browser ? browser->Identifier() : 0;
        });
        if (id == 0) return json();
        std::string error;
        json reply = platform::cdp::CoreOf(FRuntime->Inner())
                         ->CallOnBrowser(id, "Runtime.evaluate",
                                         {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                                         &error);
        if (!error.empty() || !reply.contains("result")) return json();
        // An expression that yields undefined has no `value` in the reply and comes back as null,
        // like a failed call.
        return reply["result"].value("value", json());
    }

    webmail::test::TWebmailProcess& First() { return FFirst; }
    webmail::test::TWebmailProcess& Second() { return FSecond; }
    fakes::TFakeDialogHost& Dialogs() { return FDialogs; }
    fakes::TFakeMainForm& Form() { return *FToolkit->Form(); }
    main::TMailerForm& Window() { return *FWindow; }
    app::TMailerOfflineHub& Hub() { return *FHub; }
    platform::TPlatform& Platform() { return FLinux->Platform(); }

private:
    // Declared first, so it exists before the servers and the platform and is destroyed after
    // them; Chromium's log lies in it.
    TTempHome FHome;
    webmail::test::TWebmailProcess FFirst, FSecond;
    std::unique_ptr<platform::linux_::TLinuxPlatform> FLinux;
    TProbeAnswers FAnswers;
    std::unique_ptr<TTapRuntime> FRuntime;
    fakes::TVirtualClock FClock;
    // Takes FClock by reference, so the clock has to stay declared above it.
    fakes::TFakeDialogHost FDialogs{FClock};
    std::unique_ptr<fakes::TFakeToolkit> FToolkit;
    // Not owned: the hub belongs to the offline part handed to the window. It is null until the
    // window has called CreateOffline and dangles once FWindow is gone, so Hub() may be used only
    // in between.
    app::TMailerOfflineHub* FHub = nullptr;
    std::unique_ptr<main::TMailerForm> FWindow;
};

// Fills the general page and saves, as the user does.
void FillAndSave(TFakeDialog& dialog, const std::string& url, const std::string& password) {
    dialog.Control("UrlEdit").SetText(url);
    dialog.Control("LoginEdit").SetText("demo");
    dialog.Control("PasswordEdit").SetText(password);
    EXPECT_TRUE(dialog.Control("SaveAndLoginButton").Click());
    EXPECT_FALSE(dialog.Open()) << "the save was refused";
}

// ---- The Qt dialogs against the real store ----------------------------------------------

// Lets Qt and the store work until `done` holds or `ms` pass.
bool QtUntil(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (done()) return true;
        // Handles pending events for at most 20 ms; the short sleep after it leaves the store
        // process time to answer without a busy loop.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

void Shoot(platform::IDialogWindow& window, const std::string& name) {
    QWidget* widget = platform::qt::DialogWidget(window);
    ASSERT_NE(widget, nullptr);
    // Pending layout and paint events are handled first, so the picture shows the state the caller
    // has just set.
    QApplication::processEvents();
    const std::string path = ScreenshotFolder() + "/" + name + ".png";
    EXPECT_TRUE(widget->grab().save(QString::fromStdString(path))) << path;
}

// Runs `steps` while `window` is shown modally; the dialog is closed afterwards in any case.
void WhileShown(platform::IDialogWindow& window, const std::function<void()>& steps,
                const std::function<platform::TModalResult()>& show) {
    // `show` blocks in the dialog's own event loop. The zero timer is armed before it and fires
    // from inside that loop, so the steps run while the dialog is really modal. Capturing by
    // reference works because `show` returns only after this closure has closed the dialog.
    QTimer::singleShot(0, [&] {
        steps();
        // An ASSERT that fails in the steps leaves just their lambda, so this line is still
        // reached; otherwise the dialog would stay open and `show` would not return.
        if (auto* dialog = qobject_cast<QDialog*>(platform::qt::DialogWidget(window))) dialog->done(QDialog::Rejected);
    });
    show();
}

// Finds the real button by its object name, so that a click takes the same signal path as the
// user's. The name must exist, since callers use the result unchecked; click() on a disabled
// button does nothing.
QPushButton* Button(platform::IDialogWindow& window, const char* name) {
    return platform::qt::DialogWidget(window)->findChild<QPushButton*>(name);
}

// Shows both dialogs on real Qt widgets while their maintenance requests go to the store of the
// rig's running client. The rig is not pumped meanwhile; QtUntil drives the waiting. The overview
// and check come before the move, and the removal comes last, because it deletes the data the
// other steps look at.
void RunQtDialogs(TFirstStartRig& rig) {
    // QApplication keeps references to argc and argv, so both are declared before it and outlive
    // it.
    int argc = 1;
    char name[] = "e2e_settings_dialogs_test";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    auto title = std::make_shared<const std::string>("Lorivan CEF");
    platform::qt::TQtDialogHost host(nullptr, title);
    auto& hub = rig.Hub();
    const offline::TRequestMaintenance maintenance = [&hub](const std::string& command) {
        return hub.RequestMaintenance(command);
    };

    dialogs::TOptionsEnvironment environment;
    dialogs::TMailerOptionsForm options(host, environment);
    options.Control("UrlEdit").SetText(rig.Window().Startup().Url);
    options.Control("LoginEdit").SetText("demo");
    options.Control("PasswordLabel").SetText(dialogs::kKeepPasswordLabel);
    options.Control("ShellLabel").SetText(hub.Hub().ShellInfo(0));
    options.SelectChromiumLocale(rig.Window().Startup().ChromiumLocale);
    options.SetupStorage(hub.DataFolder(), maintenance, hub.DefaultDataFolder());
    // Two levels above the default folder, so the target lies outside it: /a/b/c gives /a/jinde.
    const std::string moveTarget = (std::filesystem::path(hub.DefaultDataFolder()).parent_path().parent_path() / "jinde").string();
    std::filesystem::create_directories(moveTarget);
    const auto status = [&] { return options.Control("StorageStatus").Text(); };
    const auto idle = [&] { return !options.ReplyPending(); };

    // The diagnostics with each of their tabs, then a re-queue.
    dialogs::TSyncDiagnosticsForm diagnostics(host);
    int resumes = 0;
    WhileShown(diagnostics.Window(), [&] {
        diagnostics.Connect(maintenance, [&] { ++resumes; });
        // Connect sends the first request by itself, so the reply is awaited before the controls
        // are read.
        ASSERT_TRUE(QtUntil([&] { return !diagnostics.Requesting(); }, 60000));
        const std::string shown = diagnostics.Control("Status").Text();
        EXPECT_FALSE(shown.empty());
        EXPECT_NE(diagnostics.Control("Summary").Text().find("Položky ke stažení  "), std::string::npos) << shown;
        EXPECT_TRUE(diagnostics.Control("ExportButton").Enabled());
        EXPECT_GE(diagnostics.Control("Rate").RowCount(), 1);
        EXPECT_EQ(diagnostics.Control("Rate").Row(0)[0], "Celkem");
        auto* pages = platform::qt::DialogWidget(diagnostics.Window())->findChild<QTabWidget*>("Pages");
        ASSERT_NE(pages, nullptr);
        // File name parts in the order of the tabs; index i must belong to tab i.
        const char* tabs[] = {"reasons", "events", "traffic", "requests", "prior"};
        for (int i = 0; i < 5; ++i) {
            // A tab widget shows just its current page, so each one is selected before the picture
            // is taken.
            pages->setCurrentIndex(i);
            Shoot(diagnostics.Window(), std::string("diagnostics-") + tabs[i]);
        }
        pages->setCurrentIndex(0);
        // What the store holds after the first sync decides whether there is something to retry,
        // so both ways are accepted. Only the retry has to call the resume callback, and exactly
        // once.
        if (diagnostics.Control("RetryButton").Enabled()) {
            Button(diagnostics.Window(), "RetryButton")->click();
            // Read straight after the click, before events are handled again: the dialog has to
            // lock itself at once, not when the reply arrives.
            EXPECT_FALSE(diagnostics.Control("CloseButton").Enabled());
            ASSERT_TRUE(QtUntil([&] { return !diagnostics.Requesting(); }, 60000));
            EXPECT_EQ(resumes, 1);
        } else {
            Button(diagnostics.Window(), "RefreshButton")->click();
            ASSERT_TRUE(QtUntil([&] { return !diagnostics.Requesting(); }, 60000));
        }
        EXPECT_TRUE(diagnostics.Control("CloseButton").Enabled());
        Shoot(diagnostics.Window(), "diagnostics-after-refresh");
        std::cout << "[ store ] diagnostics: " << diagnostics.Control("Summary").Text() << " / "
                  << diagnostics.Control("Status").Text() << "\n";
    }, [&] { return diagnostics.ShowModal(); });

    WhileShown(options.Window(), [&] {
        Shoot(options.Window(), "options-general");
        auto* pages = platform::qt::DialogWidget(options.Window())->findChild<QTabWidget*>("Pages");
        ASSERT_NE(pages, nullptr);
        // Selecting the storage page is what asks for the overview; no button is pressed, and INFO
        // must already be the current command on the next line.
        pages->setCurrentIndex(dialogs::kStoragePage);
        EXPECT_EQ(options.Command(), "INFO");
        ASSERT_TRUE(QtUntil(idle, 60000));
        EXPECT_EQ(status(), "Každá schránka má vlastní databázi. Volné místo uvnitř využije nová pošta. "
                            "Optimalizací ho můžete vrátit systému. Sloupec Čekající uvádí počet nevyřízených změn.");
        EXPECT_GE(options.Control("StorageList").RowCount(), 2);
        // rfind with position 0 looks at the very start alone, so a result of 0 means "begins
        // with"; the sizes that follow may differ from run to run.
        EXPECT_EQ(options.Control("TotalLabel").Text().rfind("Schránky: ", 0), 0u);
        EXPECT_EQ(options.Control("StoragePath").Text(), "Výchozí složka Lorivanu");
        Shoot(options.Window(), "options-storage-overview");

        Button(options.Window(), "CheckButton")->click();
        // The progress text is set within the click. After the wait below, the reply's text has
        // replaced it.
        EXPECT_EQ(status(), "Kontroluji integritu všech databází…");
        ASSERT_TRUE(QtUntil(idle, 60000));
        EXPECT_EQ(status(), "Kontrola dokončena. Všechny databáze jsou v pořádku.") << status();
        Shoot(options.Window(), "options-storage-check");

        if (options.Control("OptimizeButton").Enabled()) {
            Button(options.Window(), "OptimizeButton")->click();
            ASSERT_TRUE(QtUntil(idle, 120000));
            // Only the beginning is compared, since the rest of the text can vary with the result.
            EXPECT_EQ(status().rfind("Optimalizace i kontrola proběhly v pořádku.", 0), 0u) << status();
        }

        // A move to another folder, then the overview that reports it.
        options.MoveStorage(moveTarget);
        EXPECT_TRUE(options.Control("MoveProgress").Visible());
        EXPECT_FALSE(options.Window().Find("CancelButton")->Enabled());
        Shoot(options.Window(), "options-storage-moving");
        // Being idle is not enough: when the move is answered, the form asks for the overview
        // again. Waiting for INFO as well makes sure the status read next comes after both
        // replies.
        ASSERT_TRUE(QtUntil([&] { return idle() && options.Command() == "INFO"; }, 120000));
        const std::string moved = status();
        // The client is still live and may be syncing, so a refusal because the data is in use is
        // as valid as a finished move, with or without leftovers in the old folder.
        EXPECT_TRUE(moved == "Lorivan používá novou datovou složku. Přesun a kontrola proběhly v pořádku." ||
                    moved == "Nová složka je aktivní. Některé původní soubory se nepodařilo odstranit." ||
                    moved == "Probíhá synchronizace nebo se data používají. Počkejte na dokončení a zkuste akci znovu.")
            << moved;
        // After a refusal the data folder has not changed, so the new paths are checked only when
        // the move went through.
        if (moved.rfind("Probíhá", 0) != 0) {
            EXPECT_EQ(options.DataFolder().rfind(moveTarget + "/Lorivan-", 0), 0u) << options.DataFolder();
            // The parent folder, shortened in the middle to the field's width.
            const std::string path = options.Control("StoragePath").Text();
            // A short path appears whole; a long one has an ellipsis in the middle but must keep
            // its end, /jinde. The hint below still carries the full data folder.
            EXPECT_TRUE(path == moveTarget || (path.find("…") != std::string::npos && path.ends_with("/jinde"))) << path;
            EXPECT_EQ(options.Control("StoragePath").Hint(), options.DataFolder());
        }
        Shoot(options.Window(), "options-storage-moved");

        // Removal asks first (answered Yes here) and then deletes the local copy.
        QTimer::singleShot(200, [] {
            // Armed before the click on RemoveButton, because that click blocks in the question's
            // own event loop and nothing after it would run. The button is chosen by its role, so
            // the answer does not depend on the label's language.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            for (QAbstractButton* button : box->buttons())
                if (box->buttonRole(button) == QMessageBox::YesRole) button->click();
        });
        Button(options.Window(), "RemoveButton")->click();
        EXPECT_EQ(options.Command(), "REMOVE");
        ASSERT_TRUE(QtUntil(idle, 60000));
        // As with the move, the store may refuse while a sync is using the data.
        EXPECT_TRUE(status() == "Místní kopie byla odstraněna. Pošta na serveru zůstala zachována." ||
                    status() == "Probíhá synchronizace nebo se data používají. Počkejte na dokončení a zkuste akci znovu.")
            << status();
        Shoot(options.Window(), "options-storage-removed");
    }, [&] { return options.ShowModal(); });
}

// The stages share one client and build on each other: the first login fills the store that the Qt
// dialogs work on, and the stored settings are what the second dialog must show before the URL
// changes.
TEST(SettingsDialogs, AFirstStartIsSetUpThroughTheOptionsDialogAndANewUrlGivesItsLocalPageTheChannel) {
    TFirstStartRig rig;
    const std::string first = rig.First().Origin();
    const std::string second = rig.Second().Origin();
    // With equal origins the later waits for the second server would already hold on the first
    // one's pages and prove nothing.
    ASSERT_NE(first, second);

    // No settings: the dialog opens by itself with empty fields, and is filled and saved.
    bool asked = false;
    // The handler runs inside the pumping below and plays the user; it must be in place before the
    // first pump opens the dialog.
    rig.Dialogs().SetModalHandler([&](TFakeDialog& dialog) {
        asked = true;
        EXPECT_EQ(dialog.Control("UrlEdit").Text(), "");
        EXPECT_EQ(dialog.Control("PasswordLabel").Text(), "Heslo");
        EXPECT_EQ(dialog.Control("StoragePath").Text(), "Nejprve uložte přihlášení");
        // The spaces around the URL are deliberate: " X/ps/ " typed here has to be stored as
        // "X/ps/", which is checked after the save.
        FillAndSave(dialog, " " + first + "/ps/ ", rig.First().Password());
    });
    ASSERT_TRUE(rig.PumpUntil([&] { return asked; }, 10000));
    EXPECT_TRUE(rig.Dialogs().MessageBoxes().empty());
    EXPECT_EQ(rig.Window().Startup().Url, first + "/ps/");

    // Logged in: the mailbox page of the first server, whose engine filled the local copy.
    const auto mailbox = [&] {
        // The bar can still be missing while the client starts, hence the null check. A short time
        // on it, together with the web page and an available store, is taken as the sign that a
        // sync has run.
        auto* bar = rig.Form().SyncBar();
        return offline::OfflinePageKind(first, rig.MainUrl()) == offline::kKindWeb && rig.Hub().Available() && bar &&
               !bar->View().ShortTime.empty();
    };
    ASSERT_TRUE(rig.PumpUntil(mailbox, 180000)) << rig.MainUrl();
    EXPECT_EQ(rig.Eval("typeof window.VantorelleLorivanOffline"), "object");

    RunQtDialogs(rig);

    // The URL changes to the second server: saved through the dialog again, with its password.
    rig.Dialogs().SetModalHandler([&](TFakeDialog& dialog) {
        EXPECT_EQ(dialog.Control("UrlEdit").Text(), first + "/ps/");
        EXPECT_EQ(dialog.Control("LoginEdit").Text(), "demo");
        // The stored password is not put into the field, though address and login are.
        EXPECT_EQ(dialog.Control("PasswordEdit").Text(), "");
        FillAndSave(dialog, second + "/ps/", rig.Second().Password());
    });
    ASSERT_TRUE(rig.Form().SyncBar()->ChooseCommand(main::kCommandSettings));
    EXPECT_TRUE(rig.PumpUntil([&] { return rig.Window().Startup().Url == second + "/ps/"; }, 10000));
    // Repeats the check above so that a failure prints both addresses instead of just "false".
    EXPECT_EQ(rig.Window().Startup().Url, second + "/ps/");
    ASSERT_TRUE(rig.PumpUntil([&] { return offline::OfflinePageKind(second, rig.MainUrl()) == offline::kKindWeb; },
                              120000))
        << rig.MainUrl();

    // The local mail page of the new origin binds the channel and reaches the store.
    ASSERT_TRUE(rig.Form().SyncBar()->ChooseCommand(main::kCommandLocal));
    const std::string local = second + "/ps/posta-offline/index.html";
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == local; }, 60000)) << rig.MainUrl();
    EXPECT_EQ(rig.Eval("typeof window.VantorelleLorivanOffline"), "object");
    json state;
    ASSERT_TRUE(rig.PumpUntil([&] {
        // Both outcomes of the promise become plain objects, so a rejection arrives as ok false
        // with its text. While the page has no such object yet, the optional chaining gives
        // undefined, Eval returns null and the polling goes on.
        state = rig.Eval("window.Vantorelle?.offline?.getState?.().then(s => ({ok: true, s}), e => ({ok: false, e: String(e)}))");
        return state.is_object() && state.value("ok", false);
    }, 60000)) << state.dump();
}

}  // namespace
}  // namespace lorivan::e2e
