// The frame of the page: start-up, data updates, navigation, the filters and the search,
// going online, view memory, locking, detail window sizing and closing. Joined last, so it
// wires the events of the whole page once every other source has defined its functions.

const SHELL_SEARCH_DELAY_MS = 220;
const SHELL_SCROLL_SAVE_MS = 240;
const SHELL_RESIZE_SAVE_MS = 200;
const SHELL_PAGE_TITLE = "Místní pošta – Lorivan";
const SHELL_ONLINE_PATH = "/ps/plugin-email-klient-schranka";
const shellCollator = new Intl.Collator("cs");

let shellSettingsReady = false; // the engine finished starting: settings may open
let shellStarted = false;   // the view is restored: data updates may run
let shellUpdateTimer = 0;
let shellSearchTimer = 0;
let shellScrollTimer = 0;
let shellResizeTimer = 0;

const shellCall = (name, ...args) => {
  // Functions of sources joined beside this one; missing ones are skipped.
  const fn = { buildTrees: typeof buildTrees === "function" ? buildTrees : null,
    paintTree: typeof paintTree === "function" ? paintTree : null,
    loadList: typeof loadList === "function" ? loadList : null,
    showSelected: typeof showSelected === "function" ? showSelected : null,
    clearPane: typeof clearPane === "function" ? clearPane : null,
    updateToolbar: typeof updateToolbar === "function" ? updateToolbar : null,
    applyLayout: typeof applyLayout === "function" ? applyLayout : null,
    loadImageSetting: typeof loadImageSetting === "function" ? loadImageSetting : null,
    retryImages: typeof retryImages === "function" ? retryImages : null,
    forgetDisplay: typeof forgetDisplay === "function" ? forgetDisplay : null }[name];
  return fn ? fn(...args) : undefined;
};

function postControl(text) {
  const port = window.VantorelleLorivanOffline;
  if (!port || typeof port.postMessage !== "function") throw failure("unsupported");
  port.postMessage(text);
}

const resetPaging = () => {
  ui.starts = {};
  ui.history = [];
};

// Reading layouts (narrow reading, full-width reading) end when the list is wanted again.
function leaveReading() {
  document.body.classList.remove("reading", "full");
}

// ---- data update ------------------------------------------------------------------------

function scheduleUpdate(ms = 90) {
  if (!shellStarted) return;
  cancelLater(shellUpdateTimer);
  shellUpdateTimer = later(() => {
    shellUpdateTimer = 0;
    act(update)();
  }, ms);
}

function folderPathText(account, folder) {
  const path = typeof folderPath === "function" ? folderPath(account.id, folder.id) : "";
  return path || folder.label || folder.name || folder.id;
}

function fillLabelFilter() {
  const select = $("tags");
  const labels = new Set();
  for (const entry of ui.summary.values()) for (const label of (entry && entry.labels) || []) if (typeof label === "string" && label) labels.add(label);
  const sorted = [...labels].sort(shellCollator.compare);
  if (ui.tag && !labels.has(ui.tag)) sorted.push(ui.tag);
  select.replaceChildren(h("option", { value: "", text: "Všechny štítky" }), ...sorted.map((label) => h("option", { value: label, text: label })));
  select.value = ui.tag;
}

function fillFolderFilter() {
  const select = $("folderFilter");
  const options = [h("option", { value: "", text: "Všechny složky" })];
  for (const account of ui.accounts) {
    const label = account.label || account.email || account.id;
    for (const folder of account.folders || []) {
      if (!folder || typeof folder.id !== "string") continue;
      options.push(h("option", { value: account.id + "/" + folder.id, text: label + " / " + folderPathText(account, folder) }));
    }
  }
  select.replaceChildren(...options);
  select.value = !ui.modeAll && ui.mode === "mail" && ui.folder ? ui.account + "/" + ui.folder : "";
  if (select.selectedIndex < 0) select.value = "";
}

// The unread toggle has no meaning where only unread mail or drafts are listed.
function syncFilterControls() {
  const toggle = $("onlyNew");
  const unreadMode = ui.mode === "unread";
  toggle.disabled = unreadMode || isDraftMode(ui.mode);
  toggle.classList.toggle("on", unreadMode || ui.onlyNew);
  toggle.setAttribute("aria-pressed", String(unreadMode || ui.onlyNew));
  $("subjectOnly").checked = ui.subjectOnly;
  if ($("search").value !== ui.query) $("search").value = ui.query;
}

