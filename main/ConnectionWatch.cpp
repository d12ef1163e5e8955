// The connection watch of the main window: the watch script goes into every web mail page,
// a lost connection leads to the offer of the local mail, and the connectivity poll and the
// window's activation let the offline hub re-check its bundles and the local mail refresh.
#include "main/ConnectionWatch.h"

#include "main/MailerForm.h"
#include "main/Messages.h"
#include "offline/PageRules.h"

namespace lorivan::main {

namespace {

// The packet: SYNC_STATE/status/ready/missing/pending/last sync in ms; a number that is not
// a non-negative safe integer goes as 0, so the packet always parses on the host.
constexpr const char* kWatchScript = R"JS((() => {
  if (window.__lvWatchConnection) return;
  window.__lvWatchConnection = true;
  let lost = false;
  let changes = 0;
  let previous = "";
  const channel = () => window.VantorelleLorivanOffline;
  const engine = () => window.Vantorelle && window.Vantorelle.offline;
  const post = (text) => {
    try { channel()?.postMessage(text); } catch {}
  };
  const count = (n) => (Number.isSafeInteger(n) && n >= 0 ? n : 0);
  const display = (s) => {
    s = s || {};
    const status = channel()?.storagePaused ? "location"
      : typeof s.status === "string" ? s.status : "unavailable";
    const packet = ["SYNC_STATE", status, s.ready ? "1" : "0", count(s.missing), count(s.pendingCount),
      count(s.lastSyncAt ? Date.parse(s.lastSyncAt) : 0)].join("/");
    if (packet === previous) return;
    post(packet);
    previous = packet;
  };
  const offer = () => {
    if (lost) return;
    lost = true;
    post("NET_LOST");
  };
  const sync = async () => {
    const api = engine();
    if (!api) return;
    const s = await api.getState();
    display(s);
    if (s && s.enabled && !["syncing", "full", "locked"].includes(s.status)) await api.sync({ reason: "periodic" });
  };
  window.addEventListener("vantorelle:offline-state", (event) => {
    changes += 1;
    const s = event.detail || {};
    display(s);
    if (s.status === "ok") lost = false;
    if (s.enabled && s.status === "auth_required" && navigator.onLine) post("SYNC_AUTH");
    if (s.enabled && s.status === "offline" && s.lastSyncAt) {
      setTimeout(async () => {
        try {
          const now = await engine()?.getState();
          if (now && now.status === "offline") offer();
        } catch {}
      }, 2500);
    }
  });
  window.addEventListener("lorivan-storage", (event) => {
    if (!event.detail) return;
    changes += 1;
    display({ status: "location" });
  });
  window.addEventListener("offline", offer);
  window.addEventListener("online", () => {
    lost = false;
    sync().catch(() => {});
  });
  const before = changes;
  Promise.resolve().then(() => engine() ? engine().getState() : null).then((s) => {
    if (changes === before) display(s);
  }).catch(() => {});
  if (!navigator.onLine) offer();
  setInterval(() => { sync().catch(() => {}); }, 20000);
})();
)JS";

}  // namespace

platform::TQuestionDialog OfferQuestion() {
    platform::TQuestionDialog question;
    question.Caption = kOfferCaption;
    question.Text = kOfferText;
    question.YesCaption = kOfferYes;
    question.NoCaption = kOfferNo;
    question.DefaultButton = platform::TMessageResult::mrNo;
    question.ButtonWidth = 163;
    question.ButtonGap = 5;
    return question;
}

const std::string& WatchScript() {
    static const std::string script = kWatchScript;
    return script;
}

std::string PageSyncScript(const std::string& reason) {
    return "window.Vantorelle?.offline?.sync?.({reason:" + offline::JsonString(reason) + "})";
}

// ---- The main window's part ------------------------------------------------------------

void TMailerForm::WebPageLoaded(const platform::BrowserPtr&, const platform::FramePtr& frame) {
    // Runtime UI thread, for the main frame of the main browser after a 2xx load.
    if (frame) frame->ExecuteJavaScript(WatchScript(), frame->Url(), 0);
}

void TMailerForm::OfferLocalMail() {
    const auto localPage = [this] { return FOnline && FOnline->LocalPage() == 1; };
    const auto available = [this] { return FOffline && FOffline->Available(); };
    if (!FStartup.OfferOfflineOnDisconnect || FClosing || FOfferGate.Open() || localPage() || !available())
        return;
    platform::ISystem& system = *FOptions.Platform.System;
    if (FOfferGate.HeldBack(system.TickCount64())) return;

    FOfferGate.Begin();
    const platform::TMessageResult answer = FForm->AskQuestion(OfferQuestion());
    FOfferGate.End(system.TickCount64());
    // The user may have opened the local mail, or the data gone, while the question was open.
    if (answer != platform::TMessageResult::mrYes || FClosing || localPage() || !available()) return;
    FStart.SetLocalStartup(true);
    ApplyStartUrl(false);
}

void TMailerForm::CheckConnectivity() {
    if (FClosing) return;
    const bool connected = FOptions.Platform.System->IsConnected();
    // The network is back: the interface bundles may have been updated meanwhile.
    if (connected && !FWasOnline && FOffline) FOffline->CheckShell();
    FWasOnline = connected;
}

void TMailerForm::FormActivate() {
    if (FClosing) return;
    if (FOffline) FOffline->CheckShell();
    if (FBrowserReady && FOnline && FOnline->LocalPage() == 1) RunInMainPage(kAppResumeScript);
}

void TMailerForm::SyncMainPage(const std::string& reason) {
    if (!FClosing) RunInMainPage(PageSyncScript(reason));
}

void TMailerForm::RunInMainPage(std::string script) {
    PostToUi([this, script = std::move(script)] {
        platform::BrowserPtr browser = MainBrowser();
        platform::FramePtr frame = browser && browser->IsValid() ? browser->MainFrame() : nullptr;
        if (frame) frame->ExecuteJavaScript(script, frame->Url(), 0);
    });
}

}  // namespace lorivan::main
