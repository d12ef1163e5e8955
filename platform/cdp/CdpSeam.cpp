/*
 * Puts the protocol core behind the platform's browser interfaces; the objects here keep little
 * state and pass calls on to the core. The runtime and its components share ownership of the core,
 * while browser and frame objects hold the core and their target weakly, so a client may keep them
 * after the browser has closed. Calls on such a leftover object do nothing or give an empty
 * result. Events take the other way: the core reaches the client through the component state,
 * whose gate is closed before the component goes away.
 */
#include "platform/cdp/CdpSeam.h"

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"

namespace lorivan::platform::cdp {

namespace {

// A frame is only an id with weak links to its target and core, so several objects may stand for
// the same frame. Identifier and IsMain come from the object itself and work after the frame is
// gone; the rest asks the core at each call.
class TCdpFrame : public IFrame {
public:
    TCdpFrame(std::weak_ptr<TCdpCore> core, std::weak_ptr<TTarget> target, std::string id, bool main)
        : FCore(std::move(core)), FTarget(std::move(target)), FId(std::move(id)), FMain(main) {}

    // The state is fetched only to learn whether the core still knows the frame; its content is
    // dropped.
    bool IsValid() const override {
        TFrameState state;
        return Query(state);
    }
    bool IsMain() const override { return FMain; }
    std::string Identifier() const override { return FId; }
    std::string Url() const override {
        TFrameState state;
        return Query(state) ? state.Url : std::string();
    }
    void ExecuteJavaScript(const std::string& code, const std::string& scriptUrl,
                           int startLine) override {
        auto core = FCore.lock();
        auto target = FTarget.lock();
        if (core && target) core->ExecuteJavaScript(target, FId, code, scriptUrl, startLine);
    }

private:
    // Both weak pointers are locked for the length of the call, so neither object can go away
    // while the core fills in the state. `state` is meaningful only when this returns true.
    bool Query(TFrameState& state) const {
        auto core = FCore.lock();
        auto target = FTarget.lock();
        return core && target && core->FrameState(target, FId, state);
    }
    std::weak_ptr<TCdpCore> FCore;
    std::weak_ptr<TTarget> FTarget;
    std::string FId;
    bool FMain;
};

class TCdpBrowser : public IBrowser {
public:
    // The identity is copied from the target here, so Identifier, OpenerId and the like can still
    // answer after the target is gone. The main frame of a page has the same id as its target,
    // which is why TargetId serves as the frame id.
    TCdpBrowser(std::weak_ptr<TCdpCore> core, const TargetPtr& target)
        : FCore(std::move(core)), FTarget(target), FId(target->Id), FPopup(target->Popup),
          FOpener(target->Opener), FParent(target->Parent), FPopupId(target->PopupId),
          FMainFrameId(target->TargetId) {}

    BrowserId Identifier() const override { return FId; }
    bool IsValid() const override {
        auto core = FCore.lock();
        auto target = FTarget.lock();
        return core && target && core->IsLive(target);
    }
    bool IsPopup() const override { return FPopup; }
    BrowserId OpenerId() const override { return FOpener; }
    int PopupId() const override { return FPopupId; }
    NativeWindow HostWindow() const override { return FParent; }
    // Never null: a closed browser gives a frame that is no longer valid.
    FramePtr MainFrame() override {
        return std::make_shared<TCdpFrame>(FCore, FTarget, FMainFrameId, true);
    }
    // MakeFrame does not check that a frame exists, so the id is first looked for among the frames
    // the core knows; an unknown id gives null.
    FramePtr FrameByIdentifier(const std::string& id) override {
        auto core = FCore.lock();
        auto target = FTarget.lock();
        if (!core || !target) return nullptr;
        for (const auto& frameId : core->FrameIds(target))
            if (frameId == id) return core->MakeFrame(target, id);
        return nullptr;
    }
    std::vector<FramePtr> Frames() override {
        std::vector<FramePtr> frames;
        auto core = FCore.lock();
        auto target = FTarget.lock();
        if (!core || !target) return frames;
        for (const auto& id : core->FrameIds(target)) frames.push_back(core->MakeFrame(target, id));
        return frames;
    }
    void LoadUrl(const std::string& url) override {
        With([&](TCdpCore& core, const TargetPtr& target) { core.LoadUrl(target, url); });
    }
    void Reload() override {
        With([&](TCdpCore& core, const TargetPtr& target) { core.Reload(target); });
    }
    bool IsLoading() const override {
        auto core = FCore.lock();
        auto target = FTarget.lock();
        return core && target && core->IsLoading(target);
    }
    void CloseBrowser() override {
        With([&](TCdpCore& core, const TargetPtr& target) { core.CloseBrowser(target); });
    }
    void SetWindowBounds(const TRect& bounds) override {
        With([&](TCdpCore& core, const TargetPtr& target) { core.SetWindowBounds(target, bounds); });
    }
    void SetWindowTitle(const std::string& title) override {
        With([&](TCdpCore& core, const TargetPtr& target) { core.SetWindowTitle(target, title); });
    }
    void Focus() override {
        With([&](TCdpCore& core, const TargetPtr& target) { core.Focus(target); });
    }
    // Returns null without calling `client` if the browser is gone or no frame is given. Only the
    // frame's identifier is passed on, not the object.
    UrlRequestPtr StartUrlRequest(const FramePtr& frame, const TUrlRequest& request,
                                  TUrlRequestClient client) override {
        auto core = FCore.lock();
        auto target = FTarget.lock();
        if (!core || !target || !frame) return nullptr;
        return core->StartUrlRequest(target, frame->Identifier(), request, std::move(client));
    }

private:
    // Runs the call with both objects held, or drops it silently when either is gone. Commands
    // without a result go through here, so callers cannot tell a dropped command from one carried
    // out.
    template <typename F>
    void With(F call) {
        auto core = FCore.lock();
        auto target = FTarget.lock();
        if (core && target) call(*core, target);
    }
    std::weak_ptr<TCdpCore> FCore;
    std::weak_ptr<TTarget> FTarget;
    BrowserId FId;
    bool FPopup;
    BrowserId FOpener;
    NativeWindow FParent;
    int FPopupId;
    std::string FMainFrameId;
};

// FState is shared with the targets this component creates, and comparing its pointer decides
// which browsers belong here, since one core serves several components.
class TCdpComponent : public IBrowserComponent {
public:
    TCdpComponent(std::shared_ptr<TCdpCore> core, IBrowserClient& client)
        : FCore(std::move(core)), FState(std::make_shared<TComponentState>()) {
        // Stored as a plain pointer: the client must live until the gate is closed, by StopEvents
        // or by the destructor.
        FState->Client = &client;
    }
    // Waits for an event that is running in the client on another thread; none starts after.
    ~TCdpComponent() override { FState->Gate.Close(); }
    // Stops the events only; browsers that are open stay open until they are closed separately.
    void StopEvents() override { FState->Gate.Close(); }