function treeToggleState() {
  const keys = ui.accounts.map((account) => "a/" + account.id);
  const allCollapsed = keys.length > 0 && keys.every((key) => ui.collapsed.has(key));
  const button = $("treeToggle");
  button.title = allCollapsed ? "Rozbalit všechny schránky" : "Sbalit všechny schránky";
  button.setAttribute("aria-label", button.title);
  return { keys, allCollapsed };
}

function clearPageData() {
  for (const id of ["tree", "list", "listHead", "shortcuts", "detail"]) clear($(id));
  for (const id of ["treeTotal", "range"]) if ($(id)) $(id).textContent = "";
  ui.rows = [];
  ui.row = null;
  ui.signature = "";
}

async function update() {
  const seq = nextSeq("update");
  const prefsEpoch = ui.prefsEpoch;
  // 1. What is stored now.
  const [settings, tree] = await Promise.all([store("settings"), store("deskTree"), shellCall("loadImageSetting")]);
  if (!isCurrent("update", seq)) return;
  ui.accounts = settings && Array.isArray(settings.accounts) ? settings.accounts.filter((a) => a && typeof a.id === "string") : [];
  ui.summary = new Map((Array.isArray(tree) ? tree : []).filter((entry) => entry && entry.id).map((entry) => [entry.id, entry]));
  for (const [accountId, saved] of ui.localLayers) {
    const entry = ui.summary.get(accountId);
    if (entry && saved.epoch > prefsEpoch) entry.local = saved.layer;
  }

  // 2. An editor whose account lost its write right cannot keep the draft open.
  if (editor.isOpen() && !isWritable(editor.account())) editor.release();

  // 3. Nothing to show yet.
  if (!ui.accounts.length) {
    clearPageData();
    shellCall("clearPane");
    showWelcome("Zvolte schránky pro synchronizaci v Nastavení.");
    return;
  }

  // 4. Keep the view on what still exists.
  if (!accountById(ui.account)) {
    if (isDetailWindow) {
      forget();
      return;
    }
    ui.account = ui.accounts[0].id;
    ui.folder = "";
    resetPaging();
  }
  const current = accountById(ui.account);
  if (ui.folder && !(current.folders || []).some((folder) => folder && folder.id === ui.folder)) ui.folder = "";
  if (ui.selectedBox && !accountById(ui.selectedBox)) {
    ui.selectedBox = ui.account;
    ui.selected = "";
  }

  // 5. The grid.
  $("display").disabled = false;
  shellCall("buildTrees");
  shellCall("applyLayout");
  $("welcome").hidden = true;
  $("grid").hidden = false;
  const writable = ui.accounts.some((account) => account.write !== false);
  $("new").disabled = !writable;
  $("senderMenu").disabled = !writable;

  // 6. Tree, filters and list.
  if (!isDetailWindow) {
    shellCall("paintTree");
    treeToggleState();
    fillLabelFilter();
    fillFolderFilter();
    syncFilterControls();
    // A data refresh repaints the rows; the reader keeps their place.
    const list = $("list");
    const scroll = list.scrollTop;
    await shellCall("loadList");
    if (!isCurrent("update", seq)) return;
    list.scrollTop = scroll;
  }

  // 7. The reading pane.
  if (typeof showSelected === "function") await showSelected();
  else if (!ui.selected) $("detail").replaceChildren(h("p", { className: "empty", text: "Vyberte zprávu ze seznamu." }));
  applyIcons($("grid"));
}

// After a local change: other pages hear of it, then the state, this page and a cycle follow.
async function changed() {
  broadcastChanged();
  if (lv && typeof lv.stats === "function") await Promise.resolve(lv.stats()).catch(() => {});
  await update();
  startCycle("local");
}

// ---- navigation and filters -------------------------------------------------------------

function navigate({ mode, account, folder, all } = {}) {
  ui.mode = mode || "mail";
  if (account !== undefined && account !== null && account !== "") ui.account = account;
  ui.folder = folder || "";
  ui.modeAll = !!all;
  resetPaging();
  ui.selected = "";
  ui.selectedBox = "";
  ui.query = "";
  ui.tag = "";
  ui.onlyNew = false;
  cancelLater(shellSearchTimer);
  $("search").value = "";
  $("tags").value = "";
  leaveReading();
  $("list").scrollTop = 0;
  shellCall("clearPane");
  syncFilterControls();
  return update().then(() => remember());
}

