// The drag-out's download on the real path: the coordinator with real headless Chromium,
// logged in to the substitute web mail, downloading through the message page's own fetch
// into a private folder. Only the desktop's side is simulated (the button, the file drag).
// Good attachments arrive with the server's bytes; every bad answer (cut short, longer
// than said, not an attachment, redirected, missing), a server stalling past the limit and
// a page navigating away leave nothing in the folder, and the page hears "error" where it
// still exists; a stalled or abandoned download is cancelled at the server.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/AttachmentDrag.h"
#include "desktop/DragRules.h"
#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/System.h"
#include "tests/webmail/WebmailProcess.h"

namespace lorivan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::BrowserPtr;
using platform::FramePtr;

// Follows the one browser, and tells the coordinator when its page begins to leave, as
// the main window does.
class TClient final : public platform::IBrowserClient {
public:
    // Empty until OpenMessagePage makes the coordinator, so the first navigations pass without
    // telling anyone. FLock does not cover it.
    std::function<void(platform::BrowserId)> Leaving;
    void OnAfterCreated(const BrowserPtr& browser) override {
        std::lock_guard lock(FLock);
        FBrowser = browser;
    }
    // Only the main frame counts: a frame inside the page may navigate while the page and its drag
    // stay. The false result lets the navigation go on.
    bool OnBeforeBrowse(const BrowserPtr& browser, const FramePtr& frame, const platform::TBrowseRequest&) override {
        if (frame && frame->IsMain() && Leaving) Leaving(browser->Identifier());
        return false;
    }
    // Counts finished main-frame loads. OpenMessagePage compares the count with one taken before
    // its LoadUrl to tell the new page from the old.
    void OnLoadEnd(const BrowserPtr&, const FramePtr& frame, int) override {
        if (!frame || !frame->IsMain()) return;
        std::lock_guard lock(FLock);
        ++FLoads;
    }
    BrowserPtr Browser() {
        std::lock_guard lock(FLock);
        return FBrowser;
    }
    int Loads() {
        std::lock_guard lock(FLock);
        return FLoads;
    }

private:
    // Guards FBrowser and FLoads, which the browser's callbacks write while the test thread polls
    // them.
    std::mutex FLock;
    BrowserPtr FBrowser;
    int FLoads = 0;
};

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The bound is not strict: a condition that itself waits for the
// browser can run past it.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A file that cannot be opened reads as an empty string. It cannot pass for the attachment,
// because SetUp insists that Expected is not empty.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shared by the whole suite, because a server and a Chromium are slow to start. Each test makes
// its own component, browser and coordinator on top of it.
struct TWorld {
    fs::path Temp;
    std::unique_ptr<webmail::test::TWebmailProcess> Server;
    std::unique_ptr<platform::IBrowserRuntime> Runtime;
};
TWorld* World = nullptr;

