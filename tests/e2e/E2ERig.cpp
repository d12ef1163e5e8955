/*
 * Runs the client's main window inside a test against the substitute web mail, with real headless
 * Chromium but a fake toolkit and clock. The constructor starts the server and stores an account;
 * StartClient then builds runtime, toolkit and window, which Stop takes down while server and
 * stored data stay for a restart. The test thread plays the message loop by pumping, and browser
 * objects are reached through tasks on the runtime's UI thread. Page probes carry a number, and
 * their answers are collected while pumping.
 */
#include "tests/e2e/E2ERig.h"

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/ChromiumProfile.h"
#include "app/ProcessEntry.h"
#include "desktop/PreviewLinks.h"
#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/linux/LinuxPlatform.h"
#include "settings/Settings.h"

namespace lorivan::e2e {

using json = nlohmann::json;

// mkdtemp replaces the X's inside Root, so Root holds the real path from then on. The variables
// are set for the whole process: of two homes alive at once, the later one wins.
TTempHome::TTempHome() {
    Root = (std::filesystem::temp_directory_path() / "lorivan-e2e-XXXXXX").string();
    if (!::mkdtemp(Root.data())) throw std::runtime_error("no temporary folder");
    ::setenv("XDG_CONFIG_HOME", (Root + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (Root + "/data").c_str(), 1);
    ::setenv("LOCALAPPDATA", (Root + "/local").c_str(), 1);
    ::setenv("LORIVAN_KEYSTORE", "file", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Errors are ignored because a destructor must not throw.
TTempHome::~TTempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(Root, ignored);
}

namespace {
// Without the variable the result is empty, so tests that use the offline store need it set.
std::string BinDir() {
    const char* dir = std::getenv("LORIVAN_BIN_DIR");
    return dir ? dir : "";
}
}  // namespace

TClientRig::TClientRig(std::vector<std::string> serverArgs,
                       std::function<void(settings::TStartupSettings&)> adjust) {
    FServer = std::make_unique<webmail::test::TWebmailProcess>(std::move(serverArgs));
    FLinux = platform::linux_::MakeLinuxPlatform();
    auto& p = FLinux->Platform();

    // The account as the settings dialog stores it: local mail first, login sealed.
    settings::TStartupSettings stored;
    // Set before the login is sealed, because ProtectLogin takes the address too.
    stored.Url = FServer->Origin() + "/ps/";
    stored.StartupMode = settings::TMailerStartupMode::msOffline;
    stored.ProtectedLogin = settings::ProtectLogin(*p.DataProtection, stored.Url, {"demo", FServer->Password()});
    // Runs after the defaults and before Save, so a test can override any of them.
    if (adjust) adjust(stored);
    stored.Save(*p.Registry);
    StartClient();
}

// The server, the temporary home and the saved settings stay, so the new client starts from what
// the old one stored.
void TClientRig::Restart() {
    Stop();
    StartClient();
}

void TClientRig::StartClient() {
    auto& p = FLinux->Platform();
    platform::cdp::TCdpRuntimeOptions options;
    options.Headless = true;
    options.TrustedSpkiHash = FServer->Ready().at("spki");
    options.HostResolverRules =
        FServer->Ready().at("host_resolver_rules").get<std::string>() + ",MAP * ~NOTFOUND";
    options.LogFile = FHome.Root + "/chromium.log";
    // The wrapper receives FAnswers, from which Run takes the probes' replies; protocol calls go
    // past it through Inner().
    FRuntime = std::make_unique<TTapRuntime>(platform::cdp::CreateCdpRuntime(options), FAnswers);

    // The program's renderer hook; the probe takes the drag function's slot, which this
    // build leaves empty.
    app::TRendererInstallers installers;
    installers.InstallOfflineChannel = app::OfflineChannelInstaller(*p.Registry);
    installers.RegisterPreviewFunctions = desktop::RegisterPreviewFunctions;
    installers.RegisterDragFunction = [](platform::IRendererContext& context) { context.AddScript(ProbeScript()); };
    // Set before Start, so that the first page already carries the probe.
    FRuntime->SetRendererHook(app::MakeRendererHook(installers));
    platform::TRuntimeSettings runtimeSettings;
    runtimeSettings.CacheFolder = app::CacheFolderFor(p.System->LocalAppDataFolder());
    // As the program does: the profile never offers to keep the filled-in password.
    app::DisablePasswordSaving(runtimeSettings.CacheFolder);
    if (!FRuntime->Start(runtimeSettings)) throw std::runtime_error("Chromium did not start");

    FToolkit = std::make_unique<fakes::TFakeToolkit>(FClock);
    OpenWindow();
}

void TClientRig::OpenWindow() {
    main::TMailerFormOptions formOptions;
    formOptions.Platform = FLinux->Platform();
    formOptions.Platform.Toolkit = FToolkit.get();
    formOptions.Platform.Runtime = FRuntime.get();
    // The form owns the hub and FHub merely points to it, so FHub is cleared wherever the window
    // is destroyed. The platform is copied into the callback because formOptions is moved away
    // below.
    formOptions.Plugins.CreateOffline = [this, platform = formOptions.Platform](main::TMailerActionHandler action)
        -> std::unique_ptr<main::IMailerOffline> {
        auto hub = std::make_unique<app::TMailerOfflineHub>(platform, std::move(action), BinDir() + "/LorivanStore");
        FHub = hub.get();
        return hub;
    };
    FWindow = std::make_unique<main::TMailerForm>(std::move(formOptions));
}

TClientRig::~TClientRig() { Stop(); }

// Asks the form to close and pumps until it has, or until the time is up. The window is destroyed
// either way; the result tells whether it closed by itself. The runtime keeps running, so
// OpenWindow may follow.
bool TClientRig::CloseWindow(int ms) {
    if (!FWindow) return true;
    FToolkit->Form()->Close();
    const bool closed = PumpUntil([this] { return FToolkit->Form()->Closed(); }, ms);
    FWindow.reset();
    FHub = nullptr;
    return closed;
}

// The window goes first because it uses both the runtime and the toolkit. A second call finds null
// pointers and does nothing, which the destructor relies on after an explicit Stop.
void TClientRig::Stop() {
    FWindow.reset();
    FHub = nullptr;
    if (FRuntime) FRuntime->Shutdown();
    FRuntime.reset();
    FToolkit.reset();
}

// Each round delivers the posted messages, moves the fake clock by 25 ms and sleeps as long, so
// fake time roughly follows real time. Even 0 ms gives one round.
void TClientRig::Pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        FToolkit->Form()->DeliverPostedMessages();
        FClock.AdvanceBy(25);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < end);
}

// Checks before each 50 ms of pumping and once more at the end. With 0 ms it checks once and pumps
// nothing.
bool TClientRig::PumpUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        Pump(50);
    }
    return done();
}

