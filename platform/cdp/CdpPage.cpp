// Page, frame and script events of a browser's session, and script execution.
#include <cstdio>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/RendererScript.h"

namespace lorivan::platform::cdp {

namespace {

// Runs `call` on the UI thread with the browser's client, while the component lives.
template <typename F>
void ToClient(TCdpCore& core, const TargetPtr& target, F call) {
    // The target and the call are captured by value, and the checks run when the task does. An
    // event queued while the target was live is therefore dropped if the target has closed, or
    // lost its component or browser, by then.
    core.PostUi([target, call = std::move(call)] {
        auto component = target->Component;
        if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser &&
            target->State == TTargetState::tsLive)
            call(*component->Client, target->Browser);
    });
}

// Works depth first and leaves the frame itself in place. With B a child of A and C a child of B,
// a call for A erases C, then B, and keeps A. The caller must hold FLock.
void RemoveDescendants(TTarget& target, const std::string& frameId) {
    // The ids are copied out first because erasing from the map inside the loop over it would
    // invalidate the iterator, and the recursion erases too.
    std::vector<std::string> gone;
    for (auto& [id, frame] : target.Frames)
        if (frame.ParentId == frameId) gone.push_back(id);
    for (const auto& id : gone) {
        RemoveDescendants(target, id);
        target.Frames.erase(id);
    }
}

}  // namespace

