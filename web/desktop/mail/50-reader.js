// The reading pane: one message, draft or queued operation; the toolbar's enabled state,
// flags and flag conflicts, automatic marking as read, items still to download, and going to
// an operation's target.

const READER_OUTBOX_STATES = new Set(["outbox", "queued", "sending", "retry", "uncertain"]);
const READER_COPY_STATES = new Set(["conflict", "failed", "cancelled", "blocked"]);
const READER_WAITING = "Text této zprávy zatím není dostupný.";

let readerMode = "mail";   // "mail", "drafts" or "queue": what ui.row is
let readerAutoTimer = 0;

const readerEditorOpen = () => typeof editor !== "undefined" && !!editor && typeof editor.isOpen === "function" && !!editor.isOpen();
const readerCanEdit = () => typeof editor !== "undefined" && !!editor && typeof editor.open === "function";

// Editor requests: { kind: "reply" | "all" | "forward", account, message } for the shown
// message, { kind: "draft", account, draft } to go on writing a draft, with `copy: true` to
// write a new draft from a copy of it.
function readerEdit(request) {
  if (readerCanEdit()) return editor.open(request);
  return undefined;
}

function readerWaitingText() {
  if (typeof waitingText === "function") {
    const text = waitingText();
    if (typeof text === "string" && text) return text;
  }
  return READER_WAITING;
}

// Reply buttons show in the pane where the toolbar is out of reach or far away.
const readerWide = () => isDetailWindow || document.body.classList.contains("full") || window.innerWidth <= 980;

function readerSignature(item, mode) {
  const account = item.account_id;
  const attachments = Array.isArray(item.attachments)
    ? item.attachments.map((a) => [a.id ?? a.attachment_id, a.state, a.sha256, a.stored, a.missing, a.bytes])
    : Array.isArray(item.files) ? item.files.map((f) => [f.name, f.bytes, f.sha256]) : null;
  return JSON.stringify([
    account, item.id, mode, listOptions(account), readerWide(), !!ui.alwaysImages,
    item.revision ?? null, item.state ?? null, item.version ?? null, !!item.read, !!item.starred, item.conflict ?? null,
    !!item.body, item.body_revision ?? null, attachments, item.folder_id ?? null,
    folderPath(account, item.folder_id), isWritable(account),
  ]);
}

// ---- toolbar ----------------------------------------------------------------------------

function updateToolbar() {
  const row = ui.row;
  const message = !!row && readerMode === "mail";
  const writable = message && isWritable(row.account_id);
  for (const id of ["reply", "all", "forward", "unread", "read", "star"]) {
    const button = $(id);
    if (button) button.disabled = !writable;
  }
  const print = $("print");
  if (print) print.disabled = !row || readerMode === "queue";
  const star = $("star");
  if (star) star.setAttribute("aria-pressed", message && row.starred ? "true" : "false");
}

// ---- the pane ---------------------------------------------------------------------------

function clearPane() {
  nextSeq("detail");
  cancelLater(readerAutoTimer);
  readerAutoTimer = 0;
  ui.row = null;
  ui.signature = "";
  readerMode = "mail";
  const pane = $("detail");
  if (pane) pane.replaceChildren(h("p", { className: "detail-empty", text: "Vyberte zprávu ze seznamu." }));
  updateToolbar();
}

function showSelected() {
  if (ui.selected && ui.selectedBox) return showDetail(ui.selectedBox, ui.selected, false);
  clearPane();
  return Promise.resolve();
}

// The addresses of a field, as text: a list of addresses or one text.
function readerAddresses(value) {
  if (Array.isArray(value)) {
    return value.map((item) => {
      if (!item || typeof item !== "object") return String(item ?? "");
      const address = item.email || item.address || "";
      return item.name && address && item.name !== address ? item.name + " <" + address + ">" : address || item.name || "";
    }).filter(Boolean).join(", ");
  }
  return typeof value === "string" ? value.trim() : "";
}

function readerCopyTool(address) {
  return h("button", {
    type: "button", className: "copy-tool reader-tools", "data-icon": "copy", title: "Kopírovat adresu", "aria-label": "Kopírovat adresu",
    onclick: act(async () => {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") await navigator.clipboard.writeText(address);
    }),
  });
}