    bool CreateBrowser(const TCreateBrowserParams& params) override {
        return FCore->CreateBrowser(FState, params);
    }
    // Ids are looked up across the whole core, so the owner is compared as well: the id of another
    // component's browser gives null, as does that of a browser no longer live.
    BrowserPtr FindBrowser(BrowserId id) override {
        auto target = FCore->TargetById(id);
        if (!target || target->Component != FState || !FCore->IsLive(target)) return nullptr;
        return target->Browser;
    }
    int BrowserCount() override { return int(FCore->TargetsOf(FState.get()).size()); }
    void CloseAllBrowsers() override {
        for (auto& target : FCore->TargetsOf(FState.get())) FCore->CloseBrowser(target);
    }
    // The test for 0 keeps an unset OwnBrowser of 0 from matching an id of 0.
    bool IsOwnBrowser(BrowserId id) override { return id != 0 && FState->OwnBrowser == id; }
    void ResizeBrowser(BrowserId id, const TRect& bounds) override {
        auto target = FCore->TargetById(id);
        if (target && target->Component == FState) FCore->Resize(target, bounds);
    }

private:
    std::shared_ptr<TCdpCore> FCore;
    std::shared_ptr<TComponentState> FState;
};

class TCdpRuntime : public IBrowserRuntime {
public:
    explicit TCdpRuntime(TCdpRuntimeOptions options)
        : FCore(std::make_shared<TCdpCore>(std::move(options))) {}
    // Components share the core and can outlive the runtime, so dropping FCore may not destroy it;
    // the explicit call ends the work. It also runs after a Shutdown made by the program, so the
    // core has to accept a second call.
    ~TCdpRuntime() override { FCore->Shutdown(); }

    bool Start(const TRuntimeSettings& settings) override { return FCore->Start(settings); }
    void Shutdown() override { FCore->Shutdown(); }
    bool IsReady() const override { return FCore->IsReady(); }
    std::unique_ptr<IBrowserComponent> CreateComponent(IBrowserClient& client) override {
        return std::make_unique<TCdpComponent>(FCore, client);
    }
    void SetRendererHook(TRendererHook hook) override { FCore->SetRendererHook(std::move(hook)); }
    void RefreshRendererHook() override { FCore->RefreshRendererHook(); }
    void SetInterceptedUrlPatterns(const std::vector<std::string>& patterns) override {
        FCore->SetInterceptedUrlPatterns(patterns);
    }
    void SetObservedUrlPatterns(const std::vector<std::string>& patterns) override {
        FCore->SetObservedUrlPatterns(patterns);
    }
    void PostTask(std::function<void()> task) override { FCore->PostUi(std::move(task)); }
    void PostDelayedTask(std::function<void()> task, int64_t delayMs) override {
        FCore->PostUiDelayed(std::move(task), delayMs);
    }
    bool OnUiThread() const override { return FCore->OnUiThread(); }

    std::shared_ptr<TCdpCore> Core() { return FCore; }

private:
    std::shared_ptr<TCdpCore> FCore;
};

}  // namespace

// The browser class is local to this file, so the core creates its browser objects through this
// function. Passing the core weakly avoids a cycle, as the target itself holds the browser object.
std::shared_ptr<IBrowser> MakeBrowserObject(std::weak_ptr<TCdpCore> core, const TargetPtr& target) {
    return std::make_shared<TCdpBrowser>(std::move(core), target);
}

// Makes an object for any id without asking whether the frame exists; IsValid tells that later. It
// relies on the core being owned by a shared_ptr, as otherwise weak_from_this would give an empty
// pointer and the frame would never be valid.
FramePtr TCdpCore::MakeFrame(const TargetPtr& target, const std::string& frameId) {
    return std::make_shared<TCdpFrame>(weak_from_this(), target, frameId, frameId == target->TargetId);
}

std::unique_ptr<IBrowserRuntime> CreateCdpRuntime(TCdpRuntimeOptions options) {
    return std::make_unique<TCdpRuntime>(std::move(options));
}

// The cast gives null for another kind of runtime. The result shares ownership, so a caller that
// keeps it also keeps the core alive beyond the runtime, though shut down.
std::shared_ptr<TCdpCore> CoreOf(IBrowserRuntime& runtime) {
    auto* cdp = dynamic_cast<TCdpRuntime*>(&runtime);
    return cdp ? cdp->Core() : nullptr;
}

}  // namespace lorivan::platform::cdp
