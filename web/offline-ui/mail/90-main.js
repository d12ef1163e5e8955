// Start-up, data updates, the welcome panel, view memory, going online, locking and the
// closing hook of the host (`window.lvPrepareClose`).
//
// The offline UI bundle is four signed files and nothing else, so there is no service worker
// script to register: without a native shell the page only says that it is not ready for
// starting without a network.

const MAIN_VIEW_WAIT_MS = 250;
const MAIN_ANDROID_ONLINE = "/ps/plugin-email-klient-schranka-mobil";
let mainUpdateTimer = 0;
let mainViewTimer = 0;

function showWelcome(text) {
  $("guide").textContent = text || "";
  $("welcome").hidden = false;
  $("grid").hidden = true;
}

function showGrid() {
  $("welcome").hidden = true;
  $("grid").hidden = false;
}

function scheduleUpdate(ms) {
  cancelLater(mainUpdateTimer);
  mainUpdateTimer = later(() => update().catch(showFailure), ms);
}

async function update() {
  if (!ui.started) return;
  const seq = nextSeq("update");
  const saved = await store("settings");
  if (!isCurrent("update", seq)) return;
  ui.accounts = saved && Array.isArray(saved.accounts) ? saved.accounts.filter((a) => a && typeof a.id === "string") : [];
  if (editorOpen() && !isWritable(editor.draft.account_id)) releaseEditor();

  if (!ui.accounts.length) {
    clearPage();
    showWelcome(TEXT_NO_ACCOUNTS);
    return;
  }
  if (!accountById(ui.account)) {
    if (isDetailWindow()) {
      clearPage();
      showWelcome(TEXT_GONE_ACCOUNT);
      return;
    }
    Object.assign(ui, { account: ui.accounts[0].id, folder: "", offset: 0, selected: "" });
  }
  const account = accountById(ui.account);
  if (ui.folder && !(account.folders || []).some((folder) => folder && folder.id === ui.folder)) ui.folder = "";
  showGrid();
  fillSelectors();
  if (!isDetailWindow()) await loadList();
  if (!isCurrent("update", seq)) return;
  if (ui.selected) await showDetail(ui.account, ui.selected);
  else closeDetail();
}

function clearPage() {
  ui.rows = [];
  ui.row = null;
  $("list").replaceChildren();
  $("detail").replaceChildren();
  delete $("detail").dataset.signature;
  $("range").textContent = "";
}

// ---- view memory ------------------------------------------------------------------------

function viewNow() {
  return {
    account: ui.account, folder: ui.folder, query: ui.query, offset: ui.offset, mode: ui.mode,
    selected: ui.selected, scroll: $("list").scrollTop, editing: editorLocalId(),
  };
}

// Saves where the user is, 250 ms after the last change.
function remember() {
  if (isDetailWindow() || !ui.started || !ui.profileOpen) return;
  cancelLater(mainViewTimer);
  mainViewTimer = later(() => saveView().catch(() => {}), MAIN_VIEW_WAIT_MS);
}

function saveView() {
  cancelLater(mainViewTimer);
  mainViewTimer = 0;
  if (isDetailWindow() || !ui.profileOpen) return Promise.resolve();
  return store("view", { view: viewNow() });
}

function restoreView(view) {
  const v = view && typeof view === "object" ? view : {};
  const text = (value) => (typeof value === "string" ? value : "");
  ui.account = text(v.account);
  ui.folder = text(v.folder);
  ui.query = text(v.query).slice(0, 2048);
  ui.mode = v.mode === "drafts" ? "drafts" : "mail";
  ui.offset = Number.isSafeInteger(v.offset) && v.offset > 0 ? v.offset - (v.offset % LIST_PAGE) : 0;
  ui.selected = text(v.selected);
  $("search").value = ui.query;
  return v;
}

// ---- locking, going online, closing -----------------------------------------------------

function forget() {
  for (const dialog of document.querySelectorAll("dialog")) if (dialog.open) dialog.close();
  cancelAllTimers();
  dropPendingAnswers();
  releaseEditor();
  clearPage();
  ui.accounts = [];
  ui.started = false;
  document.title = PAGE_TITLE;
  showWelcome(TEXT_LOCKED);
}

async function prepareClose() {
  if (editorBusy() || settingsSaving) throw failure("busy");
  await editorFlush();
  if (!isDetailWindow() && ui.started) await saveView();
}
window.lvPrepareClose = prepareClose;

async function goOnline(event) {
  event.preventDefault();
  const address = $("web").href;
  await prepareClose();
  location.href = address;
}

// ---- start-up ---------------------------------------------------------------------------

function wireMain() {
  $("refresh").addEventListener("click", () => startCycle("manual"));
  $("settings").addEventListener("click", act(openSettings));
  $("new").addEventListener("click", act(newMessage));
  $("web").addEventListener("click", act(goOnline));
  window.addEventListener("vantorelle:offline-state", (event) => {
    showState(event.detail);
    if (!ui.started && event.detail && event.detail.enabled) act(startMail)();
  });
  window.addEventListener("lorivan-changed", () => {
    if (ui.started) scheduleUpdate(90);
  });
  window.addEventListener("lorivan-locked", forget);
  wireList();
}

async function start() {
  wireMain();
  const engine = offline();
  const android = (lv && lv.platform === "android") || /Android/i.test(navigator.userAgent);
  if (android) $("web").setAttribute("href", MAIN_ANDROID_ONLINE);
  if (!lv || !engine) {
    showWelcome(TEXT_UNAVAILABLE);
    $("status").textContent = statusLabel("unavailable");
    return;
  }
  const state = await engine.getState();
  showState(state);
  if (lv.platform === "android") $("web").setAttribute("href", MAIN_ANDROID_ONLINE);
  if (state.status === "unavailable") {
    showWelcome(TEXT_UNAVAILABLE);
    return;
  }
  $("settings").disabled = false;
  if (state.status === "locked") {
    showWelcome(describe("locked"));
    return;
  }
  if (!state.enabled) {
    showWelcome(state.status === "disabled" && lv.automatic ? "Offline poštu můžete znovu zapnout v Nastavení."
      : "Pro nastavení offline pošty se připojte k internetu a přihlaste se v online Poště.");
    if (!lv.automatic || location.hash === "#settings") await act(openSettings)();
    return;
  }
  await startMail();
}

// The mail itself, once a profile is open (at start or after an enrolment).
async function startMail() {
  if (ui.started) return;
  ui.started = true;
  if (lv.nativeShell !== true && !(ui.offlineState && ui.offlineState.ready)) showNotice(describe("not_ready"));
  let view = {};
  try {
    view = restoreView(await store("view"));
  } catch {
    view = restoreView(null);
  }
  if (isDetailWindow()) {
    document.body.classList.add("popup");
    Object.assign(ui, { mode: "mail", account: detailMatch[1], folder: "", selected: detailMatch[2], offset: 0 });
  }
  await update();
  if (isDetailWindow()) return;
  $("list").scrollTop = +view.scroll || 0;
  if (location.hash === "#settings") {
    await act(openSettings)();
  } else if (typeof view.editing === "string" && view.editing && isWritable(ui.account)) {
    await act(() => editDraft(ui.account, view.editing, false))();
  }
  startCycle("startup");
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => act(start)(), { once: true });
else act(start)();