// Each branch changes the frame table under FLock, and the branches that notify the client leave
// the locked block before they build the frame object and post. The client therefore hears of a
// change only after the table holds it.
void TCdpCore::OnPageEvent(const TargetPtr& target, const std::string& sessionId,
                           const std::string& method, const json& params) {
    // Frames are kept by the session that reports them: empty for the browser's own.
    const std::string session = sessionId == target->SessionId ? std::string() : sessionId;
    if (method == "Page.frameAttached") {
        std::lock_guard lock(FLock);
        // Indexing creates the entry if needed; a frame already known keeps its other fields, such
        // as its address and held scripts.
        auto& frame = target->Frames[StringField(params, "frameId")];
        frame.ParentId = StringField(params, "parentFrameId");
        frame.Session = session;
    } else if (method == "Page.frameDetached") {
        std::lock_guard lock(FLock);
        std::string frameId = StringField(params, "frameId");
        // The target's id doubles as the id of its main frame, whose entry must outlast a detach
        // because other code looks it up by that id.
        if (frameId == target->TargetId) return;
        // A frame whose document moves to another renderer stays; its new session reports it.
        if (StringField(params, "reason") == "swap") return;
        RemoveDescendants(*target, frameId);
        target->Frames.erase(frameId);
    } else if (method == "Page.frameStartedLoading") {
        std::lock_guard lock(FLock);
        std::string frameId = StringField(params, "frameId");
        auto& frame = target->Frames[frameId];
        // Clears what the previous load left, so that the stop event judges this load alone.
        frame.Committed = false;
        frame.Failed = false;
        frame.Status = 0;
        if (frameId == target->TargetId) target->Loading = true;
    } else if (method == "Page.frameNavigated") {
        const json& info = params.at("frame");
        std::string frameId = StringField(info, "id");
        // Set when the browser shows an error page in place of the document. The client is then
        // told the address that failed, not that of the error page.
        std::string url = StringField(info, "unreachableUrl");
        bool errorPage = !url.empty();
        // The fragment is reported apart from the address and has to be joined on: "page" and
        // "#part" give "page#part".
        if (url.empty()) url = StringField(info, "url") + StringField(info, "urlFragment");
        {
            std::lock_guard lock(FLock);
            // A new document has no frames yet: those of the old one are gone.
            RemoveDescendants(*target, frameId);
            auto& frame = target->Frames[frameId];
            // An event without a parent leaves the known one alone, so the frame can still be
            // found as a descendant.
            if (std::string parent = StringField(info, "parentId"); !parent.empty()) frame.ParentId = parent;
            // The session that commits the document takes the frame over; from here on, a stop
            // reported by the previous one is ignored.
            frame.Session = session;
            frame.Name = StringField(info, "name");
            frame.Url = url;
            frame.Committed = true;
            // The flag is only set here, not cleared, so a failure noted since the load started
            // survives the commit.
            if (errorPage) frame.Failed = true;
        }
        auto frame = MakeFrame(target, frameId);
        ToClient(*this, target, [frame, url](IBrowserClient& client, const BrowserPtr& browser) {
            client.OnAddressChange(browser, frame, url);
        });
    } else if (method == "Page.navigatedWithinDocument") {
        std::string frameId = StringField(params, "frameId");
        std::string url = StringField(params, "url");
        {
            std::lock_guard lock(FLock);
            // The document stays the same, so its child frames and script context are kept.
            // Committed is not set either, so this event alone brings no load end.
            target->Frames[frameId].Url = url;
        }
        auto frame = MakeFrame(target, frameId);
        ToClient(*this, target, [frame, url](IBrowserClient& client, const BrowserPtr& browser) {
            client.OnAddressChange(browser, frame, url);
        });
    } else if (method == "Page.frameStoppedLoading") {
        std::string frameId = StringField(params, "frameId");
        bool report = false;
        int status = 0;
        {
            std::lock_guard lock(FLock);
            auto& frame = target->Frames[frameId];
            // Only the renderer that shows the frame ends its load (the one it left may
            // report a stop as well).
            if (frame.Session != session) return;
            // A load that committed nothing, or that failed, ends without OnLoadEnd.
            report = frame.Committed && !frame.Failed;
            status = frame.Status;
            // Makes the report happen once per commit: after start, navigate and stop, a second
            // stop finds false here and reports nothing.
            frame.Committed = false;
            if (frameId == target->TargetId) target->Loading = false;
        }
        if (report) {
            auto frame = MakeFrame(target, frameId);
            ToClient(*this, target, [frame, status](IBrowserClient& client, const BrowserPtr& browser) {
                client.OnLoadEnd(browser, frame, status);
            });
        }
    } else if (method == "Page.windowOpen") {
        TWindowOpen open;
        open.Url = StringField(params, "url");
        open.Name = StringField(params, "windowName");
        open.UserGesture = params.value("userGesture", false);
        if (auto it = params.find("windowFeatures"); it != params.end() && it->is_array())
            for (const auto& feature : *it)
                if (feature.is_string()) open.Features.push_back(feature.get<std::string>());
        // The pop-up's target is announced separately, before or after this event; OnWindowOpen
        // pairs the two in either order.
        OnWindowOpen(target, std::move(open));
    } else if (method == "Runtime.executionContextCreated") {
        const json& context = params.at("context");
        auto aux = context.find("auxData");
        // Only the page's own script world counts. Isolated worlds have contexts in the same
        // frame, and recording one would send host scripts to the wrong world.
        if (aux == context.end() || !aux->is_object() || !aux->value("isDefault", false)) return;
        std::string frameId = StringField(*aux, "frameId");
        int id = context.value("id", 0);
        {
            std::lock_guard lock(FLock);
            auto& frame = target->Frames[frameId];
            frame.DefaultContext = id;
            frame.Session = session;
        }
        // Called once the context is recorded and the lock released, since scripts held for a
        // child frame cannot run until it has a context.
        RunHeldScripts(target, frameId);
    } else if (method == "Runtime.executionContextDestroyed") {
        // Context ids are counted per renderer: only the reporting session's are meant.
        int id = params.value("executionContextId", 0);
        std::lock_guard lock(FLock);
        // Zero means no context. If the new document's context 5 was recorded before the end of
        // context 3 is reported, the ids differ and 5 stays.
        for (auto& [frameId, frame] : target->Frames)
            if (frame.DefaultContext == id && frame.Session == session) frame.DefaultContext = 0;
    } else if (method == "Runtime.executionContextsCleared") {
        std::lock_guard lock(FLock);
        // This event names no context, so every frame of the reporting session loses its own.
        for (auto& [frameId, frame] : target->Frames)
            if (frame.Session == session) frame.DefaultContext = 0;
    } else if (method == "Runtime.bindingCalled") {
        // The binding lives in the browser's own session only; a frame of another
        // renderer never reaches the host.
        if (session.empty()) OnBindingCalled(target, params);
    }
}

void TCdpCore::OnBindingCalled(const TargetPtr& target, const json& params) {
    if (StringField(params, "name") != FBindingName) return;
    int context = params.value("executionContextId", 0);
    {
        // Only the main frame's own page world may talk to the host.
        std::lock_guard lock(FLock);
        auto main = target->Frames.find(target->TargetId);
        // A missing id reads as 0 and would equal the 0 of a main frame that has no context, so it
        // is refused first.
        if (context == 0 || main == target->Frames.end() || main->second.DefaultContext != context)
            return;
    }
    TProcessMessage message;
    if (!ParseProcessMessage(StringField(params, "payload"), message, true)) return;
    // A message with an empty name carries the page title as its single string argument; it is
    // handled here and not passed on as a process message.
    if (message.Name.empty()) {
        if (message.Args.size() != 1 || !std::holds_alternative<std::string>(message.Args[0])) return;
        std::string title = std::get<std::string>(message.Args[0]);
        {
            std::lock_guard lock(FLock);
            // A repeated title is not reported again.
            if (title == target->Title) return;
            target->Title = title;
        }
        ToClient(*this, target, [title](IBrowserClient& client, const BrowserPtr& browser) {
            client.OnTitleChange(browser, title);
        });
        return;
    }
    auto frame = MakeFrame(target, target->TargetId);
    ToClient(*this, target, [frame, message](IBrowserClient& client, const BrowserPtr& browser) {
        client.OnProcessMessageReceived(browser, frame, message);
    });
}