namespace {
// Runs `work` on the runtime's UI thread and hands back its result.
template <typename Work>
auto OnUi(platform::IBrowserRuntime& runtime, Work work) {
    using R = decltype(work());
    // Shared, because the posted task may be copied and a promise cannot be. The caller blocks
    // without pumping, so the work must not wait for the form's messages, nor may this be called
    // from the UI thread.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    runtime.PostTask([promise, work] { promise->set_value(work()); });
    return future.get();
}
}  // namespace

// Gives an empty string while the online part, its browser or the main frame does not exist yet.
// The window itself must be open.
std::string TClientRig::MainUrl() {
    return OnUi(*FRuntime, [this] {
        auto* online = FWindow->Online();
        auto browser = online ? online->MainBrowser() : nullptr;
        auto frame = browser ? browser->MainFrame() : nullptr;
        return frame ? frame->Url() : std::string();
    });
}

bool TClientRig::ReloadMain() {
    // The old document is marked first: a reload is asynchronous, and until the new document
    // answers, a probe could still be heard (and answered with stale state) by the old one.
    MustRun("window.__e2eLeaving = true; return true;");
    OnUi(*FRuntime, [this] {
        auto* online = FWindow->Online();
        if (auto browser = online ? online->MainBrowser() : nullptr) browser->Reload();
        return 0;
    });
    // The mark is gone in the new document, so the probe's false means that the new one answered.
    // A probe lost between the documents times out after 5 s and is sent again, for up to 60 s in
    // all.
    return PumpUntil([&] {
        auto answer = Run("return window.__e2eLeaving === true;", 5000);
        return answer && answer->value("ok", false) && (*answer)["value"] == false;
    }, 60000);
}

// Returns nothing if there is no frame or no answer came in time. An answer that is not valid JSON
// comes back as a discarded value, without an exception.
std::optional<json> TClientRig::Run(const std::string& body, int ms) {
    const int id = ++FNextRun;
    // The body becomes an async function's body, so it needs its own return. The line break before
    // the closing brace keeps a trailing line comment in it from swallowing the brace. A page
    // without the probe ignores the call, and Run then times out.
    const std::string code = "if (window.__e2eRun) window.__e2eRun(" + std::to_string(id) + ", async () => {" +
                             body + "\n});";
    const bool sent = OnUi(*FRuntime, [this, code] {
        auto* online = FWindow->Online();
        auto browser = online ? online->MainBrowser() : nullptr;
        auto frame = browser ? browser->MainFrame() : nullptr;
        if (!frame) return false;
        frame->ExecuteJavaScript(code, "e2e://probe", 1);
        return true;
    });
    if (!sent) return std::nullopt;
    std::optional<std::string> text;
    // Taken by number, so a late answer to an earlier probe is not mistaken for this one.
    PumpUntil([&] { return (text = FAnswers.Take(id)).has_value(); }, ms);
    if (!text) return std::nullopt;
    return json::parse(*text, nullptr, false);
}