function readerAddressLine(label, text, copyText, withCopy) {
  return h("div", { className: "address-line" },
    h("span", { className: "address-label", text: label }),
    h("span", { className: "address-value", text: text || "—", title: text || undefined }),
    withCopy && copyText ? readerCopyTool(copyText) : null);
}

function readerHeading(item, printable) {
  return h("div", { className: "detail-head" },
    h("h1", { className: "detail-subject", text: subjectText(item.subject) }),
    printable ? h("button", { type: "button", className: "print-tool reader-tools", "data-icon": "print", title: "Tisknout", "aria-label": "Tisknout", onclick: () => window.print() }) : null);
}

async function readerRefresh() {
  if (typeof changed === "function") {
    await changed();
    return;
  }
  broadcastChanged();
  await loadList();
  if (ui.selected && ui.selectedBox) await showDetail(ui.selectedBox, ui.selected, false);
}

// Asks for the message's body with priority; a later data update shows it.
async function readerWant(message) {
  await store("want", { account: message.account_id, message_id: message.id, body_revision: message.body_revision });
  startCycle("manual", message.account_id);
  if (ui.row && ui.row.id === message.id && ui.row.account_id === message.account_id && typeof scheduleUpdate === "function") scheduleUpdate(1500);
}

function readerQueueItem(row) {
  const box = h("div", { className: "detail-queue" },
    readerHeading(row, false),
    h("p", { className: "detail-facts", text: opName(row.action) || "Změna zprávy" }),
    h("p", { className: "detail-state", text: stateText(row.state) || "Čeká na zpracování" }),
    h("div", { className: "detail-actions" },
      h("button", { type: "button", "data-icon": "right", text: "Přejít na zprávu", onclick: act(() => openTarget(row.target, row.account_id)) })));
  return box;
}

function readerFiles(files) {
  const list = (Array.isArray(files) ? files : []).filter((f) => f && typeof f === "object");
  if (!list.length) return null;
  return h("ul", { className: "draft-files" }, list.map((f) => h("li", { text: (f.name || "") + " · " + sizeText(f.bytes) })));
}

function readerDraft(draft) {
  const account = draft.account_id;
  const writable = isWritable(account);
  const actions = [];
  if (writable && draft.state === "outbox" && !draft.attempted) {
    actions.push(h("button", {
      type: "button", "data-icon": "close", text: "Zrušit odeslání",
      onclick: act(async () => {
        await store("cancel", { account, id: draft.id });
        await readerRefresh();
      }),
    }));
  }
  if (writable && READER_COPY_STATES.has(draft.state)) {
    actions.push(h("button", { type: "button", "data-icon": "write", text: "Upravit jako nový koncept", onclick: act(() => readerEdit({ kind: "draft", account, draft, copy: true })) }));
  }
  if (writable && (draft.state === "draft" || draft.state === "pending" || !draft.state)) {
    actions.push(h("button", { type: "button", "data-icon": "write", text: "Pokračovat v psaní", onclick: act(() => readerEdit({ kind: "draft", account, draft })) }));
  }
  const body = h("div", { className: "detail-body draft-body" });
  readerDraftBody(body, draft);
  return h("div", { className: "detail-draft" },
    readerHeading(draft, true),
    h("p", { className: "detail-state", text: stateText(draft.state) || "Koncept" }),
    readerAddressLine("Od", readerAddresses(draft.sender), "", false),
    readerAddressLine("Komu", readerAddresses(draft.to), "", false),
    body,
    readerFiles(draft.files),
    actions.length ? h("div", { className: "detail-actions" }, actions) : null);
}

function readerDraftBody(container, draft) {
  const html = typeof draft.html === "string" ? draft.html : "";
  const text = typeof draft.text === "string" ? draft.text : "";
  if (typeof renderBody === "function" && (html || text)) {
    readerSettle(renderBody(container, { ...draft, body: { text, html } }));
    return;
  }
  container.append(h("div", { className: "body-text", text }));
}

// Rendering of bodies and attachments may be asynchronous; its failure is shown, not thrown.
function readerSettle(result) {
  if (result && typeof result.then === "function") result.then(undefined, (error) => showFailure(error));
}

