/*
 * Stands between the web pages and the store: it binds a page's document by token, routes the
 * page's texts and brings the replies back. An empty text binds; a later one must match the
 * binding and then triggers a control action or goes to the store as a request. Replies pass
 * through a life object that can outlast the hub, are gathered into one posted task, and are
 * checked against the binding again before a script runs in the page. Documents, account, store
 * client and shell pointer share one re-entrant lock, while the life object's mutex keeps the hub
 * from going away during a posted task.
 */
#include "offline/OfflineHub.h"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "offline/StoreContract.h"

namespace lorivan::offline {

namespace {

using platform::BrowserId;
using platform::BrowserPtr;
using platform::FramePtr;

// Searched for as plain text, so the spelling must be exact: with a space after the colon it is
// not found.
constexpr std::string_view kDragMarker = "\"drag\":true";

// What a routed page text does.
enum class TRouteEffect {
    reCheckShell,     // the bundle sources look for updates
    reAction,         // the main window's handler
    reMeasure,        // "MEASURE" with the text after the prefix, no reply
    reTraceContinue,  // "TRACE" of a sync error, then the later rows still apply
};

struct TRouteRow {
    std::string_view Text;
    bool Prefix;  // Text is a prefix rather than the whole text
    // Gets the kind of the bound document, the activation as the page sent it, and the length of
    // the whole text in UTF-16 units, prefix included.
    bool (*Condition)(std::string_view kind, std::string_view activation, std::size_t length);
    TRouteEffect Effect;
};

bool AnyKind(std::string_view, std::string_view, std::size_t) { return true; }
bool ShellActivated(std::string_view kind, std::string_view activation, std::size_t) {
    return kind == kKindShell && activation == "1";
}
// The 12 characters of the prefix count too, which leaves 372 for the measurement itself.
bool TimingFits(std::string_view, std::string_view, std::size_t length) { return length <= 384; }
bool WebPage(std::string_view kind, std::string_view, std::size_t) { return kind == kKindWeb; }
bool ShellOrWeb(std::string_view kind, std::string_view, std::size_t) {
    return kind == kKindShell || kind == kKindWeb;
}
bool ShellPage(std::string_view kind, std::string_view, std::size_t) { return kind == kKindShell; }
// With the 11 characters of "SYNC_STATE/" counted, 129 remain for the state. A longer text is not
// cut but falls through to the store.
bool WebStateFits(std::string_view kind, std::string_view, std::size_t length) {
    return kind == kKindWeb && length <= 140;
}

// Control texts, first match wins; a row whose condition fails lets the text fall
// through to the later rows and, in the end, to the store.
constexpr TRouteRow kRoutes[] = {
    {"ONLINE", false, AnyKind, TRouteEffect::reCheckShell},
    {"OPEN_DIAGNOSTICS", false, ShellActivated, TRouteEffect::reAction},
    {"SYNC_TIMING/", true, TimingFits, TRouteEffect::reMeasure},
    {"SYNC_STATE/error/", true, WebPage, TRouteEffect::reTraceContinue},
    {"SYNC_AUTH", false, ShellOrWeb, TRouteEffect::reAction},
    {"OPEN_ONLINE", false, ShellPage, TRouteEffect::reAction},
    {"NET_LOST", false, WebPage, TRouteEffect::reAction},
    {"SYNC_STATE/", true, WebStateFits, TRouteEffect::reAction},
    {"CLOSE_OK", false, AnyKind, TRouteEffect::reAction},
    {"CLOSE_FAILED", false, AnyKind, TRouteEffect::reAction},
};

constexpr std::string_view kSyncErrorTrace = R"({"step":"cycle","code":"sync_error"})";

// Null when the argument holds another type. The index is not checked, so the caller must compare
// the argument count first.
const std::string* StringArg(const platform::TProcessMessage& message, std::size_t index) {
    return std::get_if<std::string>(&message.Args[index]);
}

}  // namespace

// May be called again: once the event is dropped, the first line returns.
void TOfflineDocument::Release() {
    if (!Cancel) return;
    Cancel->Signal();
    Cancel.reset();
}

TOfflineHub::TOfflineHub(THubPlatform platform, TOfflineAction action)
    : FPlatform(std::move(platform)), FAction(std::move(action)), FLife(std::make_shared<TLife>()) {
    FLife->Hub = this;
    // A given factory replaces the store process entirely; StoreExecutable and Processes are then
    // not used here.
    if (FPlatform.CreateStoreClient) {
        FWorker = FPlatform.CreateStoreClient();
    } else {
        std::string executable = FPlatform.StoreExecutable;
        if (executable.empty()) executable = TStoreThread::DefaultExecutable(*FPlatform.System);
        auto worker = std::make_unique<TStoreThread>(*FPlatform.Processes, std::move(executable));
        worker->Start();
        FWorker = std::move(worker);
    }
}

// Taking the life mutex also waits for a posted task in progress, since such a task holds it for
// as long as it uses the hub.
TOfflineHub::~TOfflineHub() {
    {
        // From here on no posted reply or action reaches this hub.
        std::lock_guard life(FLife->Mutex);
        FLife->Hub = nullptr;
    }
    // Both are moved out and destroyed after the hub lock is released. Waiting for the worker
    // under the lock could block for good if its callback needed the same lock.
    std::unique_ptr<IStoreClient> worker;
    std::shared_ptr<IShellServices> shell;
    {
        std::lock_guard lock(FLock);
        ClearDocuments();
        // With FWorker empty, SendToStore returns false from here on.
        worker = std::move(FWorker);
        shell = std::move(FShell);
    }
    // The store client waits for its worker; a reply callback still running meanwhile
    // may use the hub's members, which stay valid until this destructor returns.
    worker.reset();
    shell.reset();
}

void TOfflineHub::AttachShell(std::unique_ptr<IShellServices> shell) {
    std::lock_guard lock(FLock);
    FShell = std::move(shell);
}

void TOfflineHub::ClearDocuments() {
    // Destroying a document signals its event.
    FDocs.clear();
}

// False only for a message of another name. A message that is ours but fails a check is dropped
// silently and still counts as handled.
bool TOfflineHub::Receive(const BrowserPtr& browser, const FramePtr& frame,
                          const platform::TProcessMessage& message, const std::string& key) {
    if (message.Name != kOfflineMessage) return false;
    if (!browser || !frame || !frame->IsMain()) return true;

    std::lock_guard lock(FLock);
    if (FScope.empty()) return true;
    const std::string url = frame->Url();
    const std::string kind = OfflinePageKind(FOrigin, url);
    if (kind.empty()) return true;
    // A detail page must be at exactly the address given as `key`; for the other kinds the key
    // plays no part.
    if (kind == kKindDetail && url != key) return true;

    if (message.Args.size() != 3) return true;
    const std::string* token = StringArg(message, 0);
    const std::string* text = StringArg(message, 1);
    const std::string* activation = StringArg(message, 2);
    if (!token || !text || !activation) return true;
    if (!IsPageToken(*token) || Utf16Length(*text) > kMaxPageText) return true;

    const BrowserId id = browser->Identifier();
    if (text->empty()) {
        // The old entry has to go first: emplace does not replace an existing one, and Forget also
        // signals the old event and tells the store about the close.
        if (FDocs.count(id)) Forget(id);
        TOfflineDocument doc;
        doc.Token = *token;
        doc.FrameId = frame->Identifier();
        doc.Kind = kind;
        doc.Cancel = FPlatform.System->CreateNamedEvent(DocumentEventName(*token));
        // Without an event there is no binding, so later texts of this page find no entry and are
        // dropped.
        if (doc.Cancel) FDocs.emplace(id, std::move(doc));
        return true;
    }

    const auto found = FDocs.find(id);
    if (found == FDocs.end()) return true;
    const TOfflineDocument& doc = found->second;
    // The token separates documents that follow each other in one browser. The kind is taken from
    // the current address, so a page that has moved to another kind must bind again.
    if (doc.Token != *token || doc.FrameId != frame->Identifier() || doc.Kind != kind)
        return true;
    RouteText(id, doc, *text, *activation, browser, frame);
    return true;
}

// Runs under the hub lock that Receive holds, and so does an action called from here. A text that
// no row finishes goes to the store as a request.
void TOfflineHub::RouteText(BrowserId id, const TOfflineDocument& doc, const std::string& text,
                            const std::string& activation, const BrowserPtr& browser,
                            const FramePtr& frame) {
    const std::size_t length = Utf16Length(text);
    for (const TRouteRow& row : kRoutes) {
        const bool matches = row.Prefix ? std::string_view(text).starts_with(row.Text)
                                        : std::string_view(text) == row.Text;
        if (!matches || !row.Condition(doc.Kind, activation, length)) continue;
        switch (row.Effect) {
            case TRouteEffect::reCheckShell:
                CheckShell();
                return;
            case TRouteEffect::reAction:
                if (FAction) FAction(id, text);
                return;
            case TRouteEffect::reMeasure:
                // "SYNC_TIMING/abc" sends the payload "abc". Neither the result nor a full queue
                // is reported to the page.
                SendToStore(BuildPacket(std::string(kCmdMeasure), doc.Token, "0", doc.Kind,
                                        text.substr(row.Text.size())),
                            nullptr);
                return;
            case TRouteEffect::reTraceContinue:
                SendToStore(BuildPacket(std::string(kCmdTrace), doc.Token, "0", doc.Kind,
                                        std::string(kSyncErrorTrace)),
                            nullptr);
                // Goes on with the next row, not the next text. A sync error from a web page is
                // traced and then meets the "SYNC_STATE/" row: up to 140 units it reaches the
                // action handler, above that the store.
                continue;
        }
    }
    SendRequest(doc, text, activation, browser, frame);
}

void TOfflineHub::SendRequest(const TOfflineDocument& doc, const std::string& text,
                              std::string activation, const BrowserPtr& browser,
                              const FramePtr& frame) {
    // An activated request becomes "2" when it carries the drag marker and the left button is down
    // at this moment. Without the button it stays "1".
    if (activation == "1" && text.find(kDragMarker) != std::string::npos &&
        FPlatform.System->LeftMouseButtonDown())
        activation = "2";
    if (activation != "1" && activation != "2") activation = "0";

    // The callback may run after the hub is gone, so it holds only a weak life pointer and copies
    // of what it needs, not `this`. The runtime is a plain pointer and must outlive the store
    // client's callbacks.
    const std::weak_ptr<TLife> life = FLife;
    platform::IBrowserRuntime* runtime = FPlatform.Runtime;
    const std::string token = doc.Token;
    SendToStore(BuildPacket(std::string(kCmdRpc), doc.Token, activation, doc.Kind, text),
                [life, runtime, browser, frame, token](const std::string& reply) {
                    const auto alive = life.lock();
                    if (!alive) return;
                    {
                        // A task is already on its way while earlier replies wait: it takes
                        // this one too.
                        std::lock_guard ready(alive->ReadyMutex);
                        alive->Ready.push_back({browser, frame, token, reply});
                        if (alive->Ready.size() > 1) return;
                    }
                    runtime->PostTask([life] {
                        const auto alive = life.lock();
                        if (!alive) return;
                        // Held through the whole delivery, so that the destructor cannot finish
                        // while DeliverReplies works on the hub.
                        std::lock_guard guard(alive->Mutex);
                        std::vector<TReadyReply> replies;
                        {
                            std::lock_guard ready(alive->ReadyMutex);
                            // The swap empties the list, so the next reply finds itself alone and
                            // posts a new task. Three replies that arrive before the task runs are
                            // thus delivered by one task. ReadyMutex is released before the
                            // scripts run, so new replies can be queued meanwhile.
                            replies.swap(alive->Ready);
                        }
                        if (alive->Hub) alive->Hub->DeliverReplies(replies);
                    });
                });
}

// Delivers at once on the calling thread, with the same checks as a batch of one.
void TOfflineHub::DeliverReply(const BrowserPtr& browser, const FramePtr& frame,
                               const std::string& token, const std::string& reply) {
    std::vector<TReadyReply> replies{{browser, frame, token, reply}};
    DeliverReplies(replies);
}

namespace {

// Replies joined into one script are bounded, so that no single evaluation grows without
// limit when a page has many large answers waiting.
constexpr std::size_t kMaxJoinedScript = 8u * 1024u * 1024u;

}  // namespace

// Keeps the order of the replies and joins only neighbours for the same page: A1, A2, B1, A3
// become three scripts, A1 with A2, then B1, then A3.
void TOfflineHub::DeliverReplies(std::vector<TReadyReply>& replies) {
    // The receiver calls waiting for one page; each call of a joined script is guarded, so
    // that a page whose handler throws still gets the later answers.
    FramePtr pageFrame;
    std::string pageUrl;
    std::string pageKey;  // browser, frame and token of the calls waiting
    std::vector<std::string> calls;
    std::size_t callBytes = 0;
    const auto flush = [&] {
        if (calls.empty()) return;
        std::string code;
        if (calls.size() == 1) {
            code = std::move(calls.front()) + ";";
        } else {
            // The guard around a call adds 15 characters, so 16 for each call is enough to avoid
            // growing the string.
            code.reserve(callBytes + calls.size() * 16);
            for (const std::string& call : calls) code += "try{" + call + "}catch(e){}";
        }
        calls.clear();
        callBytes = 0;
        pageFrame->ExecuteJavaScript(code, pageUrl, 0);
    };

    for (TReadyReply& ready : replies) {
        const BrowserPtr& browser = ready.Browser;
        const FramePtr& frame = ready.Frame;
        // The browser or frame may have gone while the reply was on its way; such a reply is
        // dropped, its head included.
        if (!browser || !frame || !browser->IsValid() || !frame->IsValid()) continue;
        const BrowserId id = browser->Identifier();
        const std::string url = frame->Url();
        {
            // Held only for the checks. The script and the action below run after its release, so
            // this function does not hold the hub lock during them.
            std::lock_guard lock(FLock);
            const auto found = FDocs.find(id);
            if (found == FDocs.end()) continue;
            const TOfflineDocument& doc = found->second;
            // A reply to an earlier document of the same frame carries the old token and stops
            // here.
            if (doc.Token != ready.Token || doc.FrameId != frame->Identifier()) continue;
            if (OfflinePageKind(FOrigin, url) != doc.Kind) continue;
        }
        const TStoreReply parts = SplitReply(ready.Reply);
        // This head is meant for the page, not the main window: it becomes the receiver's second
        // argument, which makes the channel script pause the storage.
        const bool disk = parts.Head == kHeadDisk;
        if (!parts.Body.empty()) {
            std::string key = std::to_string(id) + "|" + frame->Identifier() + "|" + ready.Token;
            // Must come before pageFrame and pageUrl are overwritten, because flush still needs
            // those of the calls waiting.
            if (key != pageKey || url != pageUrl) flush();
            // The body is passed as a string literal, which the page parses itself. The "?." makes
            // the call do nothing when the document has no such receiver.
            std::string call = "window[\"__lvReceive" + ready.Token + "\"]?.(" + JsonString(parts.Body);
            if (disk) call += ",true";
            call += ")";
            // With 5 MiB waiting, a call of 4 MiB first sends off the 5. A single call above the
            // limit is not split but runs alone.
            if (!calls.empty() && callBytes + call.size() > kMaxJoinedScript) flush();
            pageFrame = frame;
            pageUrl = url;
            pageKey = std::move(key);
            callBytes += call.size();
            calls.push_back(std::move(call));
        }
        // One reply can have both parts: the body goes to the page and the head to the action
        // handler.
        if (!parts.Head.empty() && !disk && FAction) {
            // The page has its answer before the main window acts on the head.
            flush();
            FAction(id, parts.Head);
        }
    }
    flush();
}

// Without a bound document only the pinned bundle is dropped, and no close packet is sent.
void TOfflineHub::Forget(BrowserId id) {
    std::lock_guard lock(FLock);
    if (FShell) FShell->Unpin(id);
    const auto found = FDocs.find(id);
    if (found == FDocs.end()) return;
    // Moved out because erase ends the entry, while the close packet still needs its token and
    // kind.
    TOfflineDocument doc = std::move(found->second);
    FDocs.erase(found);
    // The signal does not pass through the store client's queue, so packets sent earlier do not
    // hold it up as they may the close packet.
    doc.Release();
    SendToStore(BuildPacket(std::string(kCmdClose), doc.Token, "0", doc.Kind, {}), nullptr);
}

void TOfflineHub::CheckShell() {
    std::lock_guard lock(FLock);
    if (FShell) FShell->CheckShell();
}

std::string TOfflineHub::ShellInfo(BrowserId id) {
    std::lock_guard lock(FLock);
    return FShell ? FShell->ShellInfo(id) : std::string();
}

// Returns a shared copy, so a resource event can use the shell without the lock even if
// AttachShell or the destructor replaces the member meanwhile.
std::shared_ptr<IShellServices> TOfflineHub::Shell() {
    std::lock_guard lock(FLock);
    return FShell;
}

// The three resource events run on the runtime's I/O thread, outside the hub lock.
std::optional<platform::TResourceResponse> TOfflineHub::Resource(
    const BrowserPtr& browser, const FramePtr& frame, const platform::TResourceRequest& request) {
    const auto shell = Shell();
    return shell ? shell->Resource(browser, frame, request) : std::nullopt;
}

std::shared_ptr<platform::IResponseFilter> TOfflineHub::Response(
    const BrowserPtr& browser, const FramePtr& frame, const platform::TResourceRequest& request,
    const platform::TResponseInfo& response) {
    const auto shell = Shell();
    return shell ? shell->Response(browser, frame, request, response) : nullptr;
}

void TOfflineHub::CompleteRequest(const BrowserPtr& browser, const FramePtr& frame,
                                  const platform::TResourceRequest& request,
                                  const platform::TResponseInfo& response,
                                  platform::TUrlRequestStatus status, std::int64_t received) {
    if (const auto shell = Shell())
        shell->CompleteRequest(browser, frame, request, response, status, received);
}

std::string TOfflineHub::Origin() {
    std::lock_guard lock(FLock);
    return FOrigin;
}

std::string TOfflineHub::Scope() {
    std::lock_guard lock(FLock);
    return FScope;
}

TOfflineDocument* TOfflineHub::Document(BrowserId id) {
    std::lock_guard lock(FLock);
    const auto found = FDocs.find(id);
    return found == FDocs.end() ? nullptr : &found->second;
}

// Scope and origin are read under one lock, so a packet names one account and not a mix of two. It
// keeps the account of the moment it was built.
std::string TOfflineHub::BuildPacket(const std::string& command, const std::string& token,
                                     const std::string& activation, const std::string& kind,
                                     const std::string& payload) {
    std::lock_guard lock(FLock);
    return JoinRequest({command, token, activation, kind, FScope, FOrigin, payload});
}

// The lock is re-entrant, which lets Receive and Forget call this while holding it.
bool TOfflineHub::SendToStore(std::string packet, TOfflineResult reply) {
    std::lock_guard lock(FLock);
    return FWorker && FWorker->Send(std::move(packet), std::move(reply));
}

// The handler is looked up when the task runs, not when it is posted. Unlike an action from
// RouteText, it is called here under the life mutex and without taking the hub lock.
void TOfflineHub::PostAction(BrowserId id, std::string action) {
    const std::weak_ptr<TLife> life = FLife;
    FPlatform.Runtime->PostTask([life, id, action = std::move(action)] {
        const auto alive = life.lock();
        if (!alive) return;
        std::lock_guard guard(alive->Mutex);
        if (alive->Hub && alive->Hub->FAction) alive->Hub->FAction(id, action);
    });
}

std::uint64_t TOfflineHub::TickCount() { return FPlatform.System->TickCount64(); }

}  // namespace lorivan::offline
