/*
 * Lets a mailbox page hand an attachment to the desktop as a dragged file. Configure gives a
 * main-frame document its token and script; the page's messages arrive in Receive, which checks
 * them, starts the download and watches the mouse button. DownloadFinished then starts the drag if
 * the button is still down, or reports "ready" for another press. Reset raises FSerial, by which
 * late callbacks know that their request was replaced, and clears FDragAllowed, which calls off a
 * drag still queued. Callbacks hold weak pointers, so the object must be owned by a shared_ptr.
 */
#include "desktop/AttachmentDrag.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "desktop/DragRules.h"
#include "desktop/UrlRules.h"
#include "main/AutoLoginUrls.h"

namespace lorivan::desktop {

namespace fs = std::filesystem;

namespace {

std::string Json(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Null when the argument is missing or holds another type, so callers can test both cases at once.
const std::string* StringArg(const platform::TProcessMessage& message, std::size_t index) {
    if (index >= message.Args.size()) return nullptr;
    return std::get_if<std::string>(&message.Args[index]);
}

// The page's side of the message. It keeps the send function in a constant when it loads and does
// nothing in subframes. A non-empty URL must be an attachment address of the page's own origin,
// come with a usable file name and follow a recent user action. An empty URL means "released or
// cancelled" and skips those three checks. The result true says that the message was sent, not
// that a drag has begun.
constexpr const char* kFunctionScript = R"JS((() => {
  "use strict";
  const send = typeof __lvSend === "function" ? __lvSend : null;
  if (send === null || window !== window.top) return;
  const MAILBOX = ["/ps/plugin-email-klient-schranka", "/ps/plugin-email-klient-schranka.php",
                   "/ps/plugin-email-klient-schranka-mobil", "/ps/plugin-email-klient-schranka-mobil.php"];
  const GUID = /^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$/;
  const ID = /^[A-Za-z0-9_-]{0,128}$/;
  const page = () => {
    let url;
    try { url = new URL(String(location.href)); } catch { return null; }
    return url.protocol === "https:" && url.hostname !== "" && url.username === "" && url.password === "" &&
      MAILBOX.includes(url.pathname) ? url : null;
  };
  const isAttachment = (origin, s) => {
    if (typeof s !== "string" || s.length > 4096) return false;
    for (let i = 0; i < s.length; ++i) {
      const c = s.charCodeAt(i);
      if (c <= 0x20 || c === 0x7f || c === 0x23 || c === 0x5c) return false;
    }
    let url;
    try { url = new URL(s); } catch { return false; }
    if (url.origin !== origin || url.username !== "" || url.password !== "" ||
        url.pathname !== "/ps/ajax-email-klient" || !s.includes("?")) return false;
    const seen = new Map();
    for (const piece of s.slice(s.indexOf("?") + 1).split("&")) {
      const eq = piece.indexOf("=");
      if (eq < 1) return false;
      const name = piece.slice(0, eq), value = piece.slice(eq + 1);
      if (seen.has(name) || !["akce", "v", "id", "id_koncept", "id_ucet"].includes(name)) return false;
      if (name.startsWith("id") && !ID.test(value)) return false;
      seen.set(name, value);
    }
    return seen.get("akce") === "stahnout_prilohu" && seen.get("v") === "2" && !!seen.get("id");
  };
  const isName = (s) => {
    if (typeof s !== "string") return false;
    const chars = Array.from(s);
    if (chars.length < 1 || chars.length > 180) return false;
    if (" .".includes(chars[0]) || " .".includes(chars[chars.length - 1])) return false;
    for (const c of chars) if (c.charCodeAt(0) < 0x20 || "\"*/:<>?\\|".includes(c)) return false;
    const stem = s.split(".")[0].trim().toUpperCase();
    if (["CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"].includes(stem)) return false;
    return !(Array.from(stem).length === 4 && /^(COM|LPT)[0-9\u00b9\u00b2\u00b3]$/.test(stem));
  };
  const active = () => {
    try { return !!(navigator.userActivation && navigator.userActivation.isActive); } catch { return false; }
  };
  window.__lorivanAttachmentDrag = function (...args) {
    if (args.length !== 4 || !args.every((a) => typeof a === "string")) return false;
    const [token, id, url, name] = args;
    if (token.length !== 38 || !GUID.test(id)) return false;
    const here = page();
    if (here === null) return false;
    if (url !== "" && (!isAttachment(here.origin, url) || !isName(name) || !active())) return false;
    try { send("Lorivan.AttachmentDrag", [token, id, url, name]); } catch { return false; }
    return true;
  };
})();
)JS";

