// Core of the offline UI bundle's local mail page: element helpers, the store wrapper, Czech
// formats, the message and state texts, the page state, answer sequencing, timers and the
// action wrapper. Every source of this folder (and web/shared/) is joined into one strict
// function, so the names below are shared by all of them.
//
// Map of the sources (joined in name order):
//   00-core.js      this file
//   10-status.js    the status line, the notice of a state, the storage line
//   20-list.js      account and folder selectors, modes, search, the list and its paging
//   30-reader.js    the reading pane, its buttons, flags and attachments
//   31-body.js      message bodies in the sandboxed frame (through web/shared/clean-html.js)
//   40-editor.js    the plain text editor with save-as-you-type
//   50-settings.js  the sync settings dialog
//   90-main.js      start-up, data updates, view memory, going online, locking, closing

const $ = (id) => document.getElementById(id);
const lv = window.lvLocal;
const offline = () => (window.Vantorelle && window.Vantorelle.offline) || null;

// Builds an element. Text is always set as text, never parsed as markup.
function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "text") el.textContent = String(value);
    else if (key === "className") el.className = value;
    else if (key === "dataset") Object.assign(el.dataset, value);
    else if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2).toLowerCase(), value);
    else if (value === true) el.setAttribute(key, "");
    else el.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// Failure raised by the page itself, in the bridge's error shape.
function failure(code, extra = {}) {
  const error = new Error(code);
  error.code = code;
  error.status = 0;
  return Object.assign(error, extra);
}

// Store calls (profile mode of the bridge the sync script lends to the page).
function store(method, args = {}) {
  if (!lv || typeof lv.store !== "function") return Promise.reject(failure("unsupported"));
  return lv.store(method, args);
}

const uuid = () => crypto.randomUUID();

// ---- Czech formats ----------------------------------------------------------------------

const numberFormat = new Intl.NumberFormat("cs");
const decimalFormat = new Intl.NumberFormat("cs", { maximumFractionDigits: 2 });
const stampFormat = new Intl.DateTimeFormat("cs", { dateStyle: "short", timeStyle: "short" });

const countText = (n) => numberFormat.format(Number.isFinite(+n) ? +n : 0);

function sizeText(bytes) {
  const n = Number.isFinite(+bytes) && +bytes > 0 ? +bytes : 0;
  if (n < 1024) return decimalFormat.format(n) + " B";
  if (n < 1048576) return decimalFormat.format(n / 1024) + " KB";
  if (n < 1e9) return decimalFormat.format(n / 1e6) + " MB";
  return decimalFormat.format(n / 1e9) + " GB";
}

