/*
 * Launches one Chromium process, talks to it over a pipe pair, and turns its targets and sessions
 * into browsers that report to a client. Start brings up the process and the connection.
 * CreateBrowser and the attach event then meet in OnAttached, SetUpSession prepares the paused
 * page, GoLive announces it, and FinishClose takes it out again. Three tables under FLock lead to
 * the same shared TTarget: by target id, by session id and by browser id. Events arrive on the
 * connection's reader thread, which must not wait for an answer, so client callbacks are posted to
 * FUi and paused requests to FIo. Commands are sent with FLock free, because a reply can run at
 * once and take the lock itself.
 */
#include "platform/cdp/CdpCore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <openssl/rand.h>
#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/cdp/CdpSeam.h"
#include "platform/cdp/PageTitle.h"
#include "platform/cdp/RendererScript.h"

namespace lorivan::platform::cdp {

namespace fs = std::filesystem;

namespace {

// The count is in bytes, not characters: RandomHex(8) gives 16 hex digits, RandomHex(6) gives 12.
std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1)
        for (auto& c : raw) c = char(std::rand());
    return HexLower(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

}  // namespace

// Only keeps the options; the process, the pipe and the profile folder come with Start.
TCdpCore::TCdpCore(TCdpRuntimeOptions options) : FOptions(std::move(options)) {}

// After an explicit Shutdown this does nothing more, since FStopping is already set.
TCdpCore::~TCdpCore() { Shutdown(); }

// Reads FProfileFolder and FEmbedMarkPrefix, so Start must have filled both before it calls this.
std::vector<std::string> TCdpCore::BuildArgs(const TRuntimeSettings& settings) {
    // With the pipe switch Chromium takes its commands from inherited descriptors and opens no
    // debugging port; FProcess.Start hands back our ends of them.
    std::vector<std::string> args = {
        "--remote-debugging-pipe",
        "--user-data-dir=" + FProfileFolder,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-quic",
        "--disable-default-apps",
        "--disable-breakpad",
        "--password-store=" + (FOptions.PasswordStore.empty() ? std::string("basic") : FOptions.PasswordStore),
        // Pop-ups are the client's decision (OnBeforePopup), not a blocker's.
        "--disable-popup-blocking",
        // Hidden and background browsers keep their timers and rendering going.
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
        // Every site in a renderer of its own: a frame of another site (content embedded in
        // an e-mail, a third party's frame of the web mail) never shares the process that
        // receives the login and the page channel. Its session is followed (AttachFramesOf).
        "--site-per-process",
        // No back-forward cache: a page left behind really goes, and takes its requests (an
        // attachment download through the page) with it instead of going on unseen.
        "--disable-features=Translate,MediaRouter,OptimizationHints,DownloadBubble,DownloadBubbleV2,"
        "BackForwardCache",
    };
    // An empty locale adds neither switch and leaves the choice of language to Chromium.
    if (!settings.Locale.empty()) {
        args.push_back("--lang=" + settings.Locale);
        // Pages see the language through Accept-Language and navigator.language.
        args.push_back("--accept-lang=" + settings.Locale);
    }
    // Headless has no window to find or embed, so it gets no class, no mark and no app page. The
    // GPU is off here whatever EnableGpu says.
    if (FOptions.Headless) {
        args.push_back("--headless");
        args.push_back("--disable-gpu");
    } else {
        if (!settings.EnableGpu) args.push_back("--disable-gpu");
        // EmbedWindow passes the same class to FindBrowserWindow; the two must stay equal or no
        // window is found.
        args.push_back("--class=" + FOptions.WindowClass);
        // Keeps Chromium on X11 even inside a Wayland session, where it could otherwise choose the
        // other backend.
        args.push_back("--ozone-platform=x11");
        // App mode with a real address gives a window without tabs and toolbar; its
        // title carries the mark by which the embedder finds it.
        args.push_back("--app=data:text/html,<title>" + FEmbedMarkPrefix + "0</title>");
    }
    // Chromium refuses to start as root while its sandbox is on. The effective user id decides, so
    // a set-uid start counts as root too.
    if (::geteuid() == 0) {
        args.push_back("--no-sandbox");
        // Without this a headed window shows a bar about the flag above the page.
        args.push_back("--test-type");
    }
    // Certificate errors are ignored only for chains holding a key with this hash. Chromium heeds
    // the switch only when --user-data-dir is given as well, as it is above.
    if (!FOptions.TrustedSpkiHash.empty())
        args.push_back("--ignore-certificate-errors-spki-list=" + FOptions.TrustedSpkiHash);
    if (!FOptions.HostResolverRules.empty())
        args.push_back("--host-resolver-rules=" + FOptions.HostResolverRules);
    // These come after the built-in switches, and Chromium keeps the last value of a repeated one.
    // An extra --disable-features therefore replaces the whole list above, BackForwardCache
    // included, instead of adding to it.
    for (const auto& extra : settings.ExtraSwitches)
        if (!extra.empty()) args.push_back(extra);
    // A plain address, not a switch: the page a headless Chromium opens at start. The headed
    // counterpart is the --app page.
    if (FOptions.Headless) args.push_back("about:blank");
    return args;
}

// Blocks through up to three calls, each with its own StartTimeoutMs, so the worst case is three
// times that value. It must not run on the reader thread. A failed handshake drops the connection
// again, so a later call starts from the beginning.
bool TCdpCore::Start(const TRuntimeSettings& settings) {
    // With a connection in place nothing is launched again. The answer is whether Chromium is
    // still usable: once OnCdpClosed has cleared FReady, this returns false.
    if (FConnection) return FReady.load();
    // The runtime's threads end with its shutdown; it does not start twice.
    if (FStopping.load()) return false;
    FSettings = settings;
    std::string binary = FindChromiumBinary(FOptions.ChromiumPath);
    if (binary.empty()) {
        std::fprintf(stderr, "[cdp] no Chromium binary found\n");
        return false;
    }
    std::error_code ec;
    // A folder given by the caller is kept after Shutdown, so cookies and sessions last from one
    // run to the next.
    if (!settings.CacheFolder.empty()) {
        FProfileFolder = settings.CacheFolder;
        fs::create_directories(FProfileFolder, ec);
        // Cookies and session data: owner-only, also when the folder was left wider.
        fs::permissions(FProfileFolder, fs::perms::owner_all, fs::perm_options::replace, ec);
    } else {
        // mkdtemp creates the folder and writes its real name over the six X in place, hence the
        // writable buffer and the copy taken afterwards.
        std::string pattern = (fs::temp_directory_path(ec) / "lorivan-chromium-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return false;
        FProfileFolder = pattern;
        // Tells Shutdown that the folder is ours to delete.
        FOwnProfile = true;
    }
    // Lies inside the profile, so removing a temporary profile removes its downloads too.
    FDownloadFolder = FProfileFolder + "/LorivanDownloads";
    fs::create_directories(FDownloadFolder, ec);
    fs::permissions(FDownloadFolder, fs::perms::owner_all, fs::perm_options::replace, ec);
    // Chosen anew at each start, before any session exists: SetUpSession registers the binding
    // under this name and HookSource builds the bootstrap script with it.
    FBindingName = "__lvBinding" + RandomHex(8);
    // Must be set before BuildArgs, which puts it into the app window's title with a "0" behind
    // it. EmbedWindow compares page titles with this prefix.
    FEmbedMarkPrefix = "lorivan-" + RandomHex(6) + "-";

    int writeFd = -1, readFd = -1;
    std::string error;
    // On Linux Chromium takes its interface language from the environment, not --lang.
    std::vector<std::string> environment;
    if (!settings.Locale.empty()) environment.push_back("LANGUAGE=" + settings.Locale);
    // On success the two descriptors go to the connection below, which owns and closes them.
    if (!FProcess.Start(binary, BuildArgs(settings), environment, FOptions.LogFile, writeFd, readFd,
                        error)) {
        std::fprintf(stderr, "[cdp] %s\n", error.c_str());
        return false;
    }
    FStopping = false;
    // From here events can reach OnCdpEvent on another thread while Start is still waiting. Target
    // events begin only with the commands below, when FConnection is already set.
    FConnection = std::make_unique<TCdpConnection>(writeFd, readFd, *this);
    // Asks for the created, destroyed, crashed and info-changed events that OnCdpEvent handles.
    // Each further step runs only if the one before left the error empty.
    FConnection->Call("Target.setDiscoverTargets", {{"discover", true}}, {},
                      FOptions.StartTimeoutMs, &error);
    // New targets stop before they run anything, which gives SetUpSession time to install scripts
    // and interception ahead of the first request. With "flatten" their sessions share this pipe
    // and are told apart by sessionId.
    if (error.empty())
        FConnection->Call("Target.setAutoAttach",
                          {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                          {}, FOptions.StartTimeoutMs, &error);
    // "allowAndName" stores each file under the download's id instead of its suggested name, and
    // "eventsEnabled" brings the Browser.download events passed to OnDownloadEvent.
    if (error.empty())
        FConnection->Call("Browser.setDownloadBehavior",
                          {{"behavior", "allowAndName"}, {"downloadPath", FDownloadFolder},
                           {"eventsEnabled", true}},
                          {}, FOptions.StartTimeoutMs, &error);
    // The connection is closed before it is destroyed, so waiting commands fail and the reader has
    // stopped using this object.
    if (!error.empty()) {
        std::fprintf(stderr, "[cdp] Chromium did not answer: %s\n", error.c_str());
        FConnection->Close(error);
        FProcess.Stop(0);
        FConnection.reset();
        return false;
    }
    // CreateBrowser refuses until this is set, which happens only after the three commands have
    // succeeded.
    FReady = true;
    return true;
}

// Works once: the exchange lets the first caller through, and a second returns at once without
// waiting for the first to finish. Called before any Start, it still sets FStopping, and a later
// Start then fails.
void TCdpCore::Shutdown() {
    if (FStopping.exchange(true)) return;
    FReady = false;
    if (FConnection) {
        // Embedded windows leave their hosts first, so that closing a host window never
        // takes Chromium's window with it.
        std::vector<TargetPtr> embedded;
        {
            // Collected under the lock but released outside it, so FLock is not held during calls
            // into the embedder.
            std::lock_guard lock(FLock);
            for (auto& [id, target] : FBrowsers)
                if (target->Window) embedded.push_back(target);
        }
        for (auto& target : embedded)
            if (FOptions.Embedder) FOptions.Embedder->Release(target->Window);
        // Gives Chromium up to three seconds to answer an orderly close. The error is dropped
        // because the process is stopped next in either case.
        if (FConnection->IsOpen()) {
            std::string error;
            FConnection->Call("Browser.close", json::object(), {}, 3000, &error);
        }
    }
    // The order matters from here on. Closing the connection fails commands still waiting, so a
    // Call in progress on FUi returns and FUi can stop. The connection object goes only after both
    // queues, whose tasks still use it.
    FProcess.Stop(3000);
    if (FConnection) FConnection->Close("runtime shut down");
    FUi.Stop();
    FIo.Stop();
    FConnection.reset();
    {
        // Drops the tables' references; a target still held elsewhere lives on but can no longer
        // be looked up.
        std::lock_guard lock(FLock);
        FTargets.clear();
        FSessions.clear();
        FBrowsers.clear();
    }
    // Only the temporary profile is deleted, and only after the process has been stopped, since a
    // running Chromium would go on writing there.
    if (FOwnProfile && !FProfileFolder.empty()) {
        std::error_code ec;
        fs::remove_all(FProfileFolder, ec);
    }
}

// A null target addresses the browser itself, through an empty session id; CloseTarget uses this.
// The reply may run on the calling thread before Send returns, so do not hold a lock that it
// takes.
void TCdpCore::Send(const TargetPtr& target, const std::string& method, const json& params,
                    TReply reply) {
    // The reply gets an error even without a connection, so a caller that continues in its reply
    // is not left hanging.
    if (!FConnection) {
        if (reply) reply(json(), "runtime not started");
        return;
    }
    FConnection->Send(method, params, target ? target->SessionId : std::string(), std::move(reply));
}

// For sessions that are not a target's main one, such as those of frames in another process. An
// empty session id means the browser.
void TCdpCore::SendOn(const std::string& sessionId, const std::string& method, const json& params,
                      TReply reply) {
    if (!FConnection) {
        if (reply) reply(json(), "runtime not started");
        return;
    }
    FConnection->Send(method, params, sessionId, std::move(reply));
}

// Takes no lock: the caller must hold FLock. A frame without a session of its own, and also an
// unknown frame id, gives the page's session, so a caller who cares about the difference must
// check Frames first.
std::string TCdpCore::SessionOfFrame(const TTarget& target, const std::string& frameId) const {
    auto it = target.Frames.find(frameId);
    return it != target.Frames.end() && !it->second.Session.empty() ? it->second.Session
                                                                    : target.SessionId;
}

// Several session ids can lead to one target, the page's own and those of its frames. Compare with
// target->SessionId to tell them apart.
TargetPtr TCdpCore::TargetBySession(const std::string& sessionId) {
    std::lock_guard lock(FLock);
    auto it = FSessions.find(sessionId);
    return it != FSessions.end() ? it->second : nullptr;
}

TargetPtr TCdpCore::TargetByTargetId(const std::string& targetId) {
    std::lock_guard lock(FLock);
    auto it = FTargets.find(targetId);
    return it != FTargets.end() ? it->second : nullptr;
}

// A pop-up is entered by target and session in OnAttached but not by browser id there, so it
// cannot be found this way at that point.
TargetPtr TCdpCore::TargetById(BrowserId id) {
    std::lock_guard lock(FLock);
    auto it = FBrowsers.find(id);
    return it != FBrowsers.end() ? it->second : nullptr;
}

// A page's main frame has the same id as its target, so the direct lookup answers for main frames.
// Other frames need the search through each target's list.
TargetPtr TCdpCore::TargetByFrame(const std::string& frameId) {
    std::lock_guard lock(FLock);
    if (auto it = FTargets.find(frameId); it != FTargets.end()) return it->second;
    for (auto& [id, target] : FTargets)
        if (target->Frames.count(frameId)) return target;
    return nullptr;
}

// Leaves out targets still being set up or already closed. The component is compared by address;
// null selects live browsers without a component.
std::vector<TargetPtr> TCdpCore::TargetsOf(const TComponentState* component) {
    std::vector<TargetPtr> out;
    std::lock_guard lock(FLock);
    for (auto& [id, target] : FBrowsers)
        if (target->Component.get() == component && target->State == TTargetState::tsLive)
            out.push_back(target);
    return out;
}

// Takes FLock itself, so call it with the lock free. Two intercepted patterns give five entries:
// the navigation entry and two for each pattern.
json TCdpCore::FetchPatterns() {
    json patterns = json::array();
    // Every navigation pauses for OnBeforeBrowse.
    patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
    std::lock_guard lock(FLock);
    // One entry covers one stage only, so seeing both the request and its response takes two.
    for (const auto& pattern : FPatterns) {
        patterns.push_back({{"urlPattern", pattern}, {"requestStage", "Request"}});
        patterns.push_back({{"urlPattern", pattern}, {"requestStage", "Response"}});
    }
    return patterns;
}

// Runs the hook anew on each call, so its scripts can differ from browser to browser. Without a
// hook the bootstrap script is still built, with an empty list.
std::string TCdpCore::HookSource(BrowserId id) {
    TRendererHook hook;
    {
        // The hook is copied and then run with the lock free, so it may call back into methods
        // here that lock.
        std::lock_guard lock(FLock);
        hook = FHook;
    }
    std::vector<std::string> scripts;
    if (hook) {
        TRendererContext context(id);
        // A hook that throws does not stop the set-up: the error is logged and whatever the
        // context holds by then is used.
        try {
            hook(context);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[cdp] renderer hook failed: %s\n", error.what());
        }
        scripts = context.Scripts();
    }
    return BuildBootstrapScript(FBindingName, scripts);
}

// The script runs in documents created after this command, not in the one already shown. The id in
// the answer is kept so that RefreshRendererHook can remove the script later.
void TCdpCore::AddHookScript(const TargetPtr& target) {
    // A weak pointer, so that a pending answer does not keep a closed browser's target alive.
    std::weak_ptr<TTarget> weak = target;
    Send(target, "Page.addScriptToEvaluateOnNewDocument", {{"source", HookSource(target->Id)}},
         [this, weak](const json& result, const std::string& error) {
             auto alive = weak.lock();
             if (!alive || !error.empty()) return;
             std::lock_guard lock(FLock);
             alive->HookScriptId = StringField(result, "identifier");
         });
}

// Installs everything while the page is still paused and lets it run with the last command; moving
// the resume earlier would let first requests and scripts slip past interception and hook. "then"
// follows the answer to that last command, failed or not, so it must check for itself whether the
// target is still wanted.
void TCdpCore::SetUpSession(const TargetPtr& target, bool resume, std::function<void()> then) {
    Send(target, "Page.enable", json::object());
    Send(target, "Runtime.enable", json::object());
    Send(target, "Network.enable", json::object());
    // Registered before the hook script and before the resume, so the binding exists when the
    // bootstrap script first runs.
    Send(target, "Runtime.addBinding", {{"name", FBindingName}});
    AddHookScript(target);
    Send(target, "Fetch.enable", {{"patterns", FetchPatterns()}});
    AttachFramesOf(target->SessionId);
    auto finish = [then = std::move(then)](const json&, const std::string&) {
        if (then) then();
    };
    // A page that is not paused needs no resume. The evaluation of "0" is there only for its
    // answer, which calls "then" after the commands above have been sent.
    if (resume)
        Send(target, "Runtime.runIfWaitingForDebugger", json::object(), finish);
    else
        Send(target, "Runtime.evaluate", {{"expression", "0"}}, finish);
}

// Sorts a new session into one of four cases: not a page, a pop-up of a known page, a page claimed
// by CreateBrowser, or one not claimed yet. It runs on the reader thread for events and on
// CreateBrowser's thread for stored ones, so it must not wait for answers.
void TCdpCore::OnAttached(const json& params) {
    const json& info = params.at("targetInfo");
    const std::string sessionId = StringField(params, "sessionId");
    const std::string targetId = StringField(info, "targetId");
    const bool waiting = params.value("waitingForDebugger", false);
    // The resume goes out before the detach: afterwards the session id no longer reaches the
    // target, and it would stay paused.
    if (StringField(info, "type") != "page") {
        // Workers and Chromium's own pages are none of ours: let them run, stop listening.
        if (waiting) FConnection->Send("Runtime.runIfWaitingForDebugger", json::object(), sessionId);
        FConnection->Send("Target.detachFromTarget", {{"sessionId", sessionId}});
        return;
    }
    TargetPtr opener;
    std::shared_ptr<TComponentState> component;
    TCreateBrowserParams create;
    bool claimed = false;
    {
        std::lock_guard lock(FLock);
        // A second attach to a known target must not build a second TTarget for the same page.
        if (FTargets.count(targetId)) return;
        std::string openerId = StringField(info, "openerId");
        // The opener counts only if it is in FTargets. An opener id we do not know leaves the
        // opener empty, and the page is let go further down instead of being parked.
        if (!openerId.empty()) {
            if (auto it = FTargets.find(openerId); it != FTargets.end()) opener = it->second;
        }
        if (!opener) {
            // CreateBrowser's answer came first and left its claim here. The claim is removed as
            // it is used, so it serves one target.
            auto it = FCreating.find(targetId);
            if (it != FCreating.end()) {
                component = it->second.first;
                create = it->second.second;
                FCreating.erase(it);
                claimed = true;
            } else if (openerId.empty()) {
                // Possibly ours with the createTarget answer still on its way, or the
                // window Chromium opened at start.
                FUnclaimed[targetId] = params;
                // The start window is recognised by its data: address, the one given with --app.
                // HideInitialWindow is called with FLock held.
                if (!FOptions.Headless && FInitialTarget.empty() &&
                    StringField(info, "url").rfind("data:", 0) == 0) {
                    FInitialTarget = targetId;
                    HideInitialWindow();
                }
                if (waiting) {
                    // Never leave a page paused for good: one that nobody claims soon is let go.
                    std::weak_ptr<TCdpCore> weak = weak_from_this();
                    PostUiDelayed([weak, targetId, sessionId] {
                        auto self = weak.lock();
                        if (!self) return;
                        {
                            // Erasing is also the test: if the entry has gone, CreateBrowser took
                            // the page or the target ended, and this task has nothing to do.
                            // Otherwise the page is given up here, and no later claim can find it.
                            std::lock_guard lock(self->FLock);
                            if (!self->FUnclaimed.erase(targetId)) return;
                        }
                        self->FConnection->Send("Runtime.runIfWaitingForDebugger", json::object(), sessionId);
                    }, 3000);
                }
                return;
            }
        }
    }
    // A pop-up takes over its opener's component but gets no browser id here. It is entered in
    // both tables before OnPopupAttached, so events on its session already find it, and nothing on
    // this path resumes it.
    if (opener) {
        auto popup = std::make_shared<TTarget>();
        popup->TargetId = targetId;
        popup->SessionId = sessionId;
        popup->Popup = true;
        popup->Opener = opener->Id;
        popup->Component = opener->Component;
        popup->Frames[targetId] = {};
        {
            std::lock_guard lock(FLock);
            FTargets[targetId] = popup;
            FSessions[sessionId] = popup;
        }
        OnPopupAttached(popup, opener, params);
        return;
    }
    if (!claimed) {
        // A pop-up of a page we do not drive: never hold it.
        if (waiting) FConnection->Send("Runtime.runIfWaitingForDebugger", json::object(), sessionId);
        return;
    }
    // Takes over what the caller of CreateBrowser asked for. The page itself is still blank;
    // StartUrl is loaded by GoLive.
    auto target = std::make_shared<TTarget>();
    target->TargetId = targetId;
    target->SessionId = sessionId;
    target->Component = component;
    target->Parent = create.Parent;
    target->Bounds = create.Bounds;
    target->Hidden = create.Hidden;
    target->StartUrl = create.Url;
    // The main frame's entry, under the target's own id; FrameState and CallOnFrame find the main
    // frame through it.
    target->Frames[targetId] = {};
    {
        std::lock_guard lock(FLock);
        // The id and the browser object are complete before the target enters the tables, all
        // under one lock, so other threads do not find a half-made browser.
        target->Id = ++FNextBrowser;
        target->Browser = MakeBrowserObject(weak_from_this(), target);
        // Zero means none yet: the component's first browser becomes its own, and later ones leave
        // that unchanged.
        if (component && component->OwnBrowser == 0) component->OwnBrowser = target->Id;
        FTargets[targetId] = target;
        FSessions[sessionId] = target;
        FBrowsers[target->Id] = target;
    }
    SetUpSession(target, waiting, [this, target] { GoLive(target); });
}

// True means that a browser is on its way and the client will hear of it later through
// OnAfterCreated; false means that none was made. It can wait ten seconds for Chromium, so it must
// not run on the reader thread.
bool TCdpCore::CreateBrowser(const std::shared_ptr<TComponentState>& component,
                             const TCreateBrowserParams& params) {
    if (!FReady.load() || !FConnection || !FConnection->IsOpen()) return false;
    // A headed browser with a parent window cannot be placed without an embedder, so it is refused
    // before anything is created.
    if (!FOptions.Headless && params.Parent != 0 && !FOptions.Embedder) return false;
    json adopt;
    {
        std::lock_guard lock(FLock);
        // Uses up the window Chromium opened at start before asking for a new one. Its entry moves
        // from unclaimed to claimed under one lock, so the OnAttached call below finds the claim.
        if (!FOptions.Headless && !FInitialTarget.empty() && FUnclaimed.count(FInitialTarget)) {
            adopt = FUnclaimed[FInitialTarget];
            FUnclaimed.erase(FInitialTarget);
            FCreating[FInitialTarget] = {component, params};
            FInitialTarget.clear();
        }
    }
    if (!adopt.is_null()) {
        // With the flag off SetUpSession ends with the plain evaluation instead of a resume.
        adopt["waitingForDebugger"] = false;
        OnAttached(adopt);
        return true;
    }
    // Starts blank so that the real address is first requested once interception and the hook are
    // in place. "newWindow" asks for a window of its own, not a tab, because each browser's window
    // is identified separately.
    json create = {{"url", "about:blank"}, {"newWindow", true}};
    if (params.Hidden) create["background"] = true;
    // Position and size go together or not at all: a width of 800 with a height of 0 sends
    // neither. A browser with a parent gets its size from Embed instead.
    if (params.Bounds.Width > 0 && params.Bounds.Height > 0 && params.Parent == 0) {
        create["left"] = params.Bounds.X;
        create["top"] = params.Bounds.Y;
        create["width"] = params.Bounds.Width;
        create["height"] = params.Bounds.Height;
    }
    // Answered quickly; a browser that cannot be made now is reported at once, so the
    // caller can retry.
    std::string error;
    // The attach event can reach the reader thread before or after this answer; the block below
    // copes with both orders.
    json result = FConnection->Call("Target.createTarget", create, {}, 10000, &error);
    std::string targetId = StringField(result, "targetId");
    if (!error.empty() || targetId.empty()) {
        std::fprintf(stderr, "[cdp] cannot create a browser: %s\n", error.c_str());
        return false;
    }
    json attached;
    {
        std::lock_guard lock(FLock);
        // The claim is left and the parked event looked for under the same lock. So either
        // OnAttached finds the claim or this finds the event, and the page cannot be missed
        // between the two.
        FCreating[targetId] = {component, params};
        auto it = FUnclaimed.find(targetId);
        if (it != FUnclaimed.end()) {
            attached = it->second;
            FUnclaimed.erase(it);
        }
    }
    // The event had come first, so the set-up is started from this thread instead of the reader's.
    if (!attached.is_null()) OnAttached(attached);
    return true;
}

// Acts once for each target. One that was closed during set-up no longer has the set-up state and
// is turned away here, which matters because failing its commands also leads to this call.
void TCdpCore::GoLive(const TargetPtr& target) {
    {
        std::lock_guard lock(FLock);
        if (target->State != TTargetState::tsSetup) return;
        target->State = TTargetState::tsLive;
    }
    // Runs on the UI thread. The client hears of the browser before its start address is loaded,
    // so it already knows the browser when the first OnBeforeBrowse comes. The load itself does
    // not depend on the client pass.
    auto announce = [this, target] {
        auto component = target->Component;
        if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser) {
            component->Client->OnAfterCreated(target->Browser);
            // A pop-up's page may have set its title while its window was being identified:
            // the client learns it now that it knows the browser.
            std::string title;
            {
                // The reader thread writes the title on each info change, so it is copied under
                // the lock and reported outside it.
                std::lock_guard lock(FLock);
                title = target->Popup ? target->Title : std::string();
            }
            if (!title.empty()) component->Client->OnTitleChange(target->Browser, title);
        }
        // Pop-ups load their own address, and a blank page is what the browser already shows.
        if (!target->Popup && !target->StartUrl.empty() && target->StartUrl != "about:blank")
            LoadUrl(target, target->StartUrl);
    };
    // Headed: every browser's window is identified (and embedded when it has a parent),
    // so that the next new window can be told from those already known.
    if (!FOptions.Headless && FOptions.Embedder)
        EmbedWindow(target, announce);
    else
        PostUi(announce);
}

// Runs on the UI thread because it waits for answers, which the reader thread must not do. "then"
// is called in each outcome, window found or not, embedded or not, so a browser is announced even
// when its window is missing.
void TCdpCore::EmbedWindow(const TargetPtr& target, std::function<void()> then) {
    PostUi([this, target, then = std::move(then)] {
        // The app window Chromium opened at start carries a mark in its title. Every later
        // window is the one of ours that no browser owns yet: windows are identified one
        // at a time, on this thread, in the order their browsers were made.
        std::string error;
        json title = FConnection->Call("Runtime.evaluate",
                                       {{"expression", "document.title"}, {"returnByValue", true}},
                                       target->SessionId, 5000, &error);
        // A failed call leaves no "result", so the title counts as empty and the search goes by
        // the known windows alone.
        std::string current = title.contains("result") ? title["result"].value("value", "") : "";
        // The whole title serves as the mark, such as the prefix followed by "0"; a title without
        // the prefix gives an empty mark.
        std::string mark = current.rfind(FEmbedMarkPrefix, 0) == 0 ? current : std::string();
        std::set<NativeWindow> known;
        {
            std::lock_guard lock(FLock);
            // Copied so that FLock is free during the search, which may take a while.
            known = FKnownWindows;
        }
        NativeWindow window = FOptions.Embedder->FindBrowserWindow(FProcess.Pid(), FOptions.WindowClass,
                                                                   mark, known, 8000);
        if (window != 0) {
            {
                std::lock_guard lock(FLock);
                // Noted even if embedding fails or there is no parent, because the next search
                // must pass over this window.
                FKnownWindows.insert(window);
                // TopWindow is set for each window found, Window only after a successful
                // embedding; Shutdown and FinishClose release by Window.
                target->TopWindow = window;
            }
            TRect bounds = target->Bounds;
            if (target->Parent != 0 && FOptions.Embedder->Embed(window, target->Parent, bounds)) {
                {
                    std::lock_guard lock(FLock);
                    target->Window = window;
                }
                // Chromium may still apply a size of its own after the reparenting; the
                // host's size is given again once it has settled.
                std::weak_ptr<TCdpCore> weak = weak_from_this();
                for (int delay : {250, 1000})
                    PostUiDelayed([weak, target] {
                        auto self = weak.lock();
                        if (!self || !self->IsLive(target)) return;
                        TRect current;
                        NativeWindow embedded;
                        {
                            // Read again when the delay is over, so a resize made meanwhile is
                            // repeated here and not undone with old bounds.
                            std::lock_guard lock(self->FLock);
                            current = target->Bounds;
                            embedded = target->Window;
                        }
                        if (embedded) self->FOptions.Embedder->Resize(embedded, current);
                    }, delay);
            }
        } else {
            std::fprintf(stderr, "[cdp] window of browser %d not found\n", target->Id);
        }
        if (then) then();
    });
}

// A detach and a destroy can both report the same end; the second finds no entry and stops. A page
// that was parked and never claimed is forgotten here as well.
void TCdpCore::OnTargetGone(const std::string& targetId) {
    TargetPtr target;
    {
        std::lock_guard lock(FLock);
        FUnclaimed.erase(targetId);
        auto it = FTargets.find(targetId);
        if (it == FTargets.end()) return;
        target = it->second;
    }
    FinishClose(target);
}

// May be called more than once for a target, from events, a failed close or a closed pipe; the
// state before the change lets only the first call notify. A live browser reports OnBeforeClose,
// an announced pop-up that never went live reports OnBeforePopupAborted, and others end silently.
void TCdpCore::FinishClose(const TargetPtr& target) {
    TTargetState was;
    std::vector<std::string> frameSessions;
    {
        std::lock_guard lock(FLock);
        was = target->State;
        target->State = TTargetState::tsClosed;
        FTargets.erase(target->TargetId);
        FSessions.erase(target->SessionId);
        FBrowsers.erase(target->Id);
        // The frames' sessions lead to this target as well, so they leave the table with it. They
        // are copied first because their commands must be failed after the lock is released.
        for (auto& [session, frameId] : target->FrameSessions) {
            FSessions.erase(session);
            frameSessions.push_back(session);
        }
        target->FrameSessions.clear();
    }
    if (FConnection) {
        // Outside the lock because failing a command runs its reply, and some replies lock: a
        // pending set-up ends in GoLive, which takes FLock and sees the closed state.
        FConnection->FailSession(target->SessionId, "browser closed");
        for (const auto& session : frameSessions) FConnection->FailSession(session, "browser closed");
    }
    if (was == TTargetState::tsClosed || was == TTargetState::tsRefused) return;
    auto component = target->Component;
    if (was == TTargetState::tsLive) {
        PostUi([this, target, component] {
            // The window leaves its host before the client hears of the close, so a host destroyed
            // in OnBeforeClose does not take it along.
            if (target->Window && FOptions.Embedder) FOptions.Embedder->Release(target->Window);
            {
                std::lock_guard lock(FLock);
                // Window handles can be used again; a stale entry would make EmbedWindow pass over
                // a new window with the same one.
                FKnownWindows.erase(target->TopWindow);
            }
            if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser)
                component->Client->OnBeforeClose(target->Browser);
        });
    } else if (target->Popup && target->PopupAnnounced) {
        BrowserId opener = target->Opener;
        int popupId = target->PopupId;
        PostUi([this, opener, popupId, component] {
            // Looked up when the task runs, not when it is posted: if the opener has closed by
            // then, nobody is told.
            auto openerTarget = TargetById(opener);
            if (TClientPass pass(component ? &component->Gate : nullptr); pass && openerTarget && openerTarget->Browser)
                component->Client->OnBeforePopupAborted(openerTarget->Browser, popupId);
        });
    }
}

// Only asks. The browser counts as closed when Chromium reports its target gone and OnTargetGone
// runs.
void TCdpCore::CloseBrowser(const TargetPtr& target) { CloseTarget(target, 0); }

void TCdpCore::CloseTarget(const TargetPtr& target, int attempt) {
    // Chromium accepts a close and then drops it when a navigation commits in the page at
    // that moment, so the browser would never report its close: while it lives, it is asked
    // again every second, for a while.
    constexpr int kCloseAttempts = 20;
    constexpr int64_t kCloseRetryMs = 1000;
    // Ends the chain of retries once the browser has closed. It also means that a target still in
    // set-up is not closed through here.
    if (!IsLive(target)) return;
    std::weak_ptr<TCdpCore> weak = weak_from_this();
    // Sent to the browser, not to the page's session, with the page named by its target id.
    Send(nullptr, "Target.closeTarget", {{"targetId", target->TargetId}},
         [weak, target, attempt](const json&, const std::string& error) {
             auto self = weak.lock();
             if (!self) return;
             // A target that cannot be closed is gone already (or the browser is).
             if (!error.empty()) {
                 self->FinishClose(target);
                 return;
             }
             // Attempts count from 0, so the last is number 19, where 19 + 1 reaches 20. That
             // makes at most 20 requests, with a second's wait after each answer.
             if (attempt + 1 >= kCloseAttempts) return;
             self->PostUiDelayed([weak, target, attempt] {
                 if (auto core = weak.lock()) core->CloseTarget(target, attempt + 1);
             }, kCloseRetryMs);
         });
}

// Null counts as not live. The answer can be out of date as soon as the lock is released, so it
// serves to skip needless work, not to guarantee that the browser stays.
bool TCdpCore::IsLive(const TargetPtr& target) {
    std::lock_guard lock(FLock);
    return target && target->State == TTargetState::tsLive;
}

bool TCdpCore::IsLoading(const TargetPtr& target) {
    std::lock_guard lock(FLock);
    return target->Loading;
}

// Hands out a copy, so the caller can read it without the lock. On false, for a browser not live
// or an unknown frame, "out" is left as it was.
bool TCdpCore::FrameState(const TargetPtr& target, const std::string& frameId, TFrameState& out) {
    std::lock_guard lock(FLock);
    if (target->State != TTargetState::tsLive) return false;
    auto it = target->Frames.find(frameId);
    if (it == target->Frames.end()) return false;
    out = it->second;
    return true;
}

// A snapshot: a frame may go before its id is used, and CallOnFrame then answers "no such frame".
std::vector<std::string> TCdpCore::FrameIds(const TargetPtr& target) {
    std::vector<std::string> ids;
    std::lock_guard lock(FLock);
    for (auto& [id, frame] : target->Frames) ids.push_back(id);
    return ids;
}

// Runs on the reader thread. Events without a session id concern the browser and its targets; the
// others belong to a page or one of its frames.
void TCdpCore::OnCdpEvent(const std::string& method, const json& params,
                          const std::string& sessionId) {
    // Read once, at the first event, so a later change to the environment has no effect. Each
    // trace line shows the first 8 characters of the session id and at most 300 of the parameters.
    static const bool trace = std::getenv("LORIVAN_CDP_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr, "[cdp] %.8s %s %.300s\n", sessionId.c_str(), method.c_str(),
                     params.dump().c_str());
    if (sessionId.empty()) {
        if (method == "Target.attachedToTarget") {
            OnAttached(params);
        } else if (method == "Target.detachedFromTarget") {
            std::string session = StringField(params, "sessionId");
            auto target = TargetBySession(session);
            // A frame's session going away ends that frame's document, never its browser.
            if (target && target->SessionId != session) {
                OnFrameTargetDetached(target, session);
                return;
            }
            // The event may come without a target id; the session's target then supplies it. With
            // neither, the id stays empty and OnTargetGone finds nothing.
            std::string targetId = StringField(params, "targetId");
            if (targetId.empty() && target) targetId = target->TargetId;
            OnTargetGone(targetId);
        } else if (method == "Target.targetCreated") {
            if (auto info = params.find("targetInfo"); info != params.end()) OnPopupTargetCreated(*info);
        } else if (method == "Target.targetDestroyed") {
            OnTargetGone(StringField(params, "targetId"));
        } else if (method == "Target.targetCrashed") {
            // A page whose renderer has died is closed like any other, so the client gets its
            // usual OnBeforeClose.
            if (auto target = TargetByTargetId(StringField(params, "targetId"))) CloseBrowser(target);
        } else if (method == "Target.targetInfoChanged") {
            const json& info = params.at("targetInfo");
            auto target = TargetByTargetId(StringField(info, "targetId"));
            if (!target) return;
            std::string title = ReportedTargetTitle(StringField(info, "title"), StringField(info, "url"));
            bool changed;
            {
                std::lock_guard lock(FLock);
                // The title is stored in each state but reported only for a live browser; GoLive
                // passes on one that a pop-up received earlier.
                changed = target->State == TTargetState::tsLive && title != target->Title;
                target->Title = title;
            }
            if (changed)
                PostUi([target, title] {
                    auto component = target->Component;
                    if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser)
                        component->Client->OnTitleChange(target->Browser, title);
                });
        } else if (method.rfind("Browser.download", 0) == 0) {
            OnDownloadEvent(method, params);
        }
        return;
    }
    // This finds the page for a frame's session too, so the session id is handed on to show which
    // of them spoke.
    auto target = TargetBySession(sessionId);
    if (!target) return;  // a session that has gone: nothing waits for its events
    if (method == "Fetch.requestPaused") {
        std::weak_ptr<TCdpCore> weak = weak_from_this();
        // Handled on FIo so that the reader can go on. The parameters are copied into the task,
        // since the reference ends with this call. The session id goes along because a paused
        // request must be answered on the session that reported it.
        FIo.Post([weak, target, sessionId, params] {
            if (auto self = weak.lock()) self->OnRequestPaused(target, sessionId, params);
        });
    } else if (method.rfind("Network.", 0) == 0) {
        OnNetworkEvent(target, sessionId, method, params);
    } else if (method.rfind("Page.", 0) == 0 || method.rfind("Runtime.", 0) == 0) {
        OnPageEvent(target, sessionId, method, params);
    } else if (method == "Target.attachedToTarget") {
        // Flattened: a session's related targets are announced on that session.
        OnFrameTargetAttached(target, params);
    } else if (method == "Target.detachedFromTarget") {
        OnFrameTargetDetached(target, StringField(params, "sessionId"));
    } else if (method == "Inspector.targetCrashed") {
        // A frame's renderer that dies takes only its frames (the page shows them as failed).
        if (sessionId != target->SessionId)
            OnFrameTargetCrashed(target, sessionId);
        else
            CloseBrowser(target);
    }
}