// Reloads the list from its first page after a filter changed.
async function reloadFromStart() {
  resetPaging();
  syncFilterControls();
  $("list").scrollTop = 0;
  await shellCall("loadList");
  await remember();
}

async function applySearchNow() {
  cancelLater(shellSearchTimer);
  shellSearchTimer = 0;
  const query = $("search").value.slice(0, 2048);
  if (query === ui.query) return;
  ui.query = query;
  await reloadFromStart();
}

async function clearFilters({ query = true, tag = true, subject = true } = {}) {
  cancelLater(shellSearchTimer);
  if (query) { ui.query = ""; $("search").value = ""; }
  if (tag) { ui.tag = ""; $("tags").value = ""; }
  if (subject) { ui.subjectOnly = false; $("subjectOnly").checked = false; }
  await reloadFromStart();
}

function wireFilters() {
  $("folderFilter").addEventListener("change", act(() => {
    const value = $("folderFilter").value;
    const cut = value.indexOf("/");
    if (!value || cut < 1) return navigate({ mode: "mail", account: ui.account, folder: "", all: true });
    return navigate({ mode: "mail", account: value.slice(0, cut), folder: value.slice(cut + 1), all: false });
  }));
  $("tags").addEventListener("change", act(() => {
    ui.tag = $("tags").value;
    return reloadFromStart();
  }));
  $("subjectOnly").addEventListener("change", act(() => {
    ui.subjectOnly = $("subjectOnly").checked;
    return reloadFromStart();
  }));
  $("search").addEventListener("input", () => {
    cancelLater(shellSearchTimer);
    shellSearchTimer = later(() => { shellSearchTimer = 0; act(applySearchNow)(); }, SHELL_SEARCH_DELAY_MS);
  });
  $("search").addEventListener("keydown", act((event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      return applySearchNow();
    }
    if (event.key === "Escape") {
      event.preventDefault();
      return clearFilters();
    }
    return undefined;
  }));
  $("applySearch").addEventListener("click", act(applySearchNow));
  $("clearSearch").addEventListener("click", act(() => clearFilters({ tag: false, subject: false })));
  $("onlyNew").addEventListener("click", act(() => {
    if (ui.mode === "unread" || isDraftMode(ui.mode)) return undefined;
    ui.onlyNew = !ui.onlyNew;
    return reloadFromStart();
  }));
  $("treeToggle").addEventListener("click", () => {
    $("findTree").value = "";
    const { keys, allCollapsed } = treeToggleState();
    for (const key of keys) {
      if (allCollapsed) ui.collapsed.delete(key);
      else ui.collapsed.add(key);
    }
    shellCall("paintTree");
    treeToggleState();
    act(remember)();
  });
  $("back").addEventListener("click", leaveReading);
  $("retry").addEventListener("click", () => {
    if (lv && lv.waitingForStorage) lv.retryStorage();
    else location.reload();
  });
  $("refresh").addEventListener("click", () => {
    shellCall("retryImages");
    startCycle("manual");
  });
  $("treeRefresh").addEventListener("click", () => startCycle("manual"));
  $("settings").addEventListener("click", act(openSettings));
}

// ---- going online and the strip's buttons -----------------------------------------------

async function goOnline() {
  await window.lvPrepareClose();
  if (lv && (lv.waitingForStorage || lv.sessionRenewal)) {
    postControl("OPEN_ONLINE");
    return;
  }
  location.href = ($("web") && $("web").href) || SHELL_ONLINE_PATH;
}

function wireOnline() {
  const online = act(goOnline);
  for (const id of ["web", "welcomeLink"]) {
    $(id).addEventListener("click", (event) => {
      // A modified click stays the browser's; a plain one saves the work first.
      if (event.button !== 0 || event.ctrlKey || event.shiftKey || event.metaKey || event.altKey) return;
      event.preventDefault();
      online();
    });
  }
  $("syncLogin").addEventListener("click", online);
  $("syncDiagnostics").addEventListener("click", act(() => postControl("OPEN_DIAGNOSTICS")));
  $("syncRetry").addEventListener("click", () => startCycle("manual"));
}

// ---- view memory ------------------------------------------------------------------------

