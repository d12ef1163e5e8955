/*
 * Ties mailbox pages to the host through two scripts. The first, added to a renderer context, puts
 * functions on window that vet their arguments and pass a message on. The second, injected by
 * BindMailboxPage, holds the page's token and calls those functions, so the first has to be in
 * place before it runs. Binding invalidates the document, checks the address, stores a fresh token
 * and then runs the script. Separately, OpenInDefaultBrowser applies the host's own link rules
 * before handing a link to the shell.
 */
#include "desktop/PreviewLinks.h"

#include <nlohmann/json.hpp>

#include "desktop/UrlRules.h"

namespace lorivan::desktop {

namespace {

// The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw;
// indent -1 keeps the array on one line.
std::string JsonArray(const nlohmann::json& values) {
    // ASCII-only output: no line separators or odd bytes reach the script text.
    return values.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// `send` is captured once at the start, so a later change to __lvSend does not affect these
// functions. The ready call takes the token alone and needs no user gesture; the other two also
// need an active gesture and a link that passes isLink, whose limits mirror IsExternalLinkUrl. An
// exception from send comes back as false.
constexpr const char* kFunctionsScript = R"JS((() => {
  "use strict";
  const send = typeof __lvSend === "function" ? __lvSend : null;
  if (send === null || window !== window.top) return;
  const MAILBOX = ["/ps/plugin-email-klient-schranka", "/ps/plugin-email-klient-schranka.php",
                   "/ps/plugin-email-klient-schranka-mobil", "/ps/plugin-email-klient-schranka-mobil.php"];
  const onMailbox = () => {
    if (window !== window.top) return false;
    let url;
    try { url = new URL(String(location.href)); } catch { return false; }
    return url.protocol === "https:" && url.hostname !== "" && url.username === "" &&
      url.password === "" && MAILBOX.includes(url.pathname);
  };
  const isLink = (s) => {
    if (typeof s !== "string" || s.length > 4096 || !/^https?:\/\//i.test(s)) return false;
    for (let i = 0; i < s.length; ++i) {
      const c = s.charCodeAt(i);
      if (c <= 0x20 || c === 0x5c || c === 0x7f) return false;
    }
    let url;
    try { url = new URL(s); } catch { return false; }
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "" &&
      url.username === "" && url.password === "";
  };
  const active = () => {
    try { return !!(navigator.userActivation && navigator.userActivation.isActive); } catch { return false; }
  };
  const call = (name, args) => {
    if (args.length < 1 || typeof args[0] !== "string" || args[0].length !== 38) return false;
    if (!onMailbox()) return false;
    if (name === "__lorivanDesktopReady") {
      if (args.length !== 1) return false;
      try { send("Lorivan.DesktopMailboxReady", [args[0]]); } catch { return false; }
      return true;
    }
    if (args.length !== 2 || !isLink(args[1]) || !active()) return false;
    const message = name === "__lorivanFocusMessage" ? "Lorivan.FocusMessage" : "Lorivan.OpenPreviewLink";
    try { send(message, [args[0], args[1]]); } catch { return false; }
    return true;
  };
  for (const name of ["__lorivanFocusMessage", "__lorivanDesktopReady", "__lorivanSendPreviewLink"]) {
    window[name] = function (...args) { return call(name, args); };
  }
})();
)JS";

// The leading semicolon ends the statement that BuildPreviewScript opens. __lorivanOriginal keeps
// the unwrapped open, so a second injection wraps that one again instead of stacking wrappers. The
// page's open runs first, and only a result of true during a user gesture asks for focus: id 7
// with account 3 yields the query ucet=3&ek_okno_zpravy=7, which MessageWindowKey turns into 3/7.
constexpr const char* kPreviewScriptBody = R"JS(;
  const PATH = /^\/ps\/plugin-email-klient-schranka(-mobil)?(\.php)?$/;
  const onMailbox = () => window === window.top && location.origin === origin && PATH.test(location.pathname);
  if (!onMailbox()) return;
  if (desktop) {
    const root = document.getElementById("ek-schranka-root");
    const query = new URLSearchParams(location.search);
    if (root && root.dataset.ekOknoZpravy === undefined && !query.has("ek_okno_zpravy") &&
        typeof window.__lorivanDesktopReady === "function" && window.__lorivanDesktopReady(token) === true) {
      window.VantorelleLorivanNativeMessagePopup = true;
      const browserWindow = window.ekMailBrowserWindow;
      if (browserWindow && typeof browserWindow.open === "function") {
        const current = browserWindow.open;
        const original = typeof current.__lorivanOriginal === "function" ? current.__lorivanOriginal : current;
        const wrapper = function (id, account) {
          const result = original.apply(this, arguments);
          let active = false;
          try { active = !!(navigator.userActivation && navigator.userActivation.isActive); } catch {}
          if (result === true && active && typeof window.__lorivanFocusMessage === "function") {
            const pairs = new URLSearchParams();
            pairs.append("ucet", String(account));
            pairs.append("ek_okno_zpravy", String(id));
            window.__lorivanFocusMessage(token, origin + "/ps/plugin-email-klient-schranka.php?" + pairs.toString());
          }
          return result;
        };
        wrapper.__lorivanOriginal = original;
        browserWindow.open = wrapper;
      }
    }
  }
  window.VantorelleLorivanOpenPreviewLink = function (url) {
    if (!onMailbox()) return false;
    return !!external && token !== "" && typeof window.__lorivanSendPreviewLink === "function" &&
      window.__lorivanSendPreviewLink(token, url) === true;
  };
})();
)JS";

}  // namespace