function readerMessage(message) {
  const account = message.account_id;
  const writable = isWritable(account);
  const name = typeof message.name === "string" ? message.name.trim() : "";
  const address = readerAddresses(message.sender);
  const from = name && address && name !== address ? name + " <" + address + ">" : name || address;
  const initial = (name || address || "?").trim().charAt(0).toLocaleUpperCase("cs") || "?";
  const to = readerAddresses(message.to);
  const cc = readerAddresses(message.cc);
  const path = folderPath(account, message.folder_id);
  const facts = h("div", { className: "detail-facts" },
    h("button", {
      type: "button", className: "fact-folder", "data-icon": "folder", text: path || "Složka", title: path || "Složka",
      onclick: () => { if (typeof navigate === "function") navigate({ mode: "mail", account, folder: message.folder_id || "", all: false }); },
    }),
    h("span", { className: "fact-date", text: dateText(message.date) }),
    h("span", { className: "fact-size", text: sizeText(message.bytes) + (message.read ? "" : " · nepřečteno") }));
  const parts = [
    readerHeading(message, true),
    h("div", { className: "detail-people" },
      h("span", { className: "avatar", "aria-hidden": "true", text: initial }),
      h("div", { className: "address-lines" },
        readerAddressLine("Od", from, address, true),
        readerAddressLine("Komu", to, to, true),
        cc ? readerAddressLine("Kopie", cc, cc, true) : null)),
    facts,
  ];
  if (writable && readerWide()) {
    parts.push(h("div", { className: "detail-actions reply-actions" },
      h("button", { type: "button", "data-icon": "reply", text: "Odpovědět", onclick: act(() => readerEdit({ kind: "reply", account, message })) }),
      h("button", { type: "button", "data-icon": "all", text: "Odpovědět všem", onclick: act(() => readerEdit({ kind: "all", account, message })) }),
      h("button", { type: "button", "data-icon": "forward", text: "Přeposlat", onclick: act(() => readerEdit({ kind: "forward", account, message })) })));
  }
  if (message.conflict) {
    const resolve = (keep) => act(async () => {
      await store("resolveFlag", { account, id: message.id, keep, op_id: uuid() });
      await readerRefresh();
    });
    parts.push(h("div", { className: "flag-conflict", role: "status" },
      h("span", { text: "Příznak se mezitím změnil na serveru." }),
      h("button", { type: "button", text: "Ponechat stav serveru", onclick: resolve(false) }),
      h("button", { type: "button", text: "Použít moji změnu", onclick: resolve(true) })));
  }
  const panel = h("div", { className: "tab-panel", role: "tabpanel", id: "messagePanel", "aria-labelledby": "messageTab" });
  const attachments = h("div", { className: "detail-attachments" });
  const body = h("div", { className: "detail-body" });
  panel.append(attachments, body);
  if (typeof renderAttachments === "function") readerSettle(renderAttachments(attachments, message));
  if (message.body) {
    if (typeof renderBody === "function") readerSettle(renderBody(body, message));
    else body.append(h("div", { className: "body-text", text: message.body.text || "" }));
  } else {
    body.append(h("div", { className: "body-waiting" },
      h("p", { className: "waiting-text", text: readerWaitingText() }),
      h("button", { type: "button", "data-icon": "refresh", text: "Zkusit znovu", onclick: act(() => readerWant(message)) })));
  }
  parts.push(h("div", { className: "tabs", role: "tablist" },
    h("button", { type: "button", role: "tab", id: "messageTab", "aria-selected": "true", "aria-controls": "messagePanel", text: "Zpráva" })), panel);
  return h("div", { className: "detail-message" }, parts);
}

