/*
 * Builds the script that gives a page of the account origin its channel object, and adds it to a
 * renderer context. The script stops early in a subframe, without the send function, or at an
 * address that is neither about:blank nor a known page. The first read of the channel property
 * sends an empty text, which binds the document in the hub under its token. Answers arrive through
 * a receiver whose property name ends with that token. An answer marked as lost pauses the
 * storage, and probes then run until a usable reply lifts the pause.
 */
#include "offline/OfflineChannel.h"

#include <string_view>

#include "main/AutoLoginUrls.h"
#include "offline/PageRules.h"
#include "settings/Settings.h"

namespace lorivan::offline {

namespace {

// "__ORIGIN__" is replaced by the account origin as a JSON string literal.
constexpr std::string_view kChannelScript = R"JS((() => {
  "use strict";
  const ORIGIN = __ORIGIN__;
  // The runtime runs this script with its message function `__lvSend` in scope only.
  const send = typeof __lvSend === "function" ? __lvSend : null;
  if (send === null || window !== window.top) return;

  const PAGE = "/ps/posta-offline/index.html";
  const kindOf = (url) => {
    let parsed;
    try { parsed = new URL(url); } catch { return ""; }
    if (parsed.origin !== ORIGIN || !url.startsWith(ORIGIN + "/")) return "";
    const path = parsed.pathname;
    if (path === "/ps/plugin-email-klient-schranka" ||
        path === "/ps/plugin-email-klient-schranka.php") return "web";
    const rest = url.slice(ORIGIN.length);
    if (rest === PAGE || rest === PAGE + "#settings") return "shell";
    if (rest.startsWith(PAGE + "#detail/") &&
        /^#detail\/[A-Za-z0-9_-]{1,256}\/[A-Za-z0-9_-]{1,256}$/.test(rest.slice(PAGE.length)))
      return "detail";
    return "";
  };
  const href = String(location.href);
  if (href !== "about:blank" && !kindOf(href)) return;

  const uuid = () => {
    if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
    return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" +
      h.slice(16, 20) + "-" + h.slice(20);
  };
  let token;
  try { token = "{" + uuid().toUpperCase() + "}"; } catch { return; }

  const MAX_TEXT = 33554432;
  const nativeOffline = function (...args) {
    if (window !== window.top) return false;
    if (args.length !== 1 || typeof args[0] !== "string" || args[0].length > MAX_TEXT)
      return false;
    let activation = "0";
    try { if (navigator.userActivation?.isActive === true) activation = "1"; } catch {}
    try { send("Lorivan.OfflineV1", [token, args[0], activation]); } catch { return false; }
    return true;
  };

  let paused = false;
  let boundDocument = null;
  let probeId = null;
  let probeTimer = 0;

  const channel = {
    onmessage: null,
    postMessage(s) {
      if (typeof s !== "string" || !nativeOffline(s)) throw new Error("unsupported");
    },
  };
  Object.defineProperty(channel, "storagePaused", { get: () => paused, enumerable: true });

  const setPaused = (value) => {
    if (paused === value) return;
    paused = value;
    window.dispatchEvent(new CustomEvent("lorivan-storage", { detail: value }));
  };

  const PATHS = ["/ps/plugin-email-klient-schranka", "/ps/plugin-email-klient-schranka.php", PAGE];
  const getter = () => {
    if (window !== window.top || location.origin !== ORIGIN ||
        !PATHS.includes(location.pathname)) return undefined;
    if (boundDocument !== document) {
      boundDocument = document;
      nativeOffline("");
    }
    return channel;
  };
  const stillBound = () => boundDocument === document && getter() === channel;

  const probe = () => {
    probeTimer = 0;
    if (!paused || !stillBound()) return;
    probeId = uuid();
    probeTimer = setTimeout(probe, 10000);
    nativeOffline(JSON.stringify({ v: 1, id: probeId, method: "capabilities", args: {} }));
  };
  const probeAfter = (ms) => {
    clearTimeout(probeTimer);
    probeTimer = setTimeout(probe, ms);
  };

  const receive = (s, lost) => {
    if (probeId !== null && typeof s === "string" && s.includes(probeId)) {
      let reply = null;
      try { reply = JSON.parse(s); } catch {}
      if (reply !== null && typeof reply === "object" && reply.id === probeId) {
        probeId = null;
        clearTimeout(probeTimer);
        probeTimer = 0;
        if (lost || reply.code === "location") {
          probeAfter(2000);
        } else {
          setPaused(false);
          if (reply.ok && stillBound()) {
            try {
              const done = window.Vantorelle?.offline?.sync?.({ reason: "reconnect" });
              if (done && typeof done.catch === "function") done.catch(() => {});
            } catch {}
          }
        }
        return;
      }
    }
    if (lost && !paused) {
      setPaused(true);
      probeAfter(2000);
    }
    const handler = channel.onmessage;
    if (typeof handler === "function") handler.call(channel, { data: s });
  };

  window.addEventListener("online", () => { nativeOffline("ONLINE"); });
  Object.defineProperty(window, "VantorelleLorivanOffline", {
    get: getter, configurable: true, enumerable: false,
  });
  Object.defineProperty(window, "__lvReceive" + token, {
    value: receive, writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace

// The script compares `origin` exactly with the page's own and appends "/" to it, so it must come
// without a trailing slash. The address is checked when the script starts and again at every read
// of the property, which covers a document that began as about:blank. After a loss the first probe
// follows in 2000 ms; unanswered, it is repeated after 10000 ms with a new id, so a late answer to
// the earlier id no longer counts as the probe's reply.
std::string OfflineChannelScript(const std::string& origin) {
    std::string script(kChannelScript);
    constexpr std::string_view marker = "__ORIGIN__";
    // The marker occurs once and stands without quotes, because JsonString supplies them. If it
    // were removed from the script, find would give npos and replace would throw
    // std::out_of_range.
    script.replace(script.find(marker), marker.size(), JsonString(origin));
    return script;
}

// With an empty origin the comparisons in the script could match no page, so it is left out
// altogether.
void InstallOfflineChannel(platform::IRendererContext& context, const std::string& origin) {
    if (origin.empty()) return;
    context.AddScript(OfflineChannelScript(origin));
}

}  // namespace lorivan::offline

namespace lorivan::offline {

// The settings are read on each call, so a changed address shows in the next context. A script
// already added keeps the origin written into it. An address without a valid origin gives an empty
// string, which the overload above drops.
void InstallOfflineChannel(platform::IRendererContext& context, platform::IRegistry& registry) {
    InstallOfflineChannel(context, main::UrlOrigin(settings::LoadStartupSettings(registry).Url));
}

}  // namespace lorivan::offline