// Begins with a semicolon because BuildDragScript puts the opening of the function and the token
// and origin constants in front; the last line closes that function. activeId names the press
// under way: a release or Escape sends it back with an empty URL, and a status other than
// "dragging" for the same id clears it. The listeners use the capture phase, so they run before
// handlers deeper in the page.
constexpr const char* kDragScriptBody = R"JS(;
  const PATH = /^\/ps\/plugin-email-klient-schranka(-mobil)?(\.php)?$/;
  if (window !== window.top || location.origin !== origin || !PATH.test(location.pathname)) return;
  let activeId = "";
  const stop = () => {
    if (activeId !== "" && typeof window.__lorivanAttachmentDrag === "function")
      window.__lorivanAttachmentDrag(token, activeId, "", "");
    activeId = "";
  };
  for (const type of ["pointerup", "mouseup", "pointercancel"]) document.addEventListener(type, stop, true);
  document.addEventListener("keydown", (event) => { if (event.key === "Escape") stop(); }, true);
  window.VantorelleLorivanDragAttachment = function (url, name, id) {
    if (typeof window.__lorivanAttachmentDrag !== "function" ||
        window.__lorivanAttachmentDrag(token, id, url, name) !== true) return false;
    activeId = id;
    return true;
  };
  // Once the desktop drags the file, the press ends in this page without a click and
  // without a drag of the page's own.
  let swallowClick = false;
  document.addEventListener("click", (event) => {
    if (!swallowClick) return;
    swallowClick = false;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
  document.addEventListener("dragstart", (event) => { if (activeId !== "") event.preventDefault(); }, true);
  window.__lorivanAttachmentDragStatus = function (key, id, state) {
    if (key !== token) return;
    if (state === "dragging") swallowClick = true;
    if (id === activeId && state !== "dragging") activeId = "";
    window.dispatchEvent(new CustomEvent("lorivan-attachment-drag", { detail: { id, state } }));
  };
})();
)JS";

}  // namespace

std::string DragFunctionScript() { return kFunctionScript; }
void RegisterDragFunction(platform::IRendererContext& context) { context.AddScript(kFunctionScript); }

// Token and origin pass through Json, so neither can end its string literal early, whatever
// characters it contains.
std::string BuildDragScript(const std::string& token, const std::string& origin) {
    return "(()=>{const token=" + Json(token) + ",origin=" + Json(origin) + kDragScriptBody;
}

TAttachmentDrag::TAttachmentDrag(TDragServices services) : FServices(std::move(services)) {}

// A drag still waiting in the window's queue holds the same flag, sees 0 and does not start.
TAttachmentDrag::~TAttachmentDrag() { FDragAllowed->store(0); }

std::string TAttachmentDrag::TokenOf(platform::BrowserId id) const {
    auto it = FDocuments.find(id);
    return it == FDocuments.end() ? std::string() : it->second.Token;
}

// The running request goes first, then the tokens, which were given to pages of the former origin.
// Documents get a new token at their next Configure.
void TAttachmentDrag::SetOrigin(const std::string& origin) {
    Reset();
    FDocuments.clear();
    FOrigin = origin;
}

// Does nothing for subframes and for pages outside the mailbox. Repeated calls for the same frame
// keep the token, since the script already in the page knows that one.
void TAttachmentDrag::Configure(const platform::BrowserPtr& browser, const platform::FramePtr& frame) {
    if (!browser || !frame || !frame->IsMain() || !IsMailboxUrl(FOrigin, frame->Url())) return;
    auto it = FDocuments.find(browser->Identifier());
    if (it != FDocuments.end() && it->second.FrameId == frame->Identifier()) return;
    // The browser shows another document now: its old token ends here, along with a request that
    // the old page started.
    Forget(browser->Identifier());
    std::string token;
    try {
        token = FServices.NewGuid ? FServices.NewGuid() : std::string();
    } catch (...) {
        return;
    }
    // kFunctionScript refuses a token of any other length, so the page could not use it.
    if (token.size() != 38) return;
    // Stored before the script runs, so that the page's first message finds its document.
    FDocuments[browser->Identifier()] = {frame->Identifier(), token};
    frame->ExecuteJavaScript(BuildDragScript(token, FOrigin), frame->Url(), 0);
}

// Zero in FBrowserId means that no request is current, so an id of 0 must not count as a match.
void TAttachmentDrag::Forget(platform::BrowserId id) {
    FDocuments.erase(id);
    if (FBrowserId == id && id != 0) Reset();
}

void TAttachmentDrag::PostStatus(const std::string& state) {
    // The frame may have moved to another page since the request; a status must not reach a page
    // outside the mailbox.
    if (!FFrame || !FFrame->IsValid() || !IsMailboxUrl(FOrigin, FFrame->Url())) return;
    // The optional call does nothing where the page has no status function. The token lets the
    // page ignore statuses that are not meant for it.
    FFrame->ExecuteJavaScript("window.__lorivanAttachmentDragStatus?.(" + Json(FToken) + "," + Json(FRequestId) +
                                  "," + Json(state) + ");",
                              FFrame->Url(), 0);
}