// Runs the code now, holds it, or drops it without notice if the target is not live, the frame is
// unknown, or a child frame has no context yet.
void TCdpCore::ExecuteJavaScript(const TargetPtr& target, const std::string& frameId,
                                 const std::string& code, const std::string& scriptUrl,
                                 int) {
    std::string url;
    // White space would cut the source name short, and a line break would end the comment and let
    // the rest run as code. "my script.js" becomes "myscript.js".
    for (char c : scriptUrl)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') url += c;
    // The code may hold a secret (the login script): one copy, sized so that it never
    // reallocates, wiped when it goes (TWipedText).
    static constexpr const char* kSourceUrlMark = "\n//# sourceURL=";
    std::string text;
    // The mark is 15 characters long, so 100 characters of code with an 11-character name reserve
    // 126.
    text.reserve(code.size() + std::char_traits<char>::length(kSourceUrlMark) + url.size());
    text += code;
    if (!url.empty()) {
        // The mark starts with a line break so that code ending in a line comment does not swallow
        // it.
        text += kSourceUrlMark;
        text += url;
    }
    TWipedText source(std::move(text));
    int contextId = 0;
    std::string session;
    {
        std::lock_guard lock(FLock);
        if (target->State != TTargetState::tsLive) return;
        auto it = target->Frames.find(frameId);
        if (it == target->Frames.end()) return;
        // A page whose navigation waits for the client's decision is not touched until
        // the decision is made.
        if (it->second.HeldNavigations > 0) {
            // RunHeldScripts sends these later, in the order they were added.
            it->second.HeldScripts.push_back(std::move(source));
            return;
        }
        contextId = it->second.DefaultContext;
        // Without a context id the script runs in the session's main page. That suits the main
        // frame, but a child frame's script would land in the wrong document.
        if (contextId == 0 && frameId != target->TargetId) return;
        // Read under the same lock as the context id, because the id means something only within
        // its session.
        session = SessionOfFrame(*target, frameId);
    }
    EvaluateNow(session, contextId, source.Text());
}

void TCdpCore::EvaluateNow(const std::string& sessionId, int contextId, const std::string& code) {
    // Built member by member: an initializer list would leave a copy of the code behind.
    json params = json::object();
    params["expression"] = json::string_t();
    // Assigns straight into the string inside the JSON value, so no temporary value holds the
    // code.
    params["expression"].get_ref<json::string_t&>() = code;
    params["silent"] = true;
    if (contextId != 0) params["contextId"] = contextId;
    if (!FConnection) {
        // With no connection there is no SendWiped to clear the code, so it is wiped here.
        WipeJsonStrings(params);
        return;
    }
    FConnection->SendWiped("Runtime.evaluate", std::move(params), sessionId);
}

// Does nothing while a navigation is still held or a child frame lacks a context; the scripts then
// stay queued for a later call.
void TCdpCore::RunHeldScripts(const TargetPtr& target, const std::string& frameId) {
    std::vector<TWipedText> scripts;
    int contextId = 0;
    std::string session;
    {
        std::lock_guard lock(FLock);
        auto it = target->Frames.find(frameId);
        if (it == target->Frames.end() || it->second.HeldNavigations > 0) return;
        contextId = it->second.DefaultContext;
        if (contextId == 0 && frameId != target->TargetId) return;
        // Taking the whole queue under the lock means a second call finds it empty and no script
        // runs twice.
        scripts.swap(it->second.HeldScripts);
        session = SessionOfFrame(*target, frameId);
    }
    for (auto& script : scripts) EvaluateNow(session, contextId, script.Text());
}

void TCdpCore::LoadUrl(const TargetPtr& target, const std::string& url) {
    if (!IsLive(target)) return;
    // No reply is awaited here; the progress of the load arrives as events in OnPageEvent.
    Send(target, "Page.navigate", {{"url", url}});
}

void TCdpCore::Reload(const TargetPtr& target) {
    if (!IsLive(target)) return;
    // An ordinary reload, which may use cached resources.
    Send(target, "Page.reload", {{"ignoreCache", false}});
}

}  // namespace lorivan::platform::cdp