// For steps a test cannot go on without: a missing answer or a page error becomes an exception
// naming the script.
json TClientRig::MustRun(const std::string& body, int ms) {
    auto answer = Run(body, ms);
    if (!answer) throw std::runtime_error("no answer from the page for: " + body);
    if (!answer->value("ok", false))
        throw std::runtime_error("page error " + answer->value("error", std::string("?")) + " for: " + body);
    return (*answer)["value"];
}

json TClientRig::Maintenance(const std::string& command, int ms) {
    if (!FHub) throw std::runtime_error("no offline hub");
    auto reader = FHub->Hub().RequestMaintenance(command);
    std::string text;
    // An empty text means no reply yet. If none comes in time, parsing the empty text gives a
    // discarded value.
    PumpUntil([&] { return !(text = reader()).empty(); }, ms);
    return json::parse(text, nullptr, false);
}

// Sends real mouse input to the middle of the element, so whatever lies on top there receives it.
// A box at x 100 with width 40 is clicked at 120. Nothing is scrolled: the element must already be
// in view.
bool TClientRig::Click(const std::string& selector, int clicks) {
    auto rect = MustRun("const r = document.querySelector(" + json(selector).dump() +
                        ")?.getBoundingClientRect(); return r ? [r.x + r.width / 2, r.y + r.height / 2] : null;");
    if (!rect.is_array()) return false;
    const platform::BrowserId id = OnUi(*FRuntime, [this] {
        auto* online = FWindow->Online();
        auto browser = online ? online->MainBrowser() : nullptr;
        return browser ? browser->Identifier() : 0;
    });
    auto core = platform::cdp::CoreOf(FRuntime->Inner());
    std::string error;
    // The count rises with each pair, so two clicks send press 1, release 1, press 2, release 2,
    // which the page sees as a double click.
    for (int click = 1; click <= clicks; ++click)
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            core->CallOnBrowser(id, "Input.dispatchMouseEvent",
                                {{"type", type}, {"x", rect[0]}, {"y", rect[1]}, {"button", "left"}, {"clickCount", click}},
                                &error);
            if (!error.empty()) return false;
        }
    return true;
}

platform::BrowserId TClientRig::MainBrowserId() {
    return OnUi(*FRuntime, [this] {
        auto* online = FWindow->Online();
        auto browser = online ? online->MainBrowser() : nullptr;
        return browser ? browser->Identifier() : 0;
    });
}

// The text goes to the element that has the focus, without key events, so a field must be focused
// first.
bool TClientRig::Type(const std::string& text) {
    auto core = platform::cdp::CoreOf(FRuntime->Inner());
    std::string error;
    core->CallOnBrowser(MainBrowserId(), "Input.insertText", {{"text", text}}, &error);
    return error.empty();
}

bool TClientRig::SetFiles(const std::string& selector, const std::vector<std::string>& paths) {
    auto core = platform::cdp::CoreOf(FRuntime->Inner());
    const platform::BrowserId id = MainBrowserId();
    std::string error;
    // Asked for without returnByValue, so the reply carries a handle to the element. No match
    // gives null, which has no handle, and the method returns false.
    json found = core->CallOnBrowser(id, "Runtime.evaluate", {{"expression", "document.querySelector(" + json(selector).dump() + ")"}}, &error);
    const std::string objectId = error.empty() && found.contains("result") ? found["result"].value("objectId", "") : "";
    if (objectId.empty()) return false;
    core->CallOnBrowser(id, "DOM.setFileInputFiles", {{"files", paths}, {"objectId", objectId}}, &error);
    return error.empty();
}

// Evaluates directly in the given browser, without the probe and without pumping. A protocol error
// or a result without a value gives JSON null.
json TClientRig::EvalIn(platform::BrowserId browser, const std::string& expression) {
    auto core = platform::cdp::CoreOf(FRuntime->Inner());
    std::string error;
    json reply = core->CallOnBrowser(browser, "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, &error);
    if (!error.empty() || !reply.contains("result")) return json();
    return reply["result"].value("value", json());
}

int TClientRig::LocalDetails() {
    return OnUi(*FRuntime, [this] { return FWindow->Online() ? FWindow->Online()->LocalDetails() : 0; });
}

// Collected in one task on the UI thread. An id whose document is not found is skipped.
std::vector<platform::BrowserId> TClientRig::DetailBrowsers() {
    return OnUi(*FRuntime, [this] {
        std::vector<platform::BrowserId> ids;
        auto* online = FWindow->Online();
        if (!online) return ids;
        for (platform::BrowserId id : online->DocumentIds())
            if (auto* document = online->Document(id); document && document->IsDetail()) ids.push_back(id);
        return ids;
    });
}

}  // namespace lorivan::e2e