function toDate(value) {
  if (value === null || value === undefined || value === "") return null;
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

function stamp(value) {
  const date = toDate(value);
  return date ? stampFormat.format(date) : "dosud neproběhla";
}

// A row's date: the stamp, or nothing for an unreadable date.
const rowStamp = (value) => (toDate(value) ? stamp(value) : "");

const subjectText = (subject) => (typeof subject === "string" && subject.trim() ? subject : "(bez předmětu)");

// ---- texts ------------------------------------------------------------------------------

const MESSAGES = Object.freeze({
  network: "Připojte se k internetu a zkuste to znovu.",
  auth_required: "Přihlaste se do online Pošty.",
  full: "V zařízení není dost místa. Uvolněte místo a zkuste to znovu.",
  quota: "Byl dosažen nastavený limit.",
  locked: "Pošta je uzamčená.",
  read_only: "Schránka umožňuje pouze čtení.",
  invalid_file: "Překročen limit odchozích příloh.",
  busy: "Tuto položku už zpracovává jiné okno.",
  conflict: "Zpráva byla změněna v jiném okně. Znovu otevřete její detail.",
  selection_changed: "Výběr se změnil v jiném okně. Otevřete nastavení znovu.",
  unsupported: "Chybí podpora offline režimu v Lorivanu.",
  missing: "Není staženo pro offline použití",
  not_ready: "Pro spuštění bez sítě nainstalujte podporovanou verzi Lorivanu a znovu otevřete Poštu online.",
});
const GENERIC_FAILURE = "Akci se nepodařilo dokončit. Zkuste to znovu.";

function describe(error) {
  const code = error && typeof error === "object" ? error.code : error;
  if (code === "attachment_limit") {
    const mb = error && Number.isFinite(+error.mb) ? +error.mb : 25;
    return "Přílohy dohromady překračují limit " + countText(mb) + " MB.";
  }
  return Object.prototype.hasOwnProperty.call(MESSAGES, code) ? MESSAGES[code] : GENERIC_FAILURE;
}

const STATE_TEXT = Object.freeze({
  draft: "Koncept",
  pending: "Čeká na synchronizaci",
  outbox: "Odeslat po připojení",
  queued: "Převzato serverem",
  sending: "Odesílá se",
  retry: "Čeká na další pokus serveru",
  sent: "Předáno SMTP",
  failed: "Odeslání se nezdařilo",
  cancelled: "Odeslání zrušeno",
  conflict: "Konflikt změn",
  uncertain: "Výsledek odeslání je nutné ověřit",
  blocked: "Vyžaduje kontrolu",
});
const stateText = (state) => (Object.prototype.hasOwnProperty.call(STATE_TEXT, state) ? STATE_TEXT[state] : "");

const TEXT_NO_ACCOUNTS = "Na tomto zařízení zatím žádnou schránku nesynchronizujete. Výběr můžete změnit v Nastavení.";
const TEXT_GONE_ACCOUNT = "Tato zpráva již není přístupná.";
const TEXT_GONE_MESSAGE = "Zpráva již není dostupná.";
const TEXT_UNAVAILABLE = "Offline pošta vyžaduje Lorivan s podporou bezpečného úložiště. V prohlížeči použijte online Poštu.";
const TEXT_LOCKED = "Místní pošta byla uzamčena. Pro pokračování ji znovu odemkněte v Lorivanu.";
const PAGE_TITLE = "Místní pošta – Lorivan";

// ---- page state -------------------------------------------------------------------------

const detailMatch = /^#detail\/([A-Za-z0-9_-]{1,256})\/([A-Za-z0-9_-]{1,256})$/.exec(location.hash);
const onWindows = () => !!lv && lv.platform === "windows";
// Detail windows exist only where the host opens them.
const isDetailWindow = () => !!detailMatch && onWindows();

const LIST_PAGE = 60;

const ui = {
  account: "",        // current account id
  folder: "",         // current folder id ("" = every stored folder)
  mode: "mail",       // "mail" or "drafts"
  query: "",
  offset: 0,
  total: 0,
  selected: "",       // selected message or draft id
  accounts: [],       // from `settings`
  rows: [],           // displayed rows
  row: null,          // the shown message or draft
  profileOpen: false,
  started: false,
  offlineState: null, // last "vantorelle:offline-state" detail
};

const accountById = (id) => ui.accounts.find((account) => account && account.id === id) || null;
const isWritable = (id) => {
  const account = accountById(id);
  return !!account && account.write !== false;
};

// Answers that arrive after a newer request of the same kind are dropped.
const sequences = new Map();
function nextSeq(name) {
  const n = (sequences.get(name) || 0) + 1;
  sequences.set(name, n);
  return n;
}
const isCurrent = (name, n) => sequences.get(name) === n;
function dropPendingAnswers() {
  for (const name of sequences.keys()) nextSeq(name);
}

// ---- notices, failures, timers ----------------------------------------------------------

function showNotice(text) {
  const el = $("notice");
  el.textContent = text || "";
  el.hidden = !text;
}

// Where a failure shows: the editor's save line while it is open, the settings dialog's
// error line while that is open, else the notice line.
const failureOutlets = [];
function showFailure(error) {
  const text = describe(error);
  for (const outlet of failureOutlets) if (outlet(text)) return;
  showNotice(text);
}

// Wraps an action handler: its failure is shown, never thrown into the page.
function act(fn) {
  return async function actionHandler(...args) {
    try {
      return await fn.apply(this, args);
    } catch (error) {
      showFailure(error);
      return undefined;
    }
  };
}

// Timers of the page, so that locking can cancel every one of them.
const timers = new Set();
function later(fn, ms) {
  const id = setTimeout(() => {
    timers.delete(id);
    fn();
  }, ms);
  timers.add(id);
  return id;
}
function cancelLater(id) {
  if (!id) return;
  clearTimeout(id);
  timers.delete(id);
}
function cancelAllTimers() {
  for (const id of timers) clearTimeout(id);
  timers.clear();
}

function startCycle(reason, account) {
  const engine = offline();
  if (!engine || typeof engine.sync !== "function") return;
  const options = { reason };
  if (account) options.priorityAccount = account;
  Promise.resolve(engine.sync(options)).catch(() => {});
}

// After a local change: tell the other pages, read the state again, update, and let a cycle
// carry the change to the server.
async function changed() {
  if (lv && typeof lv.changed === "function") lv.changed();
  if (lv && typeof lv.stats === "function") await Promise.resolve(lv.stats()).catch(() => null);
  await update();
  startCycle("local");
}