// Shows a message, draft or queued operation. `chosen`: the user picked it (not a repaint).
async function showDetail(account, id, chosen = false) {
  const seq = nextSeq("detail");
  ui.selected = id;
  ui.selectedBox = account;
  listMarkSelected(account, id);
  const pane = $("detail");
  if (!pane) return;
  const scroller = $("article");

  if (ui.mode === "queue") {
    const row = ui.rows.find((r) => r.id === id && r.account_id === account);
    if (!row) {
      clearPane();
      return;
    }
    const signature = JSON.stringify(["queue", account, id, row.state ?? null, row.action ?? null, row.target ?? null]);
    const same = readerMode === "queue" && ui.signature === signature;
    readerMode = "queue";
    ui.row = null;
    updateToolbar();
    if (same) return;
    ui.signature = signature;
    pane.replaceChildren(readerQueueItem(row));
    if (scroller) scroller.scrollTop = 0;
    return;
  }

  const mode = isDraftMode(ui.mode) ? "drafts" : "mail";
  const item = await store("detail", { account, id, mode });
  if (!isCurrent("detail", seq)) return;
  if (!item) {
    clearPane();
    return;
  }
  const shown = { ...item, account_id: item.account_id || account, id: item.id || id };
  const sameItem = !!ui.row && readerMode === mode && ui.row.id === shown.id && ui.row.account_id === shown.account_id;
  ui.row = shown;
  readerMode = mode;
  updateToolbar();

  if (chosen) {
    if (window.innerWidth <= 980 && !isDetailWindow) document.body.classList.add("reading");
    if (!isDetailWindow) treeSaveSoon();
    readerAutoRead(shown, mode);
  }
  if (isDetailWindow) document.title = subjectText(shown.subject) + " – Lorivan";

  const signature = readerSignature(shown, mode);
  const repaint = !(sameItem && signature === ui.signature);
  if (repaint) {
    const scroll = sameItem && scroller ? scroller.scrollTop : 0;
    ui.signature = signature;
    pane.replaceChildren(mode === "drafts" ? readerDraft(shown) : readerMessage(shown));
    if (typeof applyIcons === "function") applyIcons(pane);
    if (scroller) scroller.scrollTop = scroll;
  }
  // A missing body is asked for by itself, but not again on a mere repaint of the same one.
  if (mode === "mail" && !shown.body && (!sameItem || chosen)) readerSettle(readerWant(shown).catch(() => {}));
  if (window.__lvMailTestHooks) window.dispatchEvent(new CustomEvent("lv-detail-shown", { detail: { id: shown.id, repainted: repaint } }));
}

function readerAutoRead(message, mode) {
  cancelLater(readerAutoTimer);
  readerAutoTimer = 0;
  if (mode !== "mail" || message.read || !isWritable(message.account_id)) return;
  const options = listOptions(message.account_id);
  if (options.autoRead !== true) return;
  const seconds = Math.min(3600, Math.max(0, Number.isFinite(+options.readDelay) ? +options.readDelay : 5));
  readerAutoTimer = later(act(async () => {
    readerAutoTimer = 0;
    const row = ui.row;
    if (document.visibilityState !== "visible" || readerEditorOpen()) return;
    if (!row || readerMode !== "mail" || row.id !== message.id || row.account_id !== message.account_id || row.read) return;
    await flagMessage("set_read", true);
  }), seconds * 1000);
}

// ---- flags ------------------------------------------------------------------------------

async function readerFlag(message, kind, value) {
  if (!message || !isWritable(message.account_id) || !message.revision) return;
  await store("flag", {
    account: message.account_id,
    operation: { op_id: uuid(), message_id: message.id, base_revision: message.revision, kind, value: !!value },
  });
  await readerRefresh();
}

function flagMessage(kind, value) {
  if (!ui.row || readerMode !== "mail") return Promise.resolve();
  return readerFlag(ui.row, kind, value);
}

// ---- operation targets ------------------------------------------------------------------

// A target "d:" + id is a draft; any other names a message after its two-character prefix.
async function openTarget(target, account) {
  const text = typeof target === "string" ? target : "";
  const isDraft = text.startsWith("d:");
  const id = text.slice(2);
  const item = id && account ? await store("detail", { account, id, mode: isDraft ? "drafts" : "mail" }) : null;
  if (!item) {
    showNotice("Původní zpráva už v této schránce není dostupná.");
    return;
  }
  const mode = !isDraft ? "mail" : READER_OUTBOX_STATES.has(item.state) ? "outbox" : "drafts";
  if (typeof navigate === "function") {
    await navigate({ mode, account, folder: "", all: false });
  } else {
    Object.assign(ui, { mode, account, folder: "", modeAll: false, starts: {}, history: [] });
    await loadList();
  }
  await showDetail(account, item.id || id, true);
}

// ---- wiring -----------------------------------------------------------------------------

function readerWire() {
  const on = (id, fn) => {
    const el = $(id);
    if (el) el.addEventListener("click", act(fn));
  };
  on("unread", () => flagMessage("set_read", false));
  on("read", () => flagMessage("set_read", true));
  on("star", () => flagMessage("set_starred", !(ui.row && ui.row.starred)));
  on("print", () => window.print());
  // Waiting texts follow the sync state.
  window.addEventListener("vantorelle:offline-state", () => {
    const pane = $("detail");
    const text = pane && pane.querySelector(".waiting-text");
    if (text) text.textContent = readerWaitingText();
  });
}

readerWire();
