// Core of the offline UI bundle's local mail page: its own formats and texts, the page state,
// answer sequencing, timers and the action wrapper. What it shares with the desktop page
// (element helpers, the store wrapper, Czech formats, failure and state texts) is in
// web/shared/page-core.js. That folder and every source of this one are joined into one
// strict function, so the names below are shared by all of them.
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

// ---- Czech formats (the shared ones are in web/shared/page-core.js) --------------------

// A row's date: the stamp, or nothing for an unreadable date.
const rowStamp = (value) => (toDate(value) ? stamp(value) : "");

const subjectText = (subject) => (typeof subject === "string" && subject.trim() ? subject : "(bez předmětu)");

// ---- texts ------------------------------------------------------------------------------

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

// Starts a sync cycle of the engine; a page without the engine is left alone.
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