// With FReady cleared, CreateBrowser refuses from now on. During our own shutdown the closed pipe
// is expected, so nothing is printed.
void TCdpCore::OnCdpClosed(const std::string& reason) {
    FReady = false;
    if (!FStopping.load()) std::fprintf(stderr, "[cdp] %s\n", reason.c_str());
    std::vector<TargetPtr> targets;
    {
        std::lock_guard lock(FLock);
        // Copied first, because FinishClose takes the lock itself and erases from FTargets.
        for (auto& [id, target] : FTargets) targets.push_back(target);
    }
    for (auto& target : targets) FinishClose(target);
}

// Blocks until the answer or the timeout, so not for the reader thread. The error pointer may be
// null.
json TCdpCore::CallOnBrowser(BrowserId id, const std::string& method, const json& params,
                             std::string* error, int timeoutMs) {
    auto target = TargetById(id);
    if (!target || !FConnection) {
        if (error) *error = "no such browser";
        return json();
    }
    return FConnection->Call(method, params, target->SessionId, timeoutMs, error);
}

json TCdpCore::CallOnFrame(BrowserId id, const std::string& frameId, const std::string& method,
                           const json& params, std::string* error, int timeoutMs) {
    auto target = TargetById(id);
    std::string session;
    if (target) {
        std::lock_guard lock(FLock);
        // Without this check SessionOfFrame would fall back to the page's session for an unknown
        // id, and the command would run on the wrong frame.
        if (target->Frames.count(frameId)) session = SessionOfFrame(*target, frameId);
    }
    if (session.empty() || !FConnection) {
        if (error) *error = "no such frame";
        return json();
    }
    return FConnection->Call(method, params, session, timeoutMs, error);
}