class DragDownload : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        World = new TWorld;
        // The process id keeps parallel runs apart; a folder left by an earlier process with the
        // same id is removed first.
        World->Temp = fs::temp_directory_path() / ("lorivan-drag-download-" + std::to_string(::getpid()));
        fs::remove_all(World->Temp);
        // The folders and the variables pointing to them come before the server and the runtime,
        // so whatever those read from the environment lies inside the temporary folder.
        for (const char* folder : {"config", "data", "local", "drag"}) fs::create_directories(World->Temp / folder);
        ::setenv("XDG_CONFIG_HOME", (World->Temp / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (World->Temp / "data").c_str(), 1);
        ::setenv("LOCALAPPDATA", (World->Temp / "local").c_str(), 1);
        // The server has to be up first: its Ready() data supplies the key hash and the host rules
        // for the browser's options.
        World->Server = std::make_unique<webmail::test::TWebmailProcess>();
        platform::cdp::TCdpRuntimeOptions options;
        options.Headless = true;
        options.TrustedSpkiHash = World->Server->Ready().at("spki");
        // Hosts that the server's rules do not map fail to resolve, so a page cannot reach the
        // real network; the exclusion keeps the loopback address usable.
        options.HostResolverRules = World->Server->Ready().at("host_resolver_rules").get<std::string>() +
                                    ",MAP * ~NOTFOUND,EXCLUDE 127.0.0.1";
        options.LogFile = (World->Temp / "chromium.log").string();
        World->Runtime = platform::cdp::CreateCdpRuntime(options);
        // Set before Start, so that the first page's script context already gets the drag
        // function.
        World->Runtime->SetRendererHook([](platform::IRendererContext& context) { desktop::RegisterDragFunction(context); });
        platform::TRuntimeSettings settings;
        settings.CacheFolder = (World->Temp / "local/LorivanCEF/Chromium").string();
        settings.Locale = "cs";
        ASSERT_TRUE(World->Runtime->Start(settings));
    }
    static void TearDownTestSuite() {
        // The browser goes before the server it talks to, and the folder with its profile goes
        // last. The error code keeps a failed removal from throwing.
        World->Runtime->Shutdown();
        World->Runtime.reset();
        World->Server.reset();
        std::error_code ec;
        fs::remove_all(World->Temp, ec);
        delete World;
        World = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(World && World->Runtime);
        // The server outlives each test, so a fault set by the previous one would otherwise spoil
        // this one's download.
        World->Server->Control("DELETE", "/faults");
        Base = World->Temp / "drag";
        fs::remove_all(Base);
        fs::create_directories(Base);
        Component = World->Runtime->CreateComponent(Client);
        platform::TCreateBrowserParams params;
        params.Hidden = true;
        params.Bounds = {0, 0, 1000, 760};
        // The browser starts on a blank page so that the session cookie is in place before the
        // first request to the web mail.
        params.Url = "about:blank";
        ASSERT_TRUE(Component->CreateBrowser(params));
        // Creation is asynchronous: the browser object arrives through OnAfterCreated, after
        // CreateBrowser has returned.
        ASSERT_TRUE(WaitFor([&] { return Client.Browser() != nullptr; }));
        Browser = Client.Browser();
        // The page's own login: the session cookie of a login through the form.
        webmail::test::TMailClient web(*World->Server);
        ASSERT_TRUE(web.Login());
        const std::string cookie = web.Cookie;
        // Split at the first equals sign, since a value may contain more of them: "s=ab=" gives
        // the name "s" and the value "ab=".
        const auto eq = cookie.find('=');
        ASSERT_NE(eq, std::string::npos);
        // The address gives the cookie its default domain. It is set through the browser's
        // protocol because page script cannot create an httpOnly cookie.
        Call("Network.setCookie", {{"name", cookie.substr(0, eq)}, {"value", cookie.substr(eq + 1)},
                                   {"url", World->Server->Origin() + "/ps/"}, {"secure", true}, {"httpOnly", true}});
        // Fetched by the test's own client while no fault is set, so these are the intact bytes.
        // The id belongs to the attachment that Press takes, the first of message m497.
        Expected = web.Get("/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m497_p1&id_ucet=a1").Body;
        ASSERT_FALSE(Expected.empty());
        OpenMessagePage();
    }
    void TearDown() override {
        // A test may end with the server still holding a body; this lets it go.
        World->Server->RawControl("POST", "/faults/release", "{}", true);
        // The coordinator is dropped on the UI thread, where the fixture's messages to it run, and
        // before the browsers close. Leaving checks the pointer, so a later navigation finds
        // nothing to forget.
        OnUi([&] {
            Coordinator.reset();
            Component->CloseAllBrowsers();
            return 0;
        });
        // Closing is asynchronous as well. The component is kept until its browsers are gone or
        // five seconds have passed.
        WaitFor([&] { return Component->BrowserCount() == 0; }, std::chrono::seconds(5));
        Component.reset();
        fs::remove_all(Base);
    }

    // Sends one protocol command to the test's browser and waits for the reply. An error marks the
    // test as failed but does not stop it, so the caller still gets a reply to look at.
    json Call(const std::string& method, const json& params) {
        std::string error;
        json reply = platform::cdp::CoreOf(*World->Runtime)->CallOnBrowser(Browser->Identifier(), method, params, &error);
        EXPECT_EQ(error, "") << method;
        return reply;
    }
    // Waits for a promise and returns its value. A script exception or an undefined result comes
    // back as JSON null, so a polled comparison with true is simply false while the page is not
    // ready.
    json Eval(const std::string& expression) {
        json reply = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        if (reply.contains("exceptionDetails") || !reply.contains("result")) return json();
        return reply["result"].value("value", json());
    }
    // Runs the work on the runtime's UI thread and blocks until its result is there. Calling it
    // from that thread would wait forever. The work can be captured by reference because this
    // frame stays alive until the task has run; it must return a value, hence the "return 0" in
    // callers.
    template <class F>
    auto OnUi(F work) -> decltype(work()) {
        auto promise = std::make_shared<std::promise<decltype(work())>>();
        auto future = promise->get_future();
        World->Runtime->PostTask([promise, &work] { promise->set_value(work()); });
        return future.get();
    }

    // The message window's page of the message with two attachments, bound for drags, its
    // statuses recorded.
    void OpenMessagePage() {
        // Taken before LoadUrl. The previous page may be the same message with the same links, and
        // the selector alone would then match too early.
        const int loads = Client.Loads();
        Browser->LoadUrl(World->Server->Origin() + "/ps/plugin-email-klient-schranka.php?ucet=a1&ek_okno_zpravy=m497");
        ASSERT_TRUE(WaitFor([&] { return Client.Loads() > loads && Eval("document.querySelector('a.ek-priloha') !== null") == true; }));
        OnUi([&] {
            // One coordinator serves repeated openings in a test. It copies LimitMs when it is
            // made, so a test wanting another limit drops it first and opens the page again.
            if (!Coordinator) {
                desktop::TDragServices services;
                services.PostTask = [](std::function<void()> task) { World->Runtime->PostTask(std::move(task)); };
                services.PostDelayedTask = [](std::function<void()> task, int64_t ms) {
                    World->Runtime->PostDelayedTask(std::move(task), ms);
                };
                services.NowMs = [] {
                    return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
                };
                // Atomic, because the test thread changes the button while the coordinator asks
                // for it from another.
                services.LeftButtonDown = [this] { return ButtonDown.load(); };
                services.EscapeDown = [] { return false; };
                services.PreparePath = [this](const std::string& name) { return desktop::PrepareDragPath(name, Base.string()); };
                // Stands in for the desktop's drag: it records the file's bytes at the moment the
                // drag starts, then reports success. The lock is released before done runs, so the
                // callback may take any path back into the fixture.
                services.StartFileDrag = [this](const std::string& path, std::function<void(bool)> done) {
                    {
                        std::lock_guard lock(FLock);
                        Dragged.push_back(ReadFile(path));
                    }
                    done(true);
                };
                // A thread of its own plays the window's thread, so the work does not run inside
                // the coordinator's call.
                services.QueueToWindow = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
                services.NewGuid = [] { return platform::NewGuidText(); };
                services.DownloadLimitMs = LimitMs;
                Coordinator = std::make_shared<desktop::TAttachmentDrag>(services);
                Coordinator->SetOrigin(World->Server->Origin());
                // Captures the fixture and not the coordinator, so it reaches whichever
                // coordinator is current, or none.
                Client.Leaving = [this](platform::BrowserId id) {
                    if (Coordinator) Coordinator->Forget(id);
                };
            }
            // Each loaded page is bound anew, and the token is read after that, because Press and
            // Release must send the current one.
            Coordinator->Configure(Browser, Browser->MainFrame());
            Token = Coordinator->TokenOf(Browser->Identifier());
            return 0;
        });
        ASSERT_EQ(Token.size(), 38u);
        // A new document starts with an empty list, so statuses from an earlier opening cannot mix
        // in. The expression's last value shows that the page has its status function.
        ASSERT_EQ(Eval("window.__statuses = []; window.addEventListener('lorivan-attachment-drag',"
                       " (e) => window.__statuses.push(e.detail.state)); typeof window.__lorivanAttachmentDragStatus"),
                  "function");
    }
    // A press on the page's first attachment, as the page's drag function reports it.
    void Press(const std::string& id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
        // The href property is the full resolved address, even where the attribute is relative.
        const json link = Eval("(() => { const a = document.querySelector('a.ek-priloha'); return [a.href, a.dataset.name]; })()");
        ASSERT_TRUE(link.is_array());
        ASSERT_EQ(link[1], "podklady-497.pdf");
        const platform::TProcessMessage message{desktop::kAttachmentDragMessage, {Token, id, link[0].get<std::string>(),
                                                                                  link[1].get<std::string>()}};
        ASSERT_TRUE(OnUi([&] { return Coordinator->Receive(Browser, Browser->MainFrame(), message); }));
    }
    void Release(const std::string& id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
        // The button goes up before the message is sent, so the coordinator finds it up while
        // handling the release. The message repeats the id of the press, with an empty address and
        // name.
        ButtonDown = false;
        const platform::TProcessMessage message{desktop::kAttachmentDragMessage, {Token, id, std::string(), std::string()}};
        OnUi([&] { return Coordinator->Receive(Browser, Browser->MainFrame(), message); });
    }
    json Statuses() { return Eval("window.__statuses"); }
    // Statuses() is null while a page has no list yet, hence the check for an array.
    bool StatusSeen(const std::string& state) {
        const json statuses = Statuses();
        return statuses.is_array() && std::find(statuses.begin(), statuses.end(), state) != statuses.end();
    }
    // What is left in the drag's folder (its root "LorivanDrag" stays for the next drag).
    std::vector<fs::path> FilesLeft() {
        // Lists folders as well as files, so one finished download gives two entries, its folder
        // and the file. A missing root gives an empty list, and the error code keeps an entry that
        // vanishes during the walk from throwing.
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(Base / "LorivanDrag", ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            out.push_back(it->path());
        return out;
    }
    // A step the server has not logged counts as zero. The server lives through the suite, so
    // tests compare with a count taken just before their own action.
    long long Logged(const std::string& step) {
        const json requests = World->Server->Control("GET", "/state").at("requests");
        return requests.contains(step) ? requests[step].get<long long>() : 0;
    }
    // Adds the target so that the fault hits the attachment download and leaves the page's own
    // requests alone.
    void Fault(json fault) {
        fault["target"] = "attachment_download";
        World->Server->Control("POST", "/faults", fault);
    }
    std::vector<std::string> DraggedBytes() {
        std::lock_guard lock(FLock);
        return Dragged;
    }

    // Declared before Component, which is created with it, so the client is destroyed after the
    // component.
    TClient Client;
    std::unique_ptr<platform::IBrowserComponent> Component;
    BrowserPtr Browser;
    std::shared_ptr<desktop::TAttachmentDrag> Coordinator;
    std::string Token, Expected;
    fs::path Base;
    // Starts pressed, so a plain Press acts as a button held through the download.
    std::atomic<bool> ButtonDown{true};
    int64_t LimitMs = desktop::kDownloadLimitMs;
    std::mutex FLock;
    std::vector<std::string> Dragged;
};