function currentView() {
  return {
    account: ui.account,
    folder: ui.folder,
    mode: ui.mode,
    query: ui.query,
    modeAll: ui.modeAll,
    starts: { ...ui.starts },
    selected: ui.selected,
    selectedBox: ui.selectedBox,
    scroll: $("list").scrollTop,
    treeScroll: $("tree").scrollTop,
    collapsed: [...ui.collapsed],
    onlyNew: ui.onlyNew,
    subjectOnly: ui.subjectOnly,
    tag: ui.tag,
    editing: editor.editing() || null,
    work: editor.workId() || null,
  };
}

async function remember() {
  if (isDetailWindow || $("grid").hidden || !ui.profileOpen) return;
  await store("view", { view: currentView() });
}

function rememberSoon() {
  cancelLater(shellScrollTimer);
  shellScrollTimer = later(() => {
    shellScrollTimer = 0;
    remember().catch(() => {});
  }, SHELL_SCROLL_SAVE_MS);
}

const stringOr = (value, fallback) => (typeof value === "string" ? value : fallback);

function restoreView(view) {
  const v = view && typeof view === "object" ? view : {};
  ui.account = stringOr(v.account, "");
  ui.folder = stringOr(v.folder, "");
  ui.selected = stringOr(v.selected, "");
  ui.selectedBox = stringOr(v.selectedBox, "") || ui.account;
  ui.query = stringOr(v.query, "").slice(0, 2048);
  const savedMode = typeof v.mode === "string" && v.mode ? v.mode : "";
  ui.mode = savedMode || "unread";
  ui.modeAll = typeof v.modeAll === "boolean" ? v.modeAll : !savedMode;
  ui.starts = {};
  if (v.starts && typeof v.starts === "object") {
    for (const [key, value] of Object.entries(v.starts)) if (Number.isSafeInteger(value) && value > 0) ui.starts[key] = value;
  }
  ui.history = [];
  ui.collapsed = new Set(Array.isArray(v.collapsed) ? v.collapsed.filter((key) => typeof key === "string") : []);
  ui.subjectOnly = v.subjectOnly === true;
  ui.onlyNew = v.onlyNew === true;
  ui.tag = stringOr(v.tag, "");
  $("search").value = ui.query;
  $("subjectOnly").checked = ui.subjectOnly;
  return v;
}

// ---- locking ----------------------------------------------------------------------------

function forget() {
  editor.closeMenus();
  for (const dialog of document.querySelectorAll("dialog[open]")) dialog.close();
  cancelAllTimers();
  shellUpdateTimer = shellSearchTimer = shellScrollTimer = shellResizeTimer = stripRereadTimer = 0;
  dropPendingAnswers();
  // Nothing is shown again until the page is unlocked and loaded anew.
  shellStarted = false;
  editor.release();
  shellCall("forgetDisplay");
  clearPageData();
  shellCall("clearPane");
  clear($("detail"));
  ui.accounts = [];
  ui.summary = new Map();
  ui.localLayers.clear();
  ui.selected = "";
  ui.selectedBox = "";
  ui.profileOpen = false;
  document.title = SHELL_PAGE_TITLE;
  for (const id of ["display", "new", "senderMenu"]) $(id).disabled = true;
  showWelcome("Místní pošta byla uzamčena. Pro pokračování ji znovu odemkněte v Lorivanu.");
}

// ---- closing ----------------------------------------------------------------------------

window.lvPrepareClose = async () => {
  if (editor.busy() || settingsSaving) throw failure("busy");
  await editor.saveWork();
  // The view is a convenience: failing to store it never holds up closing.
  if (!isDetailWindow && !(lv && lv.waitingForStorage)) await remember().catch(() => {});
};

window.addEventListener("beforeunload", (event) => {
  if (editor.attaching() || editor.unsaved()) {
    event.preventDefault();
    event.returnValue = "";
  }
});

// ---- detail windows ---------------------------------------------------------------------

function saveDetailSize() {
  const w = window.innerWidth;
  const hgt = window.innerHeight;
  const screenBox = window.screen || {};
  if (w < 800 || hgt < 600) return;
  if (!(w < (screenBox.availWidth || Infinity) && hgt < (screenBox.availHeight || Infinity))) return;
  try {
    localStorage.lvOfflineSize = JSON.stringify({ w, h: hgt });
  } catch {
    // storage full or refused: the next window takes the default size
  }
}

// ---- start-up ---------------------------------------------------------------------------