std::string PreviewFunctionsScript() { return kFunctionsScript; }

void RegisterPreviewFunctions(platform::IRendererContext& context) { context.AddScript(kFunctionsScript); }

std::string BuildPreviewScript(const std::string& origin, const std::string& token, bool external,
                               bool desktop) {
    // The order must match the destructuring below, which goes by position. Flags travel as 1 or
    // 0, and the script tests them only for truth.
    const nlohmann::json parameters = {origin, token, external ? 1 : 0, desktop ? 1 : 0};
    return "(() => {const [origin, token, external, desktop] = " + JsonArray(parameters) + kPreviewScriptBody;
}

bool BindMailboxPage(TMailerDocument& document, const platform::FramePtr& frame, const std::string& origin,
                     bool mainBrowser, bool external, const std::function<std::string()>& newToken) {
    // Comes before the checks, so a document whose new page stays unbound is invalidated too.
    document.Invalidate();
    if (!frame || !frame->IsMain()) return false;
    const std::string url = frame->Url();
    if (!IsMailboxUrl(origin, url)) return false;
    if (document.IsDetail() && !document.AcceptDetail(origin, url)) return false;
    std::string token;
    // A throwing or empty newToken leaves the page unbound instead of letting the exception out.
    try {
        token = newToken();
    } catch (...) {
        return false;
    }
    // The page functions refuse a token of another length, so such a page could never send.
    if (token.size() != 38) return false;
    // Token and FrameId are set before the script runs, because the script may send the token back
    // at once through __lorivanDesktopReady.
    document.Token = token;
    document.FrameId = frame->Identifier();
    const bool desktop = mainBrowser && IsMailboxHomeUrl(origin, url);
    frame->ExecuteJavaScript(BuildPreviewScript(origin, document.Token, external, desktop), url, 0);
    return true;
}

void OpenInDefaultBrowser(platform::ISystem& system, const std::string& url, bool ownerAlive,
                          const std::function<void(const std::string&)>& warn) {
    if (!ownerAlive) return;
    // The link is re-checked here: only a plain web link ever reaches the shell.
    if (!IsExternalLinkUrl(url)) {
        if (warn) warn(kOpenLinkFailedText);
        return;
    }
    // warn is captured by value because the outcome may arrive after this function has returned.
    system.ShellOpenWithOutcome(url, [warn](bool opened) {
        if (!opened && warn) warn(kOpenLinkFailedText);
    });
}

}  // namespace lorivan::desktop