TEST_F(DragDownload, HeldThroughTheDownloadTheServersBytesAreDraggedAndNothingElseStays) {
    Press();
    ASSERT_TRUE(WaitFor([&] { return StatusSeen("done"); })) << Statuses().dump();
    // The exact list also rules out a stray "ready" or "error" beside the expected states.
    EXPECT_EQ(Statuses(), json({"dragging", "done"}));
    ASSERT_EQ(DraggedBytes().size(), 1u);
    EXPECT_TRUE(DraggedBytes()[0] == Expected) << "the dragged file differs from the server's attachment";
    // Only the prepared file in its own folder: no partial file.
    const auto left = FilesLeft();
    ASSERT_EQ(left.size(), 2u);
    for (const auto& path : left)
        EXPECT_TRUE(fs::is_directory(path) || path.filename() == "podklady-497.pdf") << path;
}

// Released while the server holds the body halfway: once the rest comes, the page hears
// "ready" and no drag starts; the file waits for the next press.
TEST_F(DragDownload, AReleaseDuringAHeldDownloadReportsReady) {
    // The 60 s delay is far longer than the 20 s waits, so the body resumes through the explicit
    // release and not by itself.
    Fault({{"kind", "stall"}, {"delay_ms", 60000}});
    const long long stalled = Logged("attachment_stalled");
    Press();
    // Waiting for the server's count places the release inside the download; a release sent
    // earlier could come before the request.
    ASSERT_TRUE(WaitFor([&] { return Logged("attachment_stalled") > stalled; }));
    Release();
    World->Server->Control("POST", "/faults/release");
    ASSERT_TRUE(WaitFor([&] { return StatusSeen("ready"); })) << Statuses().dump();
    EXPECT_EQ(Statuses(), json({"ready"}));
    EXPECT_TRUE(DraggedBytes().empty());
    ASSERT_TRUE(OnUi([&] { return Coordinator->Prepared(); }) != "");
    EXPECT_TRUE(ReadFile(OnUi([&] { return Coordinator->Prepared(); })) == Expected);
}

