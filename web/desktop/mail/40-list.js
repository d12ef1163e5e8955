// The message list: loading a page of rows, day group headers, column headings with sorting,
// paging by each account's own rows, row actions and keys, opening a row.

// Reading and list preferences this module uses, for when the preference module has none.
const LIST_DEFAULTS = Object.freeze({
  sort: "date", descending: true, groupDays: true, compact: false, separateWindow: true, readOnOpen: false,
  autoRead: false, readDelay: 5, windowWidth: 1000, windowHeight: 760, showTotals: false,
});
const LIST_WIDTHS = Object.freeze({ labels: 64, sender: 160, subject: 200, date: 136, bytes: 84, attachments: 46, folder: 144 });

// Sort chosen by heading clicks while the preference module cannot save one.
let listSortFallback = null;

function listOptions(accountId) {
  let options = null;
  if (typeof optionsFor === "function") {
    try {
      options = optionsFor(accountId || ui.account);
    } catch {
      options = null;
    }
  }
  const merged = { ...LIST_DEFAULTS, ...(options || {}) };
  if (!options && listSortFallback) Object.assign(merged, listSortFallback);
  if (!COLUMN_KEYS.includes(merged.sort)) merged.sort = "date";
  return merged;
}

// Visible columns from the layout (which also sets the grid as var(--list-template) for the
// style sheet); every column and a grid of our own while no layout was computed.
function listLayout() {
  const layout = typeof currentLayout !== "undefined" && currentLayout && typeof currentLayout === "object" ? currentLayout : null;
  if (layout && Array.isArray(layout.columns) && layout.columns.length) {
    return { columns: layout.columns.filter((key) => COLUMN_KEYS.includes(key)), template: "", minRowWidth: 0 };
  }
  const options = listOptions();
  const columns = Array.isArray(options.columns) && options.columns.length ? options.columns.filter((key) => COLUMN_KEYS.includes(key)) : [...COLUMN_KEYS];
  if (!columns.includes("subject")) columns.splice(1, 0, "subject");
  const widths = { ...LIST_WIDTHS, ...(options.widths || {}) };
  const template = ["32px", ...columns.map((key) => (key === "subject" ? "minmax(125px, 1fr)" : Math.round(widths[key]) + "px"))].join(" ");
  const minRowWidth = 32 + columns.reduce((sum, key) => sum + (key === "subject" ? 125 : Math.round(widths[key])), 0);
  return { columns, template, minRowWidth };
}

// Our own grid only while the layout has none; otherwise the page-wide variables apply.
function listApplyGrid(el, template, minRowWidth) {
  if (template) {
    el.style.setProperty("--list-template", template);
    el.style.setProperty("--list-min-width", minRowWidth + "px");
  } else {
    el.style.removeProperty("--list-template");
    el.style.removeProperty("--list-min-width");
  }
}

// ---- day groups -------------------------------------------------------------------------