void TAttachmentDrag::Reset() {
    // Comes before the cancel below: if that ends the download at once, DownloadFinished already
    // sees a different serial and leaves the state alone.
    ++FSerial;
    FDragAllowed->store(0);
    // The download stops at the server too; its late end only cleans up.
    if (auto request = std::move(FRequest)) request->Cancel();
    FRequest.reset();
    FDownloading = false;
    if (!FPrepared.empty() && FServices.PostDelayedTask) {
        // Time for a drop target to finish copying before the file goes.
        const std::string path = FPrepared;
        // The path is copied into the task because FPrepared is cleared right after.
        FServices.PostDelayedTask([path] { RemovePreparedFile(path); }, kPreparedReuseMs);
    }
    FPrepared.clear();
    FFrame.reset();
    FBrowserId = 0;
    // FDragging stays as it is: a drag already handed over ends through its own finish callback,
    // which clears it. FToken, FUrl and FName also stay, but without a download or a prepared file
    // Receive does not reuse them.
    FHeld = false;
}

// The result says whether the message was meant for this class, not whether it was accepted:
// refused requests return true as well, and false is kept for other message names.
bool TAttachmentDrag::Receive(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                              const platform::TProcessMessage& message) {
    if (message.Name != kAttachmentDragMessage) return false;
    if (!browser || !frame || !frame->IsMain() || !IsMailboxUrl(FOrigin, frame->Url())) return true;
    auto document = FDocuments.find(browser->Identifier());
    // The message must come from the very frame that Configure gave the token to, not from a later
    // document in the same browser.
    if (document == FDocuments.end() || document->second.FrameId != frame->Identifier()) return true;
    const std::string *token = StringArg(message, 0), *id = StringArg(message, 1), *url = StringArg(message, 2),
                      *name = StringArg(message, 3);
    if (message.Args.size() != 4 || !token || !id || !url || !name || *token != document->second.Token ||
        !IsGuidText(*id))
        return true;
    if (url->empty()) {
        // The button was released or the drag cancelled.
        if (*token == FToken && *id == FRequestId) FHeld = false;
        return true;
    }
    // The same conditions as in the page's script, tested again because a message by itself does
    // not prove that the script's checks ran.
    if (!IsAttachmentUrl(FOrigin, *url) || !IsSafeAttachmentName(*name)) return true;
    if (FDragging) return true;
    // A second press on the same attachment: the running download or the prepared file is used
    // again. The new id replaces the old one, so that statuses answer the latest press.
    if (*token == FToken && *url == FUrl && *name == FName && (FDownloading || !FPrepared.empty())) {
        FRequestId = *id;
        FHeld = FServices.LeftButtonDown && FServices.LeftButtonDown();
        if (FDownloading) {
            // Starts a watch under the new id; a watch still pending under the old id stops at its
            // next turn.
            WatchButton(FSerial, FRequestId);
            return true;
        }
        std::error_code ec;
        // An expired or deleted file falls through to a new request below.
        if (FServices.NowMs() < FExpires && fs::exists(FPrepared, ec)) {
            if (FHeld)
                StartDrag();
            else
                PostStatus("ready");
            return true;
        }
    }
    // A new request.
    Reset();
    FBrowserId = browser->Identifier();
    FToken = *token;
    FFrame = frame;
    FRequestId = *id;
    FUrl = *url;
    FName = *name;
    FHeld = FServices.LeftButtonDown && FServices.LeftButtonDown();
    // Read after the Reset, so it identifies this request until the next one.
    const int serial = FSerial;
    std::string path;
    try {
        path = FServices.PreparePath(*name);
    } catch (...) {
        // No path exists yet, so there is no partial file to remove.
        Fail({});
        return true;
    }
    std::weak_ptr<TAttachmentDrag> weak = weak_from_this();
    std::shared_ptr<TAttachmentDownload> download;
    try {
        // The download can outlive this object, hence the weak pointer. With the object gone
        // nobody would use a finished file, so it is deleted here.
        download = std::make_shared<TAttachmentDownload>(path, [weak, serial](const std::string& done) {
            if (auto self = weak.lock()) self->DownloadFinished(serial, done);
            else if (!done.empty()) RemovePreparedFile(done);
        });
    } catch (...) {
        Fail(path);
        return true;
    }
    platform::TUrlRequest request;
    request.Url = *url;
    request.Method = "GET";
    // The address was checked above; a redirect would lead to one that was not.
    request.StopOnRedirect = true;
    request.DisableCache = true;
    request.MaxBytes = FServices.DownloadByteLimit;
    FRequest = browser->StartUrlRequest(frame, request, download->Client());
    if (!FRequest) {
        std::fprintf(stderr, "[drag] Cannot start the attachment download\n");
        // Gives up the local reference first; Fail then removes the partial file by its name.
        download.reset();
        Fail(path);
        return true;
    }
    // Lets the download cancel the request itself when a piece cannot be written.
    download->Attach(FRequest);
    FDownloading = true;
    WatchButton(serial, FRequestId);
    if (FServices.PostDelayedTask)
        FServices.PostDelayedTask([weak, serial] {
            auto self = weak.lock();
            // The limit applies to this request alone: a finished or replaced one is left
            // untouched.
            if (!self || serial != self->FSerial || !self->FDownloading) return;
            // Posted before Reset, which drops the frame that the status goes to.
            self->PostStatus("error");
            self->Reset();
        }, FServices.DownloadLimitMs);
    return true;
}

