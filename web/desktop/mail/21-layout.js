// Layout of the main grid from the window width and the current account's preferences: the
// folder side and reading pane widths, fonts and colours as custom properties of :root, the
// compact list, the visible list columns and their grid; the resize grips between the panes
// and in the column headings, and the `dense` toggle.
//
// The list paints its rows and headings with `currentLayout.template` (also available to the
// style sheet as var(--list-template), with var(--list-min-width)).

// Below these list widths a column is left out, unless the user chose the columns, gave it a
// width of its own or sorts by it.
const LAYOUT_THRESHOLDS = Object.freeze({ labels: 860, folder: 755, bytes: 620 });
// Column widths in a narrow list (below 860 px); the sender's follows the list width.
const LAYOUT_COMPACT = Object.freeze({ subject: 125, date: 126, attachments: 42 });
// Up to this window width the reading pane is not beside the list.
const LAYOUT_NARROW = 980;
const LAYOUT_STEP = 12;

let currentLayout = null;
let layoutWidth = 0; // the window width the current layout was computed for

const layoutClamp = (value, low, high) => Math.max(low, Math.min(high, value));

// The pane widths for a window width. `overrides` (treeWidth, previewWidth) stand for a
// width being dragged: they count as chosen by the user.
function layoutPanes(w, options, overrides = {}) {
  const treeSet = overrides.treeWidth !== undefined || options.explicit.has("treeWidth");
  let tree = overrides.treeWidth !== undefined ? overrides.treeWidth
    : treeSet ? options.treeWidth : Math.round(Math.min(0.207 * w, Math.max(260, 0.176 * w)));
  tree = Math.max(172, Math.min(treeSet ? 620 : 410, 0.35 * w, tree));

  const previewSet = overrides.previewWidth !== undefined || options.explicit.has("previewWidth");
  let preview = overrides.previewWidth !== undefined ? overrides.previewWidth
    : previewSet ? options.previewWidth : Math.round(Math.max(0.34 * w, Math.min(0.513 * w, w - 940)));
  // The lower bound wins when the two cross (a very narrow window).
  preview = Math.max(290, Math.min(0.55 * w, w - tree - 390, preview));

  const listSpace = w - tree - 10 - (w > LAYOUT_NARROW ? preview : 0) - 16;
  return { treeWidth: tree, previewWidth: preview, listSpace };
}

// Visible columns and their grid for a list width.
function layoutColumns(listSpace, options, widthOverrides = {}) {
  const custom = { ...options.customWidths, ...widthOverrides };
  const chosen = options.explicit.has("columns");
  const columns = options.columns.filter((key) => {
    if (chosen || !LAYOUT_THRESHOLDS[key] || custom[key] !== undefined || key === options.sort) return true;
    return listSpace >= LAYOUT_THRESHOLDS[key];
  });
  const gutter = listSpace < 560 ? 22 : 32;
  const widths = {};
  for (const key of columns) {
    let width;
    if (custom[key] !== undefined) width = custom[key];
    else if (listSpace < 860 && key === "sender") width = Math.round(layoutClamp(0.255 * listSpace, 98, 160));
    else if (listSpace < 860 && LAYOUT_COMPACT[key] !== undefined) width = LAYOUT_COMPACT[key];
    else width = options.widths[key];
    widths[key] = Math.round(layoutClamp(width, key === "subject" ? 125 : 36, 800));
  }
  // The subject takes what is left, never less than its width.
  const template = [gutter + "px", ...columns.map((key) => (key === "subject" ? `minmax(${widths[key]}px, 1fr)` : widths[key] + "px"))].join(" ");
  const minRowWidth = gutter + columns.reduce((sum, key) => sum + widths[key], 0);
  return { columns, widths, gutter, template, minRowWidth };
}

// The appearance preferences as custom properties of :root (style/00-base.css names them).
function layoutLook(options) {
  const style = document.documentElement.style;
  const size = (value) => layoutClamp(value, 10, 32) + "px";
  style.setProperty("--font", `"${options.font}", "Segoe UI", sans-serif`);
  style.setProperty("--ui-size", size(options.fontSize));
  style.setProperty("--tree-size", size(options.treeSize));
  style.setProperty("--tree-gap", layoutClamp(options.treeGap, 0, 16) + "px");
  style.setProperty("--list-size", size(options.listSize));
  style.setProperty("--reading-size", size(options.readingSize));
  style.setProperty("--writing-size", size(options.writingSize));
  style.setProperty("--accent", options.accent);
  style.setProperty("--unread", options.unreadColor);
  style.setProperty("--selected", options.selectedColor);
  style.setProperty("--tree-bg", options.treeBackground);
  style.setProperty("--list-bg", options.listBackground);
  style.setProperty("--preview-bg", options.previewBackground);
}