function nextStateEvent(test) {
  return new Promise((resolve) => {
    const listener = (event) => {
      if (!test(event.detail || {})) return;
      window.removeEventListener("vantorelle:offline-state", listener);
      resolve(event.detail);
    };
    window.addEventListener("vantorelle:offline-state", listener);
  });
}

async function reopenWork(view) {
  if (typeof editor.open !== "function") return;
  const writable = ui.accounts.filter((account) => account.write !== false);
  const copies = [];
  for (const account of writable) {
    const list = await store("workList", { account: account.id });
    if (Array.isArray(list)) copies.push(...list.filter((copy) => copy && copy.work_id));
  }
  const named = view.work ? copies.find((copy) => copy.work_id === view.work) : null;
  const copy = named || copies[0];
  if (copy) {
    await editor.open({ kind: "work", account: copy.account_id, work: copy });
    return;
  }
  if (typeof view.editing === "string" && view.editing && isWritable(view.selectedBox || ui.account)) {
    await editor.open({ kind: "draft", account: view.selectedBox || ui.account, draft: view.editing });
  }
}

async function start() {
  // 1. Nothing that needs data works before the data is there.
  for (const id of ["display", "new", "senderMenu"]) $(id).disabled = true;
  if (isDetailWindow) document.body.classList.add("popup");
  applyIcons(document);
  if (lv && lv.waitingForStorage) showWelcome(stripLabel("location"), { link: false });
  const engine = offline();
  if (!lv || !engine) {
    $("settings").disabled = true;
    showWelcome(describe("unsupported"));
    $("status").textContent = stripLabel("unavailable");
    return;
  }

  // 2. The engine's start-up; a missing data disk holds it until the disk is back.
  let state = await engine.getState();
  while (state.status === "location" && !state.enabled) {
    showState(state);
    state = await nextStateEvent((detail) => detail.status !== "location");
    state = await engine.getState();
  }
  shellSettingsReady = true;
  $("settings").disabled = false;
  $("welcomeLink").hidden = false;
  showState(state);

  // 3. No store, or a locked one.
  if (state.status === "unavailable") {
    $("settings").disabled = true;
    showWelcome(describe("unsupported"));
    return;
  }
  if (state.status === "locked") {
    showWelcome(describe("locked"));
    return;
  }

  // 4. No profile yet; an enrolment later on announces itself with "lorivan-changed".
  if (!state.enabled) {
    shellStarted = true;
    showWelcome(lv.autoEnrolling
      ? "Připravuji místní poštu. Po připojení a přihlášení se stahování spustí automaticky."
      : "Offline poštu můžete zapnout v Nastavení po přihlášení do online Pošty.");
    if (!lv.automatic || location.hash === "#settings") await act(openSettings)();
    return;
  }

  // 5.-6. Where the user was, or the message of this detail window.
  let view = {};
  try {
    view = restoreView(await store("view"));
  } catch {
    view = restoreView(null);
  }
  if (isDetailWindow) {
    ui.mode = "mail";
    ui.modeAll = false;
    ui.account = detailMatch[1];
    ui.folder = "";
    ui.selected = detailMatch[2];
    ui.selectedBox = detailMatch[1];
  }

  // 7. The page, then the last work and a first cycle.
  shellStarted = true;
  await update();
  if (!isDetailWindow) {
    $("list").scrollTop = +view.scroll || 0;
    $("tree").scrollTop = +view.treeScroll || 0;
    if (location.hash === "#settings") await act(openSettings)();
    else await act(reopenWork)(view);
    startCycle("startup");
  }
}

function wireShell() {
  window.addEventListener("vantorelle:offline-state", (event) => showState(event.detail));
  window.addEventListener("lorivan-changed", () => scheduleUpdate(90));
  window.addEventListener("lorivan-locked", () => forget());
  // The engine opened the profile again after a lock from outside (the store restarted):
  // the page starts afresh, as a reload would; the editor's work copy is in the store.
  window.addEventListener("lorivan-reopened", () => location.reload());
  wireFilters();
  wireOnline();
  for (const id of ["list", "tree"]) $(id).addEventListener("scroll", rememberSoon, { passive: true });
  if (isDetailWindow) {
    window.addEventListener("resize", () => {
      cancelLater(shellResizeTimer);
      shellResizeTimer = later(() => { shellResizeTimer = 0; saveDetailSize(); }, SHELL_RESIZE_SAVE_MS);
    });
  }
}

wireShell();
act(start)();