const listDayFormat = new Intl.DateTimeFormat("cs", { weekday: "long", day: "numeric", month: "long", year: "numeric" });
const listDayStart = (date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();

// The day group of a date: a key and the header text.
function listDayGroup(value, today) {
  const date = toDate(value);
  if (!date) return { key: "none", text: "Bez data" };
  const day = listDayStart(date);
  const days = Math.round((today - day) / 86400000);
  const text = listDayFormat.format(date);
  if (days === 0) return { key: "d" + day, text: "Dnes · " + text };
  if (days === 1) return { key: "d" + day, text: "Včera · " + text };
  if (days < 0 || days <= 3) return { key: "d" + day, text };
  return { key: "older", text: "Starší zprávy" };
}

// ---- cells ------------------------------------------------------------------------------

// Formatting a date is the dearest part of a cell; pages repeat the same dates when paged
// back and forth, so the texts are kept for a while.
const listDates = new Map();
function listDateText(value) {
  const key = String(value ?? "");
  let text = listDates.get(key);
  if (text === undefined) {
    if (listDates.size >= 2000) listDates.clear();
    text = dateText(value);
    listDates.set(key, text);
  }
  return text;
}

function listCellText(row, key) {
  switch (key) {
    case "labels": return (Array.isArray(row.labels) ? row.labels : []).join(", ");
    case "sender":
      if (ui.mode === "queue") return opName(row.action) || "Akce";
      return row.name || row.sender || "";
    case "subject": return subjectText(row.subject);
    case "date": return listDateText(row.date);
    case "bytes": return row.bytes ? sizeText(row.bytes) : "";
    case "attachments": return row.count ? countText(row.count) : "";
    case "folder": return isDraftMode(ui.mode) ? stateText(row.state) : folderPath(row.account_id, row.folder_id);
    default: return "";
  }
}

// Rows are cloned from prototypes made once per paint: a list page builds some thousand
// elements, and cloning is much cheaper than building each one.
function listPrototypes(columns) {
  const icon = (name, className) => {
    const el = h("span", { className: "row-icon " + className, "data-icon": name, "aria-hidden": "true" });
    if (typeof applyIcons === "function") applyIcons(el);
    return el;
  };
  const row = h("div", { className: "row", role: "row", tabindex: "-1", "aria-selected": "false" },
    h("span", { className: "cell cell-status", "aria-hidden": "true" }, h("span", { className: "row-dot" })),
    columns.map((key) => h("span", { className: "cell cell-" + key, role: "gridcell" }, h("span", { className: "cell-text" }))));
  return {
    row, answered: icon("reply", "row-answered"), pin: icon("pin", "row-pin"), star: icon("star", "row-star"), clip: icon("clip", "row-clip"),
  };
}

function listRow(row, columns, position, proto) {
  const el = proto.row.cloneNode(true);
  const cells = el.children;
  if (row.answered) cells[0].append(proto.answered.cloneNode(true));
  for (let i = 0; i < columns.length; i++) {
    const key = columns[i];
    const cell = cells[i + 1];
    const text = listCellText(row, key);
    if (text) cell.title = text;
    cell.lastChild.textContent = text;
    if (key === "subject") {
      if (row.starred) cell.prepend(proto.star.cloneNode(true));
      if (row.pinned) cell.prepend(proto.pin.cloneNode(true));
    } else if (key === "attachments" && row.count) {
      cell.prepend(proto.clip.cloneNode(true));
    }
  }
  const selected = ui.selected === row.id && ui.selectedBox === row.account_id;
  if (!row.read) el.classList.add("unread");
  if (row.starred) el.classList.add("starred");
  if (selected) {
    el.classList.add("selected");
    el.tabIndex = 0;
    el.setAttribute("aria-selected", "true");
  }
  el.dataset.index = String(position);
  return el;
}

// ---- headings ---------------------------------------------------------------------------

function listHeadingText(key) {
  if (key === "sender" && isDraftMode(ui.mode)) return ui.mode === "queue" ? "Akce" : "Komu";
  return COLUMN_HEADINGS[key];
}

// The attachments column is too narrow for its word: its heading shows the clip, with the
// word as the accessible name and the tooltip.
function listHeadingButton(key, label, sorting) {
  const props = { type: "button", className: "heading", disabled: !sorting, dataset: { column: key }, title: listHeadingText(key), onclick: act(() => listSortBy(key)) };
  const clip = key === "attachments" && typeof iconSvg === "function" ? iconSvg("clip") : null;
  if (!clip) return h("button", { ...props, text: label });
  return h("button", { ...props, "aria-label": label }, clip, label.slice(listHeadingText(key).length));
}

function paintHeadings(columns, template, minRowWidth) {
  const head = $("listHead");
  if (!head) return;
  const options = listOptions();
  const sorting = !isDraftMode(ui.mode);
  const cells = [h("span", { className: "cell cell-status", "aria-hidden": "true" })];
  for (const key of columns) {
    const sorted = sorting && options.sort === key;
    const label = listHeadingText(key) + (sorted ? (options.descending ? " ▼" : " ▲") : "");
    cells.push(h("span", { className: "cell cell-" + key, role: "columnheader", "aria-sort": sorted ? (options.descending ? "descending" : "ascending") : undefined },
      listHeadingButton(key, label, sorting),
      h("span", { className: "col-grip", role: "separator", "aria-orientation": "vertical", tabindex: "0", title: "Změnit šířku sloupce", dataset: { column: key } })));
  }
  head.replaceChildren(...cells);
  listApplyGrid(head, template, minRowWidth);
}

// Another column sorts by it (the date newest first, others A to Z); the sorted one reverses.
async function listSortBy(key) {
  if (isDraftMode(ui.mode) || !COLUMN_KEYS.includes(key)) return;
  const options = listOptions();
  const descending = options.sort === key ? !options.descending : key === "date";
  if (typeof setPreference === "function" && typeof optionsFor === "function") {
    await setPreference("sort", key, ui.account);
    await setPreference("descending", descending, ui.account);
  } else {
    listSortFallback = { sort: key, descending };
  }
  ui.starts = {};
  ui.history = [];
  await loadList();
}

// ---- loading and painting ---------------------------------------------------------------

let listTotal = 0;

function listArgs() {
  const options = listOptions();
  return {
    account: ui.modeAll ? "" : ui.account,
    folder: ui.modeAll ? "" : ui.folder,
    query: ui.query,
    mode: ui.mode,
    starts: { ...ui.starts },
    unread: !!ui.onlyNew,
    subjectOnly: !!ui.subjectOnly,
    label: ui.tag,
    sort: options.sort,
    descending: options.descending !== false,
    limit: 100,
  };
}

const listOffset = () => Object.values(ui.starts).reduce((sum, n) => sum + (Number.isFinite(+n) ? +n : 0), 0);

async function loadList() {
  const seq = nextSeq("list");
  const page = await store("deskPage", listArgs());
  if (!isCurrent("list", seq)) return false;
  const total = page && Number.isFinite(+page.total) ? +page.total : 0;
  const rows = page && Array.isArray(page.rows) ? page.rows : [];
  // Paged past the end (rows went away meanwhile): start again from the first page.
  if (total > 0 && !rows.length && listOffset() > 0) {
    ui.starts = {};
    ui.history = [];
    return loadList();
  }
  listTotal = total;
  ui.rows = rows;
  listPaintRange();
  paintRows();
  if (window.__lvMailTestHooks) window.dispatchEvent(new CustomEvent("lv-list-painted", { detail: { seq } }));
  return true;
}

function listPaintRange() {
  const offset = listOffset();
  const range = $("range");
  if (range) {
    range.textContent = listTotal === 0 ? "Žádné uložené zprávy"
      : countText(offset + 1) + "–" + countText(offset + ui.rows.length) + " z " + countText(listTotal);
  }
  const prev = $("prev");
  if (prev) prev.disabled = offset === 0;
  const next = $("next");
  if (next) next.disabled = offset + ui.rows.length >= listTotal;
}

function paintRows() {
  const list = $("list");
  if (!list) return;
  const { columns, template, minRowWidth } = listLayout();
  paintHeadings(columns, template, minRowWidth);
  listApplyGrid(list, template, minRowWidth);
  list.classList.toggle("compact", listOptions().compact === true);
  if (!ui.rows.length) {
    list.replaceChildren(h("p", { className: "list-empty", text: "Tady zatím nejsou žádné uložené zprávy." }));
    return;
  }
  const options = listOptions();
  const grouping = options.sort === "date" && options.groupDays !== false && ui.mode !== "queue";
  const today = listDayStart(new Date());
  const proto = listPrototypes(columns);
  const box = document.createDocumentFragment();
  let lastGroup = null;
  ui.rows.forEach((row, position) => {
    if (grouping) {
      const group = listDayGroup(row.date, today);
      if (group.key !== lastGroup) {
        lastGroup = group.key;
        box.append(h("div", { className: "day-head", role: "presentation", text: group.text }));
      }
    }
    box.append(listRow(row, columns, position, proto));
  });
  const wrap = h("div", { className: "rows", role: "rowgroup" });
  wrap.append(box);
  list.replaceChildren(wrap);
  if (!list.querySelector(".row.selected")) {
    const first = list.querySelector(".row");
    if (first) first.tabIndex = 0;
  }
  if (typeof applyIcons === "function") applyIcons(list);
}

// Repaints the shown rows (the visible columns changed), keeping selection and scroll.
function repaintRows() {
  const list = $("list");
  const scroll = list ? list.scrollTop : 0;
  paintRows();
  if (list) list.scrollTop = scroll;
}

function listLeavePage() {
  ui.selected = "";
  ui.selectedBox = "";
  const list = $("list");
  if (list) list.scrollTop = 0;
  if (typeof clearPane === "function") clearPane();
}

// Each account advances by the rows of it that this page showed, so that paging an
// all-accounts view neither skips nor repeats any account's messages.
async function pageForward() {
  if (listOffset() + ui.rows.length >= listTotal) return;
  ui.history.push({ ...ui.starts });
  const starts = { ...ui.starts };
  for (const row of ui.rows) starts[row.account_id] = (starts[row.account_id] || 0) + 1;
  ui.starts = starts;
  listLeavePage();
  await loadList();
  if (typeof remember === "function") Promise.resolve(remember()).catch(() => {});
}

async function pageBack() {
  if (!ui.history.length) {
    if (!listOffset()) return;
    ui.starts = {};
  } else {
    ui.starts = ui.history.pop();
  }
  listLeavePage();
  await loadList();
  if (typeof remember === "function") Promise.resolve(remember()).catch(() => {});
}

// ---- row actions ------------------------------------------------------------------------

const listRowOf = (el) => (el && el.dataset && el.dataset.index !== undefined ? ui.rows[+el.dataset.index] || null : null);

function listMarkSelected(accountId, id) {
  const list = $("list");
  if (!list) return;
  for (const el of list.querySelectorAll(".row.selected")) {
    el.classList.remove("selected");
    el.setAttribute("aria-selected", "false");
    el.tabIndex = -1;
  }
  const index = ui.rows.findIndex((row) => row.id === id && row.account_id === accountId);
  if (index < 0) return;
  const el = list.querySelector('.row[data-index="' + index + '"]');
  if (el) {
    el.classList.add("selected");
    el.setAttribute("aria-selected", "true");
    el.tabIndex = 0;
  }
}

// Writes the detail window's size once, from the account's window size preference; the
// host sizes the window from it.
function listStoreWindowSize(options) {
  try {
    if (localStorage.getItem("lvOfflineSize")) return;
    const clamp = (value, low, fallback) => Math.min(8192, Math.max(low, Number.isFinite(+value) ? Math.round(+value) : fallback));
    localStorage.setItem("lvOfflineSize", JSON.stringify({ w: clamp(options.windowWidth, 800, 1000), h: clamp(options.windowHeight, 600, 760) }));
  } catch {
    // storage refused: the host falls back to its default size
  }
}

async function openRow(row) {
  if (!row) return;
  const account = row.account_id;
  if (ui.mode === "queue") {
    await openTarget(row.target, account);
    return;
  }
  if (isDraftMode(ui.mode)) {
    const draft = await store("detail", { account, id: row.id, mode: "drafts" });
    if (draft) await readerEdit({ kind: "draft", account, draft });
    return;
  }
  const options = listOptions(account);
  ui.selected = row.id;
  ui.selectedBox = account;
  listMarkSelected(account, row.id);
  if (options.separateWindow !== false) {
    listStoreWindowSize(options);
    await store("popup", { account, message_id: row.id });
  } else {
    document.body.classList.add("full");
    await showDetail(account, row.id, true);
  }
  if (options.readOnOpen === true && !row.read && isWritable(account)) {
    const message = ui.row && ui.row.id === row.id && ui.row.account_id === account ? ui.row
      : await store("detail", { account, id: row.id, mode: "mail" });
    if (message && !message.read) await readerFlag(message, "set_read", true);
  }
}

function listFocusRow(el) {
  if (!el) return;
  const list = $("list");
  for (const row of list.querySelectorAll('.row[tabindex="0"]')) row.tabIndex = -1;
  el.tabIndex = 0;
  el.focus();
}

function listWire() {
  const list = $("list");
  if (!list) return;
  list.addEventListener("click", act(async (event) => {
    const el = event.target.closest && event.target.closest(".row");
    const row = listRowOf(el);
    if (!row) return;
    listFocusRow(el);
    await showDetail(row.account_id, row.id, true);
  }));
  list.addEventListener("dblclick", act(async (event) => {
    const row = listRowOf(event.target.closest && event.target.closest(".row"));
    if (row) await openRow(row);
  }));
  list.addEventListener("keydown", act(async (event) => {
    const el = event.target.closest && event.target.closest(".row");
    if (!el) return;
    if (event.key === "Enter") {
      event.preventDefault();
      await openRow(listRowOf(el));
      return;
    }
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const rows = [...list.querySelectorAll(".row")];
    const next = rows[rows.indexOf(el) + (event.key === "ArrowDown" ? 1 : -1)];
    const row = listRowOf(next);
    if (!row) return;
    listFocusRow(next);
    await showDetail(row.account_id, row.id, true);
  }));
  const prev = $("prev");
  if (prev) prev.addEventListener("click", act(pageBack));
  const next = $("next");
  if (next) next.addEventListener("click", act(pageForward));
}

listWire();
