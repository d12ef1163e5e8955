// What both local mail pages (desktop and offline UI bundles) build on: element helpers, the
// store wrapper, answer sequencing, the notice line, failure outlets, the action wrapper, the
// page's timers, Czech number, size and time formats, and the fixed texts for failures and
// draft states. Joined into each bundle's mail.js before the bundle's own sources, inside the
// same strict function, so these names are shared by all of them.

const $ = (id) => document.getElementById(id);
const lv = window.lvLocal;
const offline = () => (window.Vantorelle && window.Vantorelle.offline) || null;

// Builds an element. `props`: attributes and a few properties (text, className, dataset,
// on<Event> handlers as functions). Text is always set as text, never parsed as markup.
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

// Store calls of the local mail interface (profile mode of the bridge the sync script lends).
function store(method, args = {}) {
  if (!lv || typeof lv.store !== "function") return Promise.reject(failure("unsupported"));
  return lv.store(method, args);
}

const uuid = () => crypto.randomUUID();

// Answers that arrive after a newer request of the same kind are dropped.
const sequences = new Map();
function nextSeq(name) {
  const n = (sequences.get(name) || 0) + 1;
  sequences.set(name, n);
  return n;
}
const isCurrent = (name, n) => sequences.get(name) === n;
// Makes every pending answer of every kind stale (locking, leaving the page).
function dropPendingAnswers() {
  for (const name of sequences.keys()) nextSeq(name);
}

// The page's notice line (an alert); an empty text hides it.
function showNotice(text) {
  const el = $("notice");
  if (!el) return;
  el.textContent = text || "";
  el.hidden = !text;
}

// ---- failures, the action wrapper, timers -------------------------------------------------


// Where a failure is shown: the editor's save line while it is open, the settings dialog's
// error line while that is open, else the notice line. The editor and the settings dialog
// register their outlets here.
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
      if (window.__lvMailTestHooks) console.warn("action failed", error && error.code, error);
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