function layoutGripValues(grip, value, max) {
  if (!grip) return;
  grip.setAttribute("aria-valuenow", String(Math.round(value)));
  grip.setAttribute("aria-valuemin", "170");
  grip.setAttribute("aria-valuemax", String(Math.round(max)));
}

// Computes and applies the sizes; on every data update and window resize. `overrides`
// carries widths being dragged (treeWidth, previewWidth, widths).
function applyLayout(overrides = {}) {
  const options = optionsFor(ui.account);
  const w = window.innerWidth;
  layoutWidth = w;
  const panes = layoutPanes(w, options, overrides);
  const grid = layoutColumns(panes.listSpace, options, overrides.widths);
  layoutLook(options);

  const style = document.documentElement.style;
  style.setProperty("--tree-width", Math.round(panes.treeWidth) + "px");
  style.setProperty("--preview-width", Math.round(panes.previewWidth) + "px");
  style.setProperty("--list-template", grid.template);
  style.setProperty("--list-min-width", grid.minRowWidth + "px");
  layoutGripValues($("leftGrip"), panes.treeWidth, 0.58 * w);
  layoutGripValues($("rightGrip"), panes.previewWidth, 0.58 * w);

  const list = $("list");
  if (list) list.classList.toggle("compact", options.compact);
  const dense = $("dense");
  if (dense) dense.setAttribute("aria-pressed", String(options.compact));

  const previous = currentLayout;
  currentLayout = {
    treeWidth: Math.round(panes.treeWidth), previewWidth: Math.round(panes.previewWidth), listSpace: panes.listSpace,
    columns: grid.columns, widths: grid.widths, gutter: grid.gutter, template: grid.template, minRowWidth: grid.minRowWidth,
  };
  // Rows carry one cell per visible column, so a new set of columns needs new rows; the
  // first layout comes before any list was painted.
  if (previous && previous.columns.join() !== grid.columns.join() && typeof repaintRows === "function") repaintRows();
  return currentLayout;
}

// ---- resize grips -----------------------------------------------------------------------

// What a grip resizes: a pane ("treeWidth", "previewWidth") or a list column.
function layoutGripTarget(grip) {
  if (!grip) return null;
  if (grip.id === "leftGrip") return { pane: "treeWidth", sign: 1 };
  if (grip.id === "rightGrip") return { pane: "previewWidth", sign: -1 }; // grows when moved left
  const column = grip.dataset.column || grip.dataset.gripColumn;
  return COLUMN_KEYS.includes(column) ? { column, sign: 1 } : null;
}

// The width a drag or key step starts from: what is shown now.
function layoutStartWidth(grip, target) {
  const layout = currentLayout || applyLayout();
  if (target.pane) return layout[target.pane];
  if (target.column === "subject") {
    // The subject stretches, so its shown width is what the user sees and moves.
    const cell = grip.parentElement;
    const shown = cell ? cell.getBoundingClientRect().width : 0;
    if (shown > 0) return Math.round(shown);
  }
  return layout.widths[target.column] || COLUMN_WIDTHS[target.column];
}

function layoutLimit(target, width) {
  if (target.pane) return Math.round(layoutClamp(width, 170, 0.58 * window.innerWidth));
  return Math.round(layoutClamp(width, 36, 800));
}

function layoutPreview(target, width) {
  if (target.pane) return applyLayout({ [target.pane]: width });
  return applyLayout({ widths: { [target.column]: width } });
}

// Saves a new width: pane widths as their own keys, column widths merged into the local
// `widths`.
function layoutSave(target, width) {
  const account = ui.account;
  if (target.pane) return setPreference(target.pane, width, account);
  const widths = localPrefs(account).widths;
  const merged = { ...(widths && typeof widths === "object" && !Array.isArray(widths) ? widths : {}), [target.column]: width };
  return setPreference("widths", merged, account);
}

const layoutSaveAction = act(async (target, width) => {
  try {
    await layoutSave(target, width);
  } finally {
    applyLayout(); // a failed save leaves the saved widths, not the dragged one
  }
});

// A drag in progress: the grip, what it sizes, where it began, the width shown now.
let layoutDrag = null;
// A drag on a column grip ends with a click on the heading, which must not sort; the next
// pointer press clears it when that click went elsewhere.
let layoutSwallowClick = false;

function layoutPointerDown(event) {
  layoutSwallowClick = false;
  const grip = layoutGripOf(event.target);
  if (!grip || event.button !== 0 || layoutDrag) return;
  const target = layoutGripTarget(grip);
  if (!target) return;
  event.preventDefault();
  event.stopPropagation();
  try {
    grip.setPointerCapture(event.pointerId);
  } catch {
    return;
  }
  const start = layoutStartWidth(grip, target);
  layoutDrag = { grip, target, pointerId: event.pointerId, x: event.clientX, start, width: start, moved: false };
  grip.classList.add("dragging");
  document.body.classList.add("resizing");
}