void TAttachmentDrag::Fail(const std::string& path) {
    if (!path.empty()) RemovePreparedFile(path + kPartSuffix);
    PostStatus("error");
    Reset();
}

// Polls the button while the download runs, each turn scheduling the next. The chain ends when the
// request is replaced, its id changes, the download ends or the button is up. A release or Escape
// clears FHeld but does not stop the download.
void TAttachmentDrag::WatchButton(int serial, const std::string& requestId) {
    if (serial != FSerial || requestId != FRequestId || !FHeld || !FDownloading) return;
    FHeld = FServices.LeftButtonDown && FServices.LeftButtonDown() && !(FServices.EscapeDown && FServices.EscapeDown());
    if (!FHeld || !FServices.PostDelayedTask) return;
    std::weak_ptr<TAttachmentDrag> weak = weak_from_this();
    FServices.PostDelayedTask([weak, serial, requestId] {
        if (auto self = weak.lock()) self->WatchButton(serial, requestId);
    }, kButtonWatchMs);
}

void TAttachmentDrag::DownloadFinished(int serial, const std::string& path) {
    // The request was replaced meanwhile. A file it still published is deleted, and the members
    // are not touched, as they describe the newer request.
    if (serial != FSerial) {
        if (!path.empty()) RemovePreparedFile(path);
        return;
    }
    FDownloading = false;
    FRequest.reset();
    if (path.empty()) {
        PostStatus("error");
        Reset();
        return;
    }
    FPrepared = path;
    // Until then another press on the same attachment can start a drag without a new download.
    FExpires = FServices.NowMs() + kPreparedReuseMs;
    // The button is asked again because it may have been released since the last poll.
    if (FHeld && FServices.LeftButtonDown && FServices.LeftButtonDown())
        StartDrag();
    else
        PostStatus("ready");
}

// Refuses a second drag while one is under way, then passes the file to the window's queue. The
// result comes back through `finish`.
void TAttachmentDrag::StartDrag() {
    if (FDragging) return;
    FDragging = true;
    const int serial = FSerial;
    const std::string path = FPrepared;
    // Set before the task is queued; a Reset from here on sets it back to 0 and so stops a task
    // that has not run yet.
    FDragAllowed->store(1);
    PostStatus("dragging");
    std::weak_ptr<TAttachmentDrag> weak = weak_from_this();
    // The queued task works on copies of the flag, path and services, so it needs nothing from
    // this object, which may be gone by then.
    auto allowed = FDragAllowed;
    TDragServices services = FServices;
    // Posts the outcome back as a task, so that members are not changed from the window's side.
    // FDragging is cleared even after a Reset, or later requests would be refused; the status is
    // sent just for the request that started the drag.
    auto finish = [weak, serial, services](const std::string& status) {
        if (!services.PostTask) return;
        services.PostTask([weak, serial, status] {
            auto self = weak.lock();
            if (!self) return;
            self->FDragging = false;
            if (serial == self->FSerial) self->PostStatus(status);
        });
    };
    // With no window to drag from, the file is kept and reported as ready.
    if (!FServices.QueueToWindow) {
        finish("ready");
        return;
    }
    FServices.QueueToWindow([allowed, path, services, finish] {
        // A reset on the UI thread meanwhile, or a button no longer down: no drag runs.
        if (allowed->load() == 0 || !services.LeftButtonDown || !services.LeftButtonDown() || !services.StartFileDrag) {
            finish("ready");
            return;
        }
        // The flag passed back tells whether the drag ran, which the page hears as "done" or
        // "error".
        services.StartFileDrag(path, [finish](bool ran) { finish(ran ? "done" : "error"); });
    });
}

}  // namespace lorivan::desktop