TEST_F(DragDownload, BadAnswersLeaveNothingBehindAndReportError) {
    const json faults[] = {
        {{"kind", "short_body"}},          // the connection ends before the Content-Length
        {{"kind", "long_body"}},           // more body than the Content-Length says
        {{"kind", "inline_disposition"}},  // not an attachment
        {{"kind", "redirect"}},            // a redirect is never followed
        {{"kind", "not_found"}},
    };
    for (const json& fault : faults) {
        SCOPED_TRACE(fault.dump());
        // Each round runs with its own fault alone, on a freshly opened page whose status list is
        // empty.
        World->Server->Control("DELETE", "/faults");
        Fault(fault);
        OpenMessagePage();
        ButtonDown = true;
        Press();
        ASSERT_TRUE(WaitFor([&] { return StatusSeen("error"); })) << Statuses().dump();
        EXPECT_EQ(Statuses(), json({"error"}));
        EXPECT_TRUE(DraggedBytes().empty());
        // The message after the check is evaluated only on failure, when the list has a first
        // entry.
        EXPECT_TRUE(FilesLeft().empty()) << FilesLeft().front();
        EXPECT_TRUE(OnUi([&] { return !Coordinator->Downloading(); }));
    }
}

// A server that holds the body past the time limit: the page hears "error", nothing
// stays, and the download is cancelled at the server, not only ignored.
TEST_F(DragDownload, AStallPastTheLimitIsCancelledAndLeavesNothing) {
    // SetUp has already made a coordinator with the default limit. Dropping it makes
    // OpenMessagePage build one with 1500 ms, long before the server's 60000 ms stall would end.
    LimitMs = 1500;
    Coordinator.reset();
    OpenMessagePage();
    Fault({{"kind", "stall"}, {"delay_ms", 60000}});
    const long long abandoned = Logged("attachment_abandoned");
    Press();
    ASSERT_TRUE(WaitFor([&] { return StatusSeen("error"); })) << Statuses().dump();
    EXPECT_EQ(Statuses(), json({"error"}));
    // The server notices the closed connection on its own time, so its count is waited for after
    // the page's "error".
    EXPECT_TRUE(WaitFor([&] { return Logged("attachment_abandoned") > abandoned; }))
        << "the server still holds the download: it was not cancelled";
    EXPECT_TRUE(FilesLeft().empty()) << FilesLeft().front();
    EXPECT_TRUE(DraggedBytes().empty());
}