function layoutPointerMove(event) {
  const drag = layoutDrag;
  if (!drag || event.pointerId !== drag.pointerId) return;
  const dx = event.clientX - drag.x;
  if (dx) drag.moved = true;
  drag.width = layoutLimit(drag.target, drag.start + drag.target.sign * dx);
  layoutPreview(drag.target, drag.width);
}

function layoutEndDrag(save) {
  const drag = layoutDrag;
  if (!drag) return;
  layoutDrag = null;
  drag.grip.classList.remove("dragging");
  document.body.classList.remove("resizing");
  try {
    if (drag.grip.hasPointerCapture(drag.pointerId)) drag.grip.releasePointerCapture(drag.pointerId);
  } catch {
    // the capture is already gone
  }
  if (drag.target.column) layoutSwallowClick = true;
  if (save && drag.moved && drag.width !== drag.start) layoutSaveAction(drag.target, drag.width);
  else applyLayout(); // back to the saved widths
}

function layoutPointerUp(event) {
  if (layoutDrag && event.pointerId === layoutDrag.pointerId) layoutEndDrag(true);
}

// A cancelled drag (the pointer taken away, Escape) changes nothing.
function layoutPointerCancel(event) {
  if (layoutDrag && event.pointerId === layoutDrag.pointerId) layoutEndDrag(false);
}

// Escape during a drag cancels it, wherever the focus is.
function layoutEscape(event) {
  if (event.key !== "Escape" || !layoutDrag) return;
  event.preventDefault();
  event.stopPropagation();
  layoutEndDrag(false);
}

function layoutKey(event) {
  const grip = layoutGripOf(event.target);
  if (!grip || layoutDrag) return;
  if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
  const target = layoutGripTarget(grip);
  if (!target) return;
  event.preventDefault();
  event.stopPropagation();
  const direction = event.key === "ArrowRight" ? 1 : -1;
  const start = layoutStartWidth(grip, target);
  const width = layoutLimit(target, start + target.sign * direction * LAYOUT_STEP);
  if (width === start) return;
  layoutPreview(target, width);
  layoutSaveAction(target, width);
}

const LAYOUT_GRIP_SELECTOR = "#leftGrip, #rightGrip, .col-grip, [data-grip-column]";
function layoutGripOf(node) {
  return node && node.closest ? node.closest(LAYOUT_GRIP_SELECTOR) : null;
}

// A column grip for a list heading: the list puts it into the heading cell of `column`.
function columnGrip(column) {
  return h("span", {
    className: "col-grip", role: "separator", "aria-orientation": "vertical", tabindex: "0",
    title: "Změnit šířku sloupce", "aria-label": "Změnit šířku sloupce", dataset: { column },
  });
}

// A click that lands on a column grip (or ends a drag of one) never reaches the heading.
function layoutHeadClick(event) {
  if (layoutSwallowClick || layoutGripOf(event.target)) {
    layoutSwallowClick = false;
    event.preventDefault();
    event.stopPropagation();
  }
}

let layoutResizeFrame = 0;
function layoutResized() {
  if (layoutResizeFrame) return;
  layoutResizeFrame = requestAnimationFrame(() => {
    layoutResizeFrame = 0;
    if (!layoutDrag) applyLayout();
  });
}

const toggleDense = act(async () => {
  if (!ui.account) return;
  await setPreference("compact", !optionsFor(ui.account).compact, ui.account);
});

let layoutGripsReady = false;
// Wires the pane grips, the column grips of the list headings (delegated, so repainted
// headings need nothing), the `dense` toggle and window resizing. Safe to call again.
function setupGrips() {
  if (layoutGripsReady) return;
  layoutGripsReady = true;
  for (const root of [$("leftGrip"), $("rightGrip"), $("listHead")]) {
    if (!root) continue;
    root.addEventListener("pointerdown", layoutPointerDown);
    root.addEventListener("pointermove", layoutPointerMove);
    root.addEventListener("pointerup", layoutPointerUp);
    root.addEventListener("pointercancel", layoutPointerCancel);
    root.addEventListener("lostpointercapture", layoutPointerCancel);
    root.addEventListener("keydown", layoutKey);
  }
  const head = $("listHead");
  if (head) head.addEventListener("click", layoutHeadClick, true);
  document.addEventListener("keydown", layoutEscape, true);
  const dense = $("dense");
  if (dense) dense.addEventListener("click", toggleDense);
  window.addEventListener("resize", layoutResized);
}

setupGrips();

// Under the test harness the computed layout and the effective preferences can be read.
if (window.__lvMailTestHooks) {
  window.__lvLook = Object.freeze({
    layout: () => (currentLayout ? { ...JSON.parse(JSON.stringify(currentLayout)), windowWidth: layoutWidth } : null),
    options: (accountId) => {
      const options = optionsFor(accountId);
      return { ...options, explicit: [...options.explicit] };
    },
  });
}
