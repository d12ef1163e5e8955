// The sync state as this page shows it: the status line in the header, the notice that goes
// with some states, the storage line of the settings dialog and the sync button. Driven by
// every "vantorelle:offline-state".

const STATUS_AUTH_NOTICE = "Místní poštu můžete dál používat. Pro synchronizaci se přihlaste v online Poště.";

const statusLabel = (status) => {
  const labels = (lv && lv.labels) || {};
  return labels[status] || labels.error || "";
};

function statusLine(state) {
  const parts = [statusLabel(state.status || "unavailable")];
  if (!state.enabled) return parts[0];
  parts.push(state.status === "syncing" ? countText(state.progress) + " zpráv" : stamp(state.lastSyncAt));
  let line = parts.join(" · ");
  if (state.pendingCount > 0) line += " · čeká " + countText(state.pendingCount);
  if (state.missing > 0) line += " · chybí " + countText(state.missing);
  line += state.ready ? " · Připraveno offline" : " · Příprava offline pošty";
  return line;
}

function storageLine(state) {
  return "Uloženo " + sizeText(state.usedBytes) + " · poslední aktualizace " + stamp(state.lastSyncAt);
}

function setStorageLine(text) {
  const line = $("settingsStorage");
  if (line) line.textContent = text || "";
}

// The last notice a state put up, so that a later state takes only its own one away.
let statusNotice = "";

function showState(detail) {
  const state = detail && typeof detail === "object" ? detail : {};
  ui.offlineState = state;
  ui.profileOpen = !!state.enabled;
  const status = state.status || "unavailable";
  $("status").textContent = statusLine(state);
  $("refresh").disabled = !ui.profileOpen || status === "syncing";
  setStorageLine(ui.profileOpen ? storageLine(state) : "");

  let notice = "";
  if (status === "full") notice = describe("full");
  else if (status === "auth_required") notice = STATUS_AUTH_NOTICE;
  const notices = $("notice");
  if (notice) {
    showNotice(notice);
  } else if (status === "ok" || (statusNotice && !notices.hidden && notices.textContent === statusNotice)) {
    showNotice("");
  }
  statusNotice = notice;
  if (status === "ok" && ui.profileOpen && ui.started) scheduleUpdate(90);
}