// An unknown browser or frame gives false, the same answer as for a frame inside the page's own
// process.
bool TCdpCore::IsOutOfProcessFrame(BrowserId id, const std::string& frameId) {
    auto target = TargetById(id);
    if (!target) return false;
    std::lock_guard lock(FLock);
    return SessionOfFrame(*target, frameId) != target->SessionId;
}

// The setting covers only targets directly below one session, so it is repeated for each frame
// session. If a page holds frame B and B holds frame C, each in its own process, C is announced on
// B's session.
void TCdpCore::AttachFramesOf(const std::string& sessionId) {
    // Only frames: workers and the like are left as they were. Each new frame target waits
    // until its session is set up.
    SendOn(sessionId, "Target.setAutoAttach",
           {{"autoAttach", true},
            {"waitForDebuggerOnStart", true},
            {"flatten", true},
            {"filter", json::array({{{"type", "iframe"}}})}});
}

// Gives a frame in a process of its own a second session under the same target. The frame arrives
// paused and is resumed last, after interception is on, so its first requests are seen.
void TCdpCore::OnFrameTargetAttached(const TargetPtr& target, const json& params) {
    const json& info = params.at("targetInfo");
    const std::string session = StringField(params, "sessionId");
    const std::string frameId = StringField(info, "targetId");
    if (session.empty()) return;
    bool closed;
    {
        std::lock_guard lock(FLock);
        // The page may have closed while the event was on its way. Its frame is then let run and
        // detached, and enters no table.
        closed = target->State == TTargetState::tsClosed || target->State == TTargetState::tsRefused;
        if (!closed && StringField(info, "type") == "iframe") {
            target->FrameSessions[session] = frameId;
            FSessions[session] = target;
            // The frame's document now comes from this session; its parent is known from
            // the parent's frameAttached.
            auto& frame = target->Frames[frameId];
            // Commands for this frame now go to its own session; SessionOfFrame prefers it to the
            // page's.
            frame.Session = session;
            frame.DefaultContext = 0;  // the old document's, in another renderer
        }
    }
    if (closed || StringField(info, "type") != "iframe") {
        SendOn(session, "Runtime.runIfWaitingForDebugger", json::object());
        SendOn({}, "Target.detachFromTarget", {{"sessionId", session}});
        return;
    }
    // The frame's documents get neither the renderer hook nor the binding: the hook's
    // scripts and the host channel belong to the main frame alone. Its navigations and
    // requests are seen as the page's own are.
    SendOn(session, "Page.enable", json::object());
    SendOn(session, "Runtime.enable", json::object());
    SendOn(session, "Network.enable", json::object());
    SendOn(session, "Fetch.enable", {{"patterns", FetchPatterns()}});
    // Lets frames nested in this one announce themselves in turn.
    AttachFramesOf(session);
    SendOn(session, "Runtime.runIfWaitingForDebugger", json::object());
}