// The page navigates away while the server holds the body: the download is cancelled at
// the server and nothing stays.
TEST_F(DragDownload, APageLeavingDuringTheDownloadCancelsItAndLeavesNothing) {
    Fault({{"kind", "stall"}, {"delay_ms", 60000}});
    const long long stalled = Logged("attachment_stalled"), abandoned = Logged("attachment_abandoned");
    Press();
    ASSERT_TRUE(WaitFor([&] { return Logged("attachment_stalled") > stalled; }));
    // Without a partial file at this point, the empty folder checked below would prove nothing.
    ASSERT_FALSE(FilesLeft().empty()) << "no partial file while downloading";
    // The navigation reaches the coordinator through OnBeforeBrowse, Leaving and Forget. No status
    // is checked, because the document that recorded them is gone.
    Browser->LoadUrl(World->Server->Origin() + "/ps/plugin-email-klient-schranka.php");
    EXPECT_TRUE(WaitFor([&] { return Logged("attachment_abandoned") > abandoned; }))
        << "the server still holds the download: it was not cancelled";
    EXPECT_TRUE(WaitFor([&] { return FilesLeft().empty(); })) << FilesLeft().front();
    EXPECT_TRUE(OnUi([&] { return !Coordinator->Downloading(); }));
    EXPECT_TRUE(DraggedBytes().empty());
}

}  // namespace
}  // namespace lorivan::e2e
