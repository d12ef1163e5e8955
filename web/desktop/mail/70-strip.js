// The sync state as the page shows it: the sync strip (headline, summary, its buttons), the
// status line, the storage line of the settings dialog, the enabled state of the sync
// buttons and the reading pane's waiting texts. Driven by every "vantorelle:offline-state".

// A sign-in that fails is retried quietly by the engine for a while; only after this long is
// the user asked to log in, so a short server hiccup never shows a login button.
const STRIP_AUTH_RECOVERY_MS = 22000;
const STRIP_REREAD_AFTER_MS = 22100;
const STRIP_REREAD_MIN_MS = 120;
const STRIP_PROBLEMS = new Set(["location", "auth_required", "full", "error"]);

let stripRereadTimer = 0;

const stripLabel = (status) => {
  const labels = (lv && lv.labels) || {};
  return labels[status] || labels.error || "";
};

function lastSyncText(state) {
  return state && state.lastSyncAt ? "Poslední synchronizace " + stamp(state.lastSyncAt)
    : "První synchronizace ještě není dokončená";
}

// The detail texts of the status line and the strip summary.
function stripDetails(state) {
  const out = [];
  const minutes = Math.floor(+state.estimateMinutes || 0);
  if (minutes > 0 && (state.status === "ok" || state.status === "syncing")) {
    out.push("Odhad dostupných položek " + Math.floor(minutes / 60) + " h " + (minutes % 60) + " min");
  }
  if (state.missing > 0) out.push("Zbývá stáhnout " + countText(state.missing) + " položek");
  if (state.failed > 0) out.push("Z toho nedostupné: " + countText(state.failed));
  if (state.pendingCount > 0) out.push("Čekající změny: " + countText(state.pendingCount));
  return out;
}

const authRecovering = (state) => state.status === "auth_required" &&
  Date.now() - (+state.authSince || 0) < STRIP_AUTH_RECOVERY_MS;

// The welcome panel with one text; it stands in for the main grid.
function showWelcome(text, { link } = {}) {
  const guide = $("guide");
  if (guide) guide.textContent = text || "";
  const welcome = $("welcome");
  if (welcome) welcome.hidden = false;
  const grid = $("grid");
  if (grid) grid.hidden = true;
  if (link !== undefined && $("welcomeLink")) $("welcomeLink").hidden = !link;
}

function setStorageLine(text) {
  const line = $("settingsStorage");
  if (line) line.textContent = text || "";
}

function setSyncButtons(disabled) {
  for (const id of ["refresh", "treeRefresh"]) if ($(id)) $(id).disabled = disabled;
}

// The reading pane's text for a message whose content is not here yet.
function waitingText(state = ui.offlineState) {
  const status = state && state.status;
  if (status === "auth_required") return "Zpráva zatím není v počítači. Po přihlášení ji stáhnu přednostně.";
  if (status === "offline") return "Zpráva zatím není v počítači. Stáhnu ji po obnovení připojení.";
  if (status === "syncing") return "Přednostně stahuji obsah zprávy…";
  return "Text této zprávy zatím není dostupný.";
}

// Waiting texts already on screen follow the state (the reading pane gives them the class
// "waiting-text"); this runs after the new state is recorded.
function refreshWaitingTexts() {
  const text = waitingText();
  for (const el of document.querySelectorAll("#detail .waiting-text")) el.textContent = text;
}

function showState(detail) {
  const state = detail && typeof detail === "object" ? detail : {};
  ui.offlineState = state;
  const profile = !!state.enabled;
  ui.profileOpen = profile;
  const status = state.status || "unavailable";
  cancelLater(stripRereadTimer);
  stripRereadTimer = 0;

  // 1. The data disk is missing and nothing is open: the page can only wait for it.
  if (status === "location" && !profile) {
    const label = stripLabel("location");
    showWelcome(label, { link: false });
    $("status").textContent = label;
    setStorageLine("");
    if ($("settings")) $("settings").disabled = true;
    setSyncButtons(true);
    return;
  }
  if (shellSettingsReady && $("settings") && status !== "unavailable") $("settings").disabled = false;

  // 2.-4. The status line.
  const recovering = authRecovering(state);
  const ready = !!state.ready && !!state.lastSyncAt && !(state.missing > 0) && !(state.pendingCount > 0) && status === "ok";
  const lastText = lastSyncText(state);
  const details = stripDetails(state);
  const line = [ready ? "Pošta je aktuální a dostupná offline" : stripLabel(status)];
  if (profile) line.push(lastText);
  $("status").textContent = line.concat(details).join(" · ");

  // 5.-7. The strip; a detail window shows one message and never the sync state.
  const strip = $("syncStrip");
  const visible = !isDetailWindow && (STRIP_PROBLEMS.has(status) ||
    (profile && (status === "offline" || state.missing > 0 || !state.lastSyncAt)));
  strip.hidden = !visible;
  strip.classList.toggle("working", status === "syncing" || recovering);
  strip.classList.toggle("problem", STRIP_PROBLEMS.has(status) && !recovering);
  let headline;
  if (status === "location") headline = stripLabel("location");
  else if (status === "auth_required") headline = recovering ? "Obnovuji přihlášení…" : "Synchronizace čeká na přihlášení";
  else if (status === "full") headline = "Stahování pozastaveno";
  else if (status === "error") headline = "Synchronizace se nezdařila";
  else if (status === "offline") headline = "Pracujete bez připojení";
  else if (status === "ok") headline = "Část pošty není stažena";
  else headline = "Stahuji poštu…";
  $("syncHeadline").textContent = headline;
  let summary;
  if (status === "location") {
    summary = "Po připojení disku budu pokračovat automaticky.";
  } else {
    let sentence = "";
    if (status === "full") sentence = describe("full");
    else if (status === "auth_required" && !recovering) sentence = "Ověřte přihlášení v online Poště.";
    else if (status === "offline") sentence = "Po připojení budu pokračovat automaticky.";
    else if (status === "error") sentence = "Další pokus proběhne automaticky.";
    summary = [sentence, details.join(" · ")].filter(Boolean).join(" ");
  }
  $("syncSummary").textContent = summary;

  // 8. Buttons; while the engine recovers the login, look again when the grace time is over.
  $("syncRetry").hidden = status === "syncing" || recovering || status === "location";
  $("syncLogin").hidden = !(status === "auth_required" && !recovering);
  if (recovering) {
    const elapsed = Date.now() - (+state.authSince || 0);
    stripRereadTimer = later(stripReread, Math.max(STRIP_REREAD_MIN_MS, STRIP_REREAD_AFTER_MS - elapsed));
  }

  // 9. What depends on a working store.
  setSyncButtons(status === "location" || status === "syncing" || !profile || !!(lv && lv.waitingForStorage));
  setStorageLine(profile ? "Uloženo " + sizeText(state.usedBytes) + " · " + lastText : "");
  if (status === "ok" && profile) scheduleUpdate(90);
  refreshWaitingTexts();
}

function stripReread() {
  stripRereadTimer = 0;
  const engine = offline();
  if (!engine || typeof engine.getState !== "function") return;
  Promise.resolve(engine.getState()).then(showState, () => {});
}