// Does nothing for a session that is not among this target's frames, which also covers a detach
// reported twice.
void TCdpCore::OnFrameTargetDetached(const TargetPtr& target, const std::string& sessionId) {
    {
        std::lock_guard lock(FLock);
        auto it = target->FrameSessions.find(sessionId);
        if (it == target->FrameSessions.end()) return;
        target->FrameSessions.erase(it);
        FSessions.erase(sessionId);
        // Frames still shown by that session are gone with it; a frame whose document came
        // back to another session was taken over by that session's events already.
        std::vector<std::string> gone;
        for (auto& [id, frame] : target->Frames)
            if (frame.Session == sessionId) gone.push_back(id);
        for (const auto& id : gone) target->Frames.erase(id);
    }
    if (FConnection) FConnection->FailSession(sessionId, "frame gone");
}

// The frames stay listed, marked as failed and without a script context; their entries go when the
// session is detached.
void TCdpCore::OnFrameTargetCrashed(const TargetPtr& target, const std::string& sessionId) {
    std::lock_guard lock(FLock);
    for (auto& [id, frame] : target->Frames)
        if (frame.Session == sessionId) {
            frame.DefaultContext = 0;
            frame.Failed = true;
        }
}

// Stores the hook for browsers set up later; those already open get it through
// RefreshRendererHook.
void TCdpCore::SetRendererHook(TRendererHook hook) {
    std::lock_guard lock(FLock);
    FHook = std::move(hook);
}

