// Core of the local mail page: its own formats and texts, the page state, answer sequencing,
// timers and the action wrapper. What it shares with the offline UI bundle's page (element
// helpers, the store wrapper, Czech formats, failure and state texts) is in
// web/shared/page-core.js. That folder and every source of this one are joined into one
// strict function, so the names below are shared by all of them.
//
// Map of the sources (joined in name order):
//   00-core.js        this file
//   10-icons.js       the named vector icons of [data-icon] controls
//   20-prefs.js       effective preferences of an account (two layers), saving one
//   21-layout.js      pane and column sizes from the window width, the resize grips
//   22-appearance.js  the appearance dialog
//   30-tree.js        folder trees, folder names, the tree pane
//   40-list.js        the message list, headings, sorting, paging, opening rows
//   50-reader.js      the reading pane, flags and flag conflicts, operation targets
//   60-display.js     message bodies: the sandboxed frame, remote images, the image setting
//   61-attachments.js attachment cards, stored files, the preview dialog
//   62-cleaner.js     message bodies through the shared HTML cleaner (web/shared/clean-html.js)
//   70-strip.js       the sync strip, status line and waiting texts
//   71-settings.js    the sync settings dialog
//   90-main.js        start-up, data updates, navigation, filters, view memory, closing

function clear(el) {
  if (el) el.replaceChildren();
  return el;
}

// ---- Czech formats (the shared ones are in web/shared/page-core.js) --------------------

const dateTextFormat = new Intl.DateTimeFormat("cs", {
  day: "numeric", month: "numeric", year: "numeric", hour: "2-digit", minute: "2-digit",
});

// Numeric day, month and year with the spaces between the date parts removed, then the time.
function dateText(value) {
  const date = toDate(value);
  if (!date) return "";
  const parts = dateTextFormat.formatToParts(date);
  let out = "";
  let inDate = true;
  parts.forEach((part, i) => {
    if (part.type === "hour") inDate = false;
    // The literal between the date and the time keeps one space.
    if (inDate && part.type === "literal") out += parts[i + 1] && parts[i + 1].type === "hour" ? " " : part.value.replace(/\s+/g, "");
    else out += part.value;
  });
  return out;
}

// A subject that is a whole RFC date header is shown as a Czech date; the stored subject
// stays as it is for searching and replying.
const DATE_HEADER = /^\s*Date:\s*(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun),\s*\d{1,2}\s+(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\s+\d{4}\s+\d{1,2}:\d{2}(?::\d{2})?\s+(?:[+-]\d{4}|GMT|UTC)\s*$/;
const headerDateFormat = new Intl.DateTimeFormat("cs", {
  weekday: "short", day: "numeric", month: "numeric", year: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit",
});

function subjectText(subject) {
  const text = typeof subject === "string" ? subject : "";
  if (DATE_HEADER.test(text)) {
    const date = toDate(text.replace(/^\s*Date:\s*/, ""));
    if (date) return "Datum: " + headerDateFormat.format(date);
  }
  return text.trim() ? text : "(bez předmětu)";
}

// ---- texts ------------------------------------------------------------------------------

const OP_NAMES = Object.freeze({
  save_draft: "Uložit koncept",
  send: "Odeslat zprávu",
  set_read: "Stav přečtení",
  set_starred: "Hvězdička",
});
const opName = (kind) => (Object.prototype.hasOwnProperty.call(OP_NAMES, kind) ? OP_NAMES[kind] : "");

const DRAFT_MODES = new Set(["drafts", "outbox", "queue"]);
const isDraftMode = (mode) => DRAFT_MODES.has(mode);

// List columns: key and heading, in their default order.
const COLUMNS = Object.freeze([
  ["labels", "Štítky"], ["sender", "Od"], ["subject", "Předmět"], ["date", "Přijato"],
  ["bytes", "Velikost"], ["attachments", "Přílohy"], ["folder", "Složka"],
]);
const COLUMN_KEYS = COLUMNS.map(([key]) => key);
const COLUMN_HEADINGS = Object.fromEntries(COLUMNS);

// ---- page state -------------------------------------------------------------------------

const detailMatch = /^#detail\/([A-Za-z0-9_-]{1,256})\/([A-Za-z0-9_-]{1,256})$/.exec(location.hash);
const isDetailWindow = !!detailMatch;

const ui = {
  account: "",          // current account id
  folder: "",           // current folder id ("" = all mail of the account)
  mode: "unread",
  modeAll: true,        // a view over all accounts
  query: "",
  tag: "",              // label filter
  onlyNew: false,
  subjectOnly: false,
  starts: {},           // account id -> rows paged past
  history: [],          // earlier `starts`
  selected: "",         // selected message id
  selectedBox: "",      // its account id
  collapsed: new Set(), // collapsed tree keys
  accounts: [],         // from `settings`
  summary: new Map(),   // account id -> `deskTree` entry
  rows: [],             // displayed rows
  row: null,            // the shown message or draft
  signature: "",        // what the reading pane shows
  localLayers: new Map(), // account id -> {layer, epoch}: local preferences this page saved
  prefsEpoch: 0,        // counts those saves
  alwaysImages: false,
  profileOpen: false,
  offlineState: null,   // last "vantorelle:offline-state" detail
};

const accountById = (id) => ui.accounts.find((account) => account && account.id === id) || null;
const isWritable = (id) => {
  const account = accountById(id);
  return !!account && account.write !== false;
};

// Tells the other pages of the origin that the local data changed ("changed" broadcast).
function broadcastChanged() {
  if (lv && typeof lv.changed === "function") lv.changed();
}

// Starts a sync cycle of the engine; a page without the engine is left alone.
function startCycle(reason, account) {
  const engine = offline();
  if (!engine || typeof engine.sync !== "function") return;
  const options = { reason };
  if (account) options.priorityAccount = account;
  Promise.resolve(engine.sync(options)).catch(() => {});
}