// Replaces the script in browsers already open, with the hook run again for each. The page now
// shown keeps what it has; the new script applies from its next document.
void TCdpCore::RefreshRendererHook() {
    std::vector<TargetPtr> targets;
    {
        std::lock_guard lock(FLock);
        for (auto& [id, target] : FBrowsers) targets.push_back(target);
    }
    for (auto& target : targets) {
        std::string old;
        {
            std::lock_guard lock(FLock);
            old = target->HookScriptId;
        }
        if (!old.empty())
            Send(target, "Page.removeScriptToEvaluateOnNewDocument", {{"identifier", old}});
        AddHookScript(target);
    }
}

// Replaces the whole list, and a repeated Fetch.enable replaces a session's earlier patterns. With
// an empty list navigations still pause, because FetchPatterns puts in its Document entry
// regardless.
void TCdpCore::SetInterceptedUrlPatterns(std::vector<std::string> patterns) {
    std::vector<TargetPtr> targets;
    {
        std::lock_guard lock(FLock);
        FPatterns = std::move(patterns);
        for (auto& [id, target] : FTargets)
            if (target->State != TTargetState::tsRefused) targets.push_back(target);
    }
    // Built once for all sessions, and only after the block above has released FLock, which
    // FetchPatterns takes itself.
    json fetchPatterns = FetchPatterns();
    for (auto& target : targets) {
        Send(target, "Fetch.enable", {{"patterns", fetchPatterns}});
        std::vector<std::string> frameSessions;
        {
            std::lock_guard lock(FLock);
            // Frames in other processes have interception of their own, so the page's command does
            // not reach them and each needs the new list.
            for (auto& [session, frameId] : target->FrameSessions) frameSessions.push_back(session);
        }
        for (const auto& session : frameSessions) SendOn(session, "Fetch.enable", {{"patterns", fetchPatterns}});
    }
}

}  // namespace lorivan::platform::cdp
