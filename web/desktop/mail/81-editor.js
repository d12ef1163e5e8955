// The message editor: the compose dialog with its formatting bar, opening new messages,
// replies, forwards, drafts and restored work copies, the work copy saved while the user
// types, changing the sender, saving and sending, closing and minimising, the link,
// decision and confirmation dialogs. Fills the page's `editor` seam. Files of the editor
// are in 83-compose-files.js, the rich text cleaner in 82-rich.js, the sender menu in
// 84-sender-menu.js.

const COMPOSE_WORK_DELAY_MS = 350;
const COMPOSE_ADDRESS_MAX = 10000;
const COMPOSE_SUBJECT_MAX = 500;
const COMPOSE_QUOTE_MAX = 250000;
const COMPOSE_FORWARD_LINE = "---------- Přeposlaná zpráva ----------";
const COMPOSE_PLAIN_NOTE = "Server zatím nepodporuje formátování. Zprávu lze odeslat jen jako prostý text.";
const COMPOSE_TITLES = Object.freeze({ all: "Odpovědět všem", reply: "Odpovědět", forward: "Přeposlat", copy: "Kopie konceptu" });
const COMPOSE_KINDS = new Set(["new", "reply", "all", "forward", "copy"]);
// A run of characters around an "@" without white space, separators, brackets or quotes.
const COMPOSE_ADDRESS = /[^\s,;<>"]+@[^\s,;<>"]+/g;
const COMPOSE_TOGGLES = ["bold", "italic", "underline", "strikeThrough", "insertUnorderedList", "insertOrderedList",
  "justifyLeft", "justifyCenter", "justifyRight"];

const composeState = {
  draft: null,          // the editor draft while the dialog is open or minimised
  seq: 0,               // changes whenever the editor moves to another draft or closes
  opening: false,
  dirty: false,
  pendingFile: false,   // a file is being stored
  finishing: false,     // a save or send is under way
  version: 0,           // edit counter
  storedVersion: 0,     // the edit version the last successful work save contained
  chain: Promise.resolve(),
  timer: 0,
  selection: null,      // last selection inside the text area
  minimized: false,
  continued: false,     // an existing draft is being continued
};

let composeDialog = null;

// ---- small dialogs ------------------------------------------------------------------------

// A question in a page dialog: resolves true for the yes button, false otherwise.
function composeConfirm({ title, text, yes, no = "Zrušit" }) {
  return new Promise((resolve) => {
    const yesButton = h("button", { type: "button", className: "primary", text: yes });
    const noButton = h("button", { type: "button", text: no });
    const dialog = h("dialog", { className: "compose-ask", "aria-label": title },
      h("h2", { text: title }),
      h("p", { className: "compose-ask-text", text }),
      h("footer", {}, yesButton, noButton));
    let answer = false;
    yesButton.addEventListener("click", () => { answer = true; dialog.close(); });
    noButton.addEventListener("click", () => dialog.close());
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    yesButton.focus();
  });
}

function composeLinkDialog() {
  let dialog = $("linkDialog");
  if (dialog) return dialog;
  const field = h("input", { type: "url", id: "linkAddress", placeholder: "https://", autocomplete: "off", spellcheck: "false" });
  const error = h("p", { className: "compose-field-error", id: "linkError", hidden: true });
  const insert = h("button", { type: "button", className: "primary", id: "linkInsert", text: "Vložit" });
  const cancel = h("button", { type: "button", id: "linkCancel", text: "Zrušit" });
  dialog = h("dialog", { id: "linkDialog", className: "compose-ask", "aria-labelledby": "linkTitle" },
    h("h2", { id: "linkTitle", text: "Vložit odkaz" }),
    h("label", { className: "compose-link-label", for: "linkAddress", text: "Adresa odkazu" }),
    field, error,
    h("footer", {}, cancel, insert));
  cancel.addEventListener("click", () => dialog.close());
  field.addEventListener("input", () => {
    field.setCustomValidity("");
    error.hidden = true;
  });
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      insert.click();
    }
  });
  insert.addEventListener("click", () => {
    const address = validLink(field.value.trim());
    if (!address) {
      const text = "Použijte adresu s https://, http:// nebo mailto:";
      field.setCustomValidity(text);
      error.textContent = text;
      error.hidden = false;
      field.focus();
      return;
    }
    dialog.close();
    composeInsertLink(address);
  });
  dialog.addEventListener("close", () => {
    if (composeState.draft && !composeState.minimized) composeRestoreSelection();
  });
  document.body.append(dialog);
  return dialog;
}

// ---- the compose dialog ------------------------------------------------------------------

const composeField = (id, label, props = {}) => {
  const input = h("input", { type: "text", id, autocomplete: "off", spellcheck: "false", ...props });
  return [h("label", { for: id, text: label }), input];
};

function composeButton(command, title, face, className) {
  const button = h("button", { type: "button", className: "rich-button" + (className ? " " + className : ""),
    title, "aria-label": title, dataset: { command } });
  if (face instanceof Node) button.append(face);
  else button.textContent = face;
  if (COMPOSE_TOGGLES.includes(command)) button.setAttribute("aria-pressed", "false");
  return button;
}

function composeAlignFace(side) {
  return h("span", { className: "align-face " + side, "aria-hidden": "true" }, h("i"), h("i"), h("i"), h("i"));
}

function composeBar() {
  const size = h("select", { id: "richSize", className: "rich-size", title: "Velikost písma", "aria-label": "Velikost písma" },
    ["Velikost", "Drobné", "Malé", "Normální", "Větší", "Velké", "Nadpis"].map((text, i) => h("option", { value: i ? String(i) : "", text })));
  const color = h("input", { type: "color", id: "richColor", className: "rich-color", title: "Barva textu", "aria-label": "Barva textu", value: "#000000" });
  const group = (...items) => h("span", { className: "rich-group" }, items);
  const bar = h("div", { id: "richbar", className: "richbar", role: "toolbar", "aria-label": "Formátování zprávy" },
    group(composeButton("undo", "Zpět (Ctrl+Z)", "↶"), composeButton("redo", "Znovu (Ctrl+Y)", "↷")),
    group(size),
    group(composeButton("bold", "Tučné (Ctrl+B)", "B", "face-bold"), composeButton("italic", "Kurzíva (Ctrl+I)", "I", "face-italic"),
      composeButton("underline", "Podtržené (Ctrl+U)", "U", "face-underline"), composeButton("strikeThrough", "Přeškrtnuté", "S", "face-strike"),
      color),
    group(composeButton("insertUnorderedList", "Odrážky", "• ☰"), composeButton("insertOrderedList", "Číslování", "1 ☰")),
    group(composeButton("justifyLeft", "Zarovnat vlevo", composeAlignFace("left")),
      composeButton("justifyCenter", "Na střed", composeAlignFace("center")),
      composeButton("justifyRight", "Zarovnat vpravo", composeAlignFace("right"))),
    group(composeButton("link", "Vložit odkaz (Ctrl+K)", "Odkaz"), composeButton("unlink", "Odstranit odkaz", "Zrušit odkaz"),
      composeButton("removeFormat", "Vymazat formátování", "Tx")));
  // Bar buttons never take the focus (and with it the selection) from the text.
  bar.addEventListener("mousedown", (event) => {
    if (event.target.closest("button")) event.preventDefault();
  });
  bar.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-command]");
    if (!button || button.disabled) return;
    composeCommand(button.dataset.command);
  });
  size.addEventListener("change", () => {
    const value = size.value;
    size.value = "";
    if (/^[1-6]$/.test(value)) composeCommand("fontSize", value);
  });
  color.addEventListener("input", () => composeCommand("foreColor", color.value));
  return bar;
}

function composeBuild() {
  if (composeDialog && composeDialog.isConnected) return composeDialog;
  const from = h("select", { id: "from" });
  const text = h("div", { id: "richText", className: "rich-text", contenteditable: "true", spellcheck: "true", lang: "cs",
    role: "textbox", "aria-multiline": "true", "aria-label": "Text zprávy" });
  const fileInput = h("input", { type: "file", id: "fileInput", multiple: true, hidden: true, tabindex: "-1" });
  const dialog = h("dialog", { id: "compose", className: "compose", "aria-labelledby": "compose-title" },
    h("header", { className: "compose-head" },
      h("h2", { id: "compose-title", text: "Nová zpráva" }),
      h("button", { type: "button", id: "minimize", "data-icon": "min", title: "Minimalizovat", "aria-label": "Minimalizovat" }),
      h("button", { type: "button", id: "cancelEditor", "data-icon": "close", title: "Zavřít", "aria-label": "Zavřít" })),
    h("div", { id: "composeForm", className: "compose-form" },
      h("div", { className: "compose-fields" },
        h("label", { for: "from", text: "Od" }), from,
        ...composeField("to", "Komu", { maxlength: COMPOSE_ADDRESS_MAX }),
        ...composeField("cc", "Kopie", { maxlength: COMPOSE_ADDRESS_MAX }),
        ...composeField("bcc", "Skrytá kopie", { maxlength: COMPOSE_ADDRESS_MAX }),
        ...composeField("subject", "Předmět", { maxlength: COMPOSE_SUBJECT_MAX, spellcheck: "true" })),
      composeBar(),
      text,
      h("p", { id: "richNotice", className: "rich-notice", hidden: true,
        text: "Formátování se uloží v tomto zařízení. Server podporuje pouze prostý text." }),
      h("div", { id: "attachments", className: "compose-files", hidden: true }),
      h("div", { id: "originals", className: "compose-originals", hidden: true }),
      h("footer", { className: "compose-foot" },
        h("button", { type: "button", id: "attach", "data-icon": "clip", text: "Připojit soubory…" }), fileInput,
        h("span", { id: "saved", className: "compose-saved", role: "status" }),
        h("button", { type: "button", id: "send", className: "primary", "data-icon": "send", text: "Odeslat po připojení" }),
        h("button", { type: "button", id: "save", "data-icon": "save", text: "Uložit a zavřít" }),
        h("button", { type: "button", id: "discard", text: "Zahodit změny" }))));
  composeDialog = dialog;
  document.body.append(dialog);
  composeWire(dialog);
  if (typeof applyIcons === "function") applyIcons(dialog);
  return dialog;
}

function composeWire(dialog) {
  const text = $("richText");
  for (const id of ["to", "cc", "bcc", "subject"]) {
    const input = $(id);
    input.addEventListener("input", (event) => {
      if (id !== "subject") composeSeparate(input, event);
      composeChanged();
    });
    if (id !== "subject") input.addEventListener("change", () => {
      const tidy = composeRecipients(input.value).join(", ");
      if (tidy !== input.value.trim()) {
        input.value = tidy;
        composeChanged();
      }
    });
  }
  text.addEventListener("input", () => composeChanged());
  text.addEventListener("paste", (event) => composePaste(event));
  text.addEventListener("dragover", (event) => event.preventDefault());
  text.addEventListener("drop", (event) => event.preventDefault());
  text.addEventListener("click", (event) => {
    if (event.target instanceof Element && event.target.closest("a")) event.preventDefault();
  });
  text.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "k") {
      event.preventDefault();
      composeOpenLink();
    }
  });
  // The last selection inside the text, for commands that come from outside it.
  const keepSelection = () => {
    if (!composeState.draft) return;
    const selection = document.getSelection();
    if (selection && selection.rangeCount && text.contains(selection.anchorNode)) {
      composeState.selection = selection.getRangeAt(0).cloneRange();
      composePaintToggles();
    }
  };
  document.addEventListener("selectionchange", keepSelection);
  for (const type of ["input", "keyup", "mouseup", "focusout"]) text.addEventListener(type, keepSelection);
  $("from").addEventListener("change", act(() => composeChangeSender($("from").value)));
  $("minimize").addEventListener("click", act(() => composeMinimize()));
  $("cancelEditor").addEventListener("click", act(() => composeAskClose()));
  $("discard").addEventListener("click", act(() => composeAskClose()));
  $("save").addEventListener("click", act(() => composeFinish(false)));
  $("send").addEventListener("click", act(() => composeFinish(true)));
  // Escape asks before anything typed is thrown away; handled on the key so that the
  // dialog's own cancel never closes it behind the user's back.
  dialog.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !event.defaultPrevented) {
      event.preventDefault();
      act(() => composeAskClose())();
    }
  });
  dialog.addEventListener("cancel", (event) => event.preventDefault());
  // Closed from outside (locking closes every dialog): an editor still holding a draft is
  // minimised, never lost.
  dialog.addEventListener("close", () => {
    if (composeState.draft && !composeState.minimized) composeShowMinimized();
  });
  composeWireFiles();
}

// ---- addresses ---------------------------------------------------------------------------

const composeAddresses = (text) => (String(text || "").match(COMPOSE_ADDRESS) || []);

// Recipients of a field: split at commas and semicolons outside quotes and angle brackets.
function composeRecipients(text) {
  const out = [];
  let current = "";
  let quoted = false;
  let angle = false;
  for (const ch of String(text || "")) {
    if (ch === '"' && !angle) quoted = !quoted;
    else if (ch === "<" && !quoted) angle = true;
    else if (ch === ">" && !quoted) angle = false;
    if ((ch === "," || ch === ";") && !quoted && !angle) {
      if (current.trim()) out.push(current.trim());
      current = "";
      continue;
    }
    current += ch;
  }
  if (current.trim()) out.push(current.trim());
  return out;
}

// A comma or semicolon typed after an address starts the next recipient.
function composeSeparate(input, event) {
  if (event.inputType !== "insertText" || (event.data !== "," && event.data !== ";")) return;
  const at = input.selectionStart;
  if (at !== input.value.length) return;
  const before = input.value.slice(0, -1);
  // A separator inside quotes or angle brackets belongs to the name.
  if (composeRecipients(input.value + "x").length <= composeRecipients(before + "x").length) return;
  const parts = composeRecipients(before);
  if (!parts.length) {
    input.value = "";
    return;
  }
  input.value = parts.join(", ") + ", ";
}

function composeReplyAll(account, message, to) {
  const own = new Set([account.email, ...((account.desktop && Array.isArray(account.desktop.aliases)) ? account.desktop.aliases : [])]
    .filter((a) => typeof a === "string").map((a) => a.trim().toLowerCase()));
  const seen = new Set(composeAddresses(to).map((a) => a.toLowerCase()));
  const list = [];
  for (const address of [...composeAddresses(message.to), ...composeAddresses(message.cc)]) {
    const key = address.toLowerCase();
    if (own.has(key) || seen.has(key)) continue;
    seen.add(key);
    list.push(address);
  }
  return list.join(", ");
}

function composeSubject(subject, kind) {
  const text = typeof subject === "string" ? subject : "";
  if (kind === "forward") return /^\s*(?:fw|fwd|přeposláno)\s*:/iu.test(text) ? text : "Přeposláno: " + text;
  return /^\s*(?:re|odp)\s*:/iu.test(text) ? text : "Odp: " + text;
}

// ---- signature and look ------------------------------------------------------------------

const composeOptions = (accountId) => (typeof optionsFor === "function" ? optionsFor(accountId) : {}) || {};

function composeSignature(accountId, kind) {
  const options = composeOptions(accountId);
  const signature = typeof options.signature === "string" ? options.signature : "";
  const key = kind === "new" ? "signNew" : kind === "reply" || kind === "all" ? "signReply" : kind === "forward" ? "signForward" : "";
  if (!signature || !key || options[key] !== true) return "";
  return "\n\n" + signature;
}

function composeApplyLook(accountId) {
  const size = Number(composeOptions(accountId).writingSize);
  $("richText").style.fontSize = (Number.isFinite(size) ? Math.min(32, Math.max(10, Math.round(size))) : 15) + "px";
}

const composeCanHtml = (accountId) => {
  const account = accountById(accountId);
  return !!(lv && lv.richDrafts) && !!account && !!account.desktop && account.desktop.htmlDrafts === 1;
};

// ---- the text area -----------------------------------------------------------------------

function composeSetText(text) {
  const nodes = [];
  String(text || "").split("\n").forEach((line, i) => {
    if (i) nodes.push(document.createElement("br"));
    if (line) nodes.push(document.createTextNode(line));
  });
  $("richText").replaceChildren(...nodes);
}

function composeSetBody(text, html) {
  if (html) $("richText").replaceChildren(...cleanRich(html).childNodes);
  else composeSetText(text);
}

function composeRestoreSelection() {
  const text = $("richText");
  const current = document.getSelection();
  if (document.activeElement === text && current && current.rangeCount && text.contains(current.anchorNode)) return;
  text.focus();
  const range = composeState.selection;
  if (!range || !text.contains(range.startContainer)) return;
  const selection = document.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

function composeCaretToStart() {
  const text = $("richText");
  text.focus();
  const range = document.createRange();
  range.setStart(text, 0);
  range.collapse(true);
  const selection = document.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

function composePaintToggles() {
  const selection = document.getSelection();
  const inside = selection && selection.rangeCount && $("richText").contains(selection.anchorNode);
  for (const command of COMPOSE_TOGGLES) {
    const button = composeDialog && composeDialog.querySelector(`button[data-command="${command}"]`);
    if (!button) continue;
    let on = false;
    if (inside) {
      try {
        on = document.queryCommandState(command);
      } catch {
        on = false;
      }
    }
    button.setAttribute("aria-pressed", on ? "true" : "false");
  }
}

function composeCommand(command, value) {
  if (!composeState.draft || composeState.finishing) return;
  if (command === "link") {
    composeOpenLink();
    return;
  }
  composeRestoreSelection();
  // Formatting as elements (font, b, i) rather than style attributes: both pass the cleaner,
  // elements survive more mail programs.
  document.execCommand("styleWithCSS", false, false);
  document.execCommand(command, false, value === undefined ? null : value);
  composePaintToggles();
  composeChanged();
}

function composeSelectedLink() {
  const range = composeState.selection;
  if (!range) return null;
  let node = range.commonAncestorContainer;
  if (node && node.nodeType !== Node.ELEMENT_NODE) node = node.parentNode;
  const link = node && node.closest ? node.closest("a[href]") : null;
  return link && $("richText").contains(link) ? link : null;
}

function composeOpenLink() {
  if (!composeState.draft || composeState.finishing) return;
  const dialog = composeLinkDialog();
  const link = composeSelectedLink();
  const field = $("linkAddress");
  field.value = link ? link.getAttribute("href") || "" : "";
  field.setCustomValidity("");
  $("linkError").hidden = true;
  dialog.showModal();
  field.focus();
}

const composeEscape = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

function composeInsertLink(address) {
  composeRestoreSelection();
  const selection = document.getSelection();
  if (!selection.rangeCount || selection.getRangeAt(0).collapsed) {
    document.execCommand("insertHTML", false, `<a href="${composeEscape(address)}">${composeEscape(address)}</a>`);
  } else {
    document.execCommand("createLink", false, address);
  }
  composeChanged();
}

// Pasted rich text (office programs, web pages) goes in cleaned; without text, the plain text.
function composePaste(event) {
  const data = event.clipboardData;
  if (!data) return;
  event.preventDefault();
  const html = data.getData("text/html");
  if (html) {
    const clean = cleanRich(html);
    if (clean.textContent.trim()) {
      document.execCommand("insertHTML", false, clean.innerHTML);
      composeChanged();
      return;
    }
  }
  const text = data.getData("text/plain");
  if (text) document.execCommand("insertText", false, text);
  composeChanged();
}

// The note shows while the text has formatting that this account cannot send.
function composePaintNotice(html = richSnapshot($("richText").innerHTML).html) {
  const draft = composeState.draft;
  if (!draft) return;
  $("richNotice").hidden = !(html && !composeCanHtml(draft.account_id));
}

// ---- the editor draft and its work copy --------------------------------------------------

function composeSnapshot() {
  const draft = composeState.draft;
  const body = richSnapshot($("richText").innerHTML);
  const snapshot = {
    ...draft,
    to: $("to").value, cc: $("cc").value, bcc: $("bcc").value, subject: $("subject").value,
    text: body.text, html: body.html,
    files: draft.files.map((file) => ({ ...file })),
  };
  if (composeState.continued) snapshot.continued = true;
  return snapshot;
}

function composeSaved(text) {
  const line = $("saved");
  if (line) line.textContent = text || "";
}

// Every change marks the editor dirty; the work copy follows 350 ms after the last one.
function composeChanged() {
  if (!composeState.draft) return;
  composeState.dirty = true;
  composeState.version += 1;
  composeSaved("Ukládám pracovní kopii…");
  cancelLater(composeState.timer);
  composeState.timer = later(() => {
    composeState.timer = 0;
    composeWorkNow().catch(() => {});
  }, COMPOSE_WORK_DELAY_MS);
}

// Saves the work copy now, after every earlier save (saves never overlap). Resolves when it is
// stored; rejects with the store's failure, which the save line also shows. A failed save
// keeps the chain going for later ones.
function composeWorkNow() {
  cancelLater(composeState.timer);
  composeState.timer = 0;
  const draft = composeState.draft;
  if (!draft) return Promise.resolve();
  const seq = composeState.seq;
  const workId = draft.work_id;
  const version = composeState.version;
  const snapshot = composeSnapshot();
  composePaintNotice(snapshot.html);
  const run = composeState.chain.then(async () => {
    // The editor moved to another draft or work copy meanwhile: this snapshot is stale.
    if (seq !== composeState.seq || composeState.draft !== draft || draft.work_id !== workId) return;
    try {
      await store("work", { account: snapshot.account_id, work_id: workId, draft: snapshot });
    } catch (error) {
      if (seq === composeState.seq && draft.work_id === workId) composeSaved("Neuloženo. " + describe(error));
      throw error;
    }
    if (seq !== composeState.seq || draft.work_id !== workId) return;
    composeState.storedVersion = Math.max(composeState.storedVersion, version);
    if (composeState.version === version && !composeState.timer) {
      composeSaved("Pracovní kopie v tomto zařízení");
      if (typeof remember === "function") remember().catch(() => {});
    }
  });
  composeState.chain = run.catch(() => {});
  return run;
}

// Waits for the saves already in the chain.
const composeSettled = () => composeState.chain;

const composeUnsaved = () => !!composeState.draft && composeState.dirty &&
  (!!composeState.timer || composeState.version > composeState.storedVersion);

// ---- opening -----------------------------------------------------------------------------

const composeWritable = () => ui.accounts.filter((account) => account && account.write !== false);
function composeDefaultSender() {
  if (isWritable(ui.account)) return ui.account;
  const first = composeWritable()[0];
  return first ? first.id : "";
}

function composeNewDraft(account, kind) {
  return {
    local_id: uuid(), work_id: uuid(), account_id: account.id, sender: account.email || "",
    to: "", cc: "", bcc: "", subject: "", text: composeSignature(account.id, kind), html: "", files: [], kind,
  };
}

const composeFiles = (list) => (Array.isArray(list) ? list : [])
  .filter((f) => f && typeof f === "object" && typeof f.sha256 === "string")
  .map((f) => ({ name: String(f.name || ""), bytes: Number(f.bytes) || 0, sha256: f.sha256 }));

function composeQuote(message, kind) {
  const body = message.body || {};
  let text = typeof body.text === "string" && body.text ? body.text : "";
  if (!text && typeof body.html === "string" && body.html) text = richPlain(cleanRich(body.html));
  text = text.slice(0, COMPOSE_QUOTE_MAX).replace(/\r\n?/g, "\n");
  if (kind !== "forward") text = text.split("\n").map((line) => "> " + line).join("\n");
  const head = (kind === "forward" ? COMPOSE_FORWARD_LINE + "\n" : "") + dateText(message.date) + " – " + (message.sender || "");
  return "\n\n" + head + "\n" + text;
}

async function composeOpen(request = {}) {
  // 1. One message at a time: an open editor is shown again.
  if (composeState.draft) {
    composeShow();
    return;
  }
  let kind = request.kind || "new";
  let accountId = request.account || "";
  if (kind === "new" && !isWritable(accountId)) accountId = composeDefaultSender();
  if (composeState.opening || !isWritable(accountId)) return;
  const account = accountById(accountId);
  composeState.opening = true;
  const seq = ++composeState.seq;
  try {
    let stored = null;
    let copy = false;
    // 2. A draft to continue or copy.
    if (kind === "draft") {
      const id = typeof request.draft === "string" ? request.draft : request.draft && request.draft.id;
      if (!id) return;
      stored = await store("detail", { account: accountId, id, mode: "drafts" });
      if (seq !== composeState.seq || !stored) return;
      copy = request.copy === true;
      if (!copy && stored.state && stored.state !== "draft" && stored.state !== "pending") return;
      kind = copy ? "copy" : "new";
    }
    const message = kind === "reply" || kind === "all" || kind === "forward" ? request.message : null;
    if (message && !message.body) {
      showNotice("Nejprve stáhněte tělo zprávy.");
      return;
    }
    if (kind === "work" && !(request.work && request.work.work_id)) return;
    // 3. A fresh editor draft.
    let draft = composeNewDraft(account, COMPOSE_KINDS.has(kind) ? kind : "new");
    let continued = false;
    let restored = false;
    if (kind === "work") {
      // 4. A restored work copy replaces all of it.
      const work = request.work;
      draft = { ...draft, ...work, account_id: accountId, sender: work.sender || account.email || "",
        kind: COMPOSE_KINDS.has(work.kind) ? work.kind : "new", files: composeFiles(work.files) };
      for (const key of ["to", "cc", "bcc", "subject", "text", "html"]) if (typeof draft[key] !== "string") draft[key] = "";
      continued = work.continued === true;
      delete draft.continued;
      restored = true;
    } else if (stored) {
      // 5. The draft's content; continuing also takes over its identity.
      Object.assign(draft, {
        to: stored.to || "", cc: stored.cc || "", bcc: stored.bcc || "", subject: stored.subject || "",
        text: stored.text || "", html: stored.html || "", files: composeFiles(stored.files),
      });
      if (!copy) {
        draft.local_id = stored.local_id || stored.id;
        draft.version = Number.isSafeInteger(stored.version) ? stored.version : 0;
        if (stored.reply_to_id) draft.reply_to_id = stored.reply_to_id;
        continued = true;
      }
    } else if (message) {
      // 6. Reply, reply all or forward.
      if (kind === "forward") {
        draft.forward = { id: message.id, rev: message.body_revision };
      } else {
        draft.to = message.reply_to || message.sender || "";
        draft.reply_to_id = message.id;
        if (kind === "all") draft.cc = composeReplyAll(account, message, draft.to);
      }
      draft.subject = composeSubject(message.subject, kind);
      draft.text += composeQuote(message, kind);
    }

    // 7. The form.
    composeState.draft = draft;
    composeState.continued = continued;
    composeState.dirty = restored;
    composeState.version = 0;
    composeState.storedVersion = 0;
    composeState.selection = null;
    composeState.minimized = false;
    composeBuild();
    composeFillFrom(draft.account_id);
    $("to").value = draft.to;
    $("cc").value = draft.cc;
    $("bcc").value = draft.bcc;
    $("subject").value = draft.subject;
    composeSetBody(draft.text, draft.html ? draft.html : "");
    composeApplyLook(draft.account_id);
    $("compose-title").textContent = continued ? "Upravit koncept" : COMPOSE_TITLES[draft.kind] || "Nová zpráva";
    composeSaved(restored ? "Obnovena pracovní kopie v tomto zařízení" : "");
    composePaintFiles();
    composeClearOriginals();
    composeBlock(false);
    composePaintNotice();
    composeShow();
    if (draft.kind === "reply" || draft.kind === "all") composeCaretToStart();
    else {
      $("to").focus();
      $("to").setSelectionRange(0, 0);
    }
    if (copy || message) composeChanged();
    if (typeof remember === "function") remember().catch(() => {});
    // 8. Files of a forwarded message.
    if (draft.forward) composeOfferOriginals(seq, draft, message).catch(() => {});
  } finally {
    composeState.opening = false;
  }
}

function composeFillFrom(accountId) {
  const from = $("from");
  const writable = composeWritable();
  from.replaceChildren(...writable.map((account) => h("option", { value: account.id,
    text: (account.label || account.email || account.id) + " <" + (account.email || "") + ">" })));
  from.value = accountId;
  composePaintFrom();
}

// The sender can change only for a new message without files, version, reply or forward.
function composeSenderLocked() {
  const draft = composeState.draft;
  return !draft || draft.kind !== "new" || composeState.continued || draft.files.length > 0 || !!draft.version ||
    !!draft.reply_to_id || !!draft.forward || composeState.pendingFile || composeState.finishing;
}

function composePaintFrom() {
  const from = $("from");
  if (from) from.disabled = composeSenderLocked();
}

function composeShow() {
  const dialog = composeBuild();
  composeState.minimized = false;
  $("restore").hidden = true;
  if (!dialog.open) dialog.showModal();
}

// Blocks the form while a save or send runs.
function composeBlock(blocked) {
  const form = $("composeForm");
  if (form) form.inert = blocked;
  for (const id of ["minimize", "cancelEditor"]) if ($(id)) $(id).disabled = blocked;
  composePaintFrom();
}

// ---- changing the sender -----------------------------------------------------------------

async function composeChangeSender(accountId) {
  const draft = composeState.draft;
  if (!draft) return;
  if (composeSenderLocked() || !isWritable(accountId) || accountId === draft.account_id) {
    $("from").value = draft.account_id;
    return;
  }
  const seq = composeState.seq;
  const old = { account: draft.account_id, work_id: draft.work_id, kind: draft.kind };
  await composeSettled();
  if (seq !== composeState.seq || composeState.draft !== draft) return;
  const body = richSnapshot($("richText").innerHTML);
  // Only an untouched signature follows the sender; typed text always stays.
  if (!body.html && body.text === composeSignature(old.account, old.kind)) composeSetText(composeSignature(accountId, old.kind));
  const account = accountById(accountId);
  draft.account_id = accountId;
  draft.sender = account.email || "";
  draft.work_id = uuid();
  composeApplyLook(accountId);
  composeChanged();
  await composeWorkNow();
  await store("discardWork", { account: old.account, work_id: old.work_id });
}

// ---- saving and sending ------------------------------------------------------------------

function composeLimit(accountId) {
  const account = accountById(accountId);
  const own = account && Number.isSafeInteger(account.max_attachment_bytes) && account.max_attachment_bytes > 0 ? account.max_attachment_bytes : 0;
  return own || 26214400;
}

// Attachment limits: at most 50 files and the account's total size.
function composeCheckLimits(files, moreCount = 0, moreBytes = 0) {
  const draft = composeState.draft;
  if (files.length + moreCount > 50) throw failure("invalid_file");
  const total = files.reduce((sum, file) => sum + (Number(file.bytes) || 0), 0) + moreBytes;
  const limit = composeLimit(draft.account_id);
  if (total > limit) throw failure("attachment_limit", { mb: Math.round((limit / 1048576) * 100) / 100 });
}

async function composeFinish(send) {
  const draft = composeState.draft;
  if (!draft || composeState.pendingFile || composeState.finishing) return;
  const seq = composeState.seq;
  composeState.finishing = true;
  composeBlock(true);
  try {
    const snapshot = composeSnapshot();
    const plain = send && !!snapshot.html && !composeCanHtml(draft.account_id);
    if (send) {
      composeCheckLimits(snapshot.files);
      const recipients = [snapshot.to, snapshot.cc, snapshot.bcc].map((v) => v.trim()).filter(Boolean).join(", ");
      if (!recipients || !snapshot.subject.trim()) {
        composeSaved("Vyplňte příjemce a předmět.");
        return;
      }
      const ok = await composeConfirm({
        title: "Odeslat po připojení?",
        text: "Od " + snapshot.sender + "\n" + "Příjemci " + recipients + "\n" + snapshot.subject + (plain ? "\n\n" + COMPOSE_PLAIN_NOTE : ""),
        yes: plain ? "Odeslat jako prostý text" : "Zařadit do fronty",
      });
      if (!ok || seq !== composeState.seq) return;
    }
    // The work copy is brought up to date first: should the save fail, nothing typed is lost.
    // Its failure is left to the save's own answer.
    if (composeUnsaved()) await composeWorkNow().catch(() => {});
    await composeSettled();
    if (seq !== composeState.seq) return;
    const { work_id: workId, forward, kind, continued, ...content } = snapshot;
    await store("save", { draft: content, work_id: workId, allow_plain_text: plain, op_id: uuid(), send_id: send ? uuid() : null });
    if (seq !== composeState.seq) return;
    composeClose();
    if (typeof remember === "function") remember().catch(() => {});
    if (typeof changed === "function") await changed();
    if (send) showNotice("Zpráva je ve frontě k odeslání.");
  } finally {
    composeState.finishing = false;
    if (seq === composeState.seq) composeBlock(false);
  }
}

// ---- closing and minimising --------------------------------------------------------------

function composeClose() {
  cancelLater(composeState.timer);
  composeState.timer = 0;
  composeState.seq += 1;
  composeState.draft = null;
  composeState.continued = false;
  composeState.dirty = false;
  composeState.minimized = false;
  composeState.selection = null;
  for (const id of ["compose", "linkDialog", "decision"]) {
    const dialog = $(id);
    if (dialog && dialog.open) dialog.close();
  }
  $("restore").hidden = true;
  composeClearOriginals();
}

function composeDecision(text) {
  return new Promise((resolve) => {
    const keep = h("button", { type: "button", id: "keep", className: "primary", text: "Uložit koncept" });
    const drop = h("button", { type: "button", id: "drop", text: "Zahodit změny" });
    const goOn = h("button", { type: "button", id: "continue", text: "Pokračovat v psaní" });
    const dialog = h("dialog", { id: "decision", className: "compose-ask", "aria-labelledby": "decisionTitle" },
      h("h2", { id: "decisionTitle", text: "Uložit rozepsanou zprávu?" }),
      h("p", { className: "compose-ask-text", text }),
      h("footer", {}, keep, drop, goOn));
    let answer = "continue";
    keep.addEventListener("click", () => { answer = "keep"; dialog.close(); });
    drop.addEventListener("click", () => { answer = "drop"; dialog.close(); });
    goOn.addEventListener("click", () => dialog.close());
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    goOn.focus();
  });
}

async function composeAskClose() {
  const draft = composeState.draft;
  if (!draft || composeState.pendingFile || composeState.finishing || $("decision")) return;
  if (!composeState.dirty) {
    composeClose();
    if (typeof remember === "function") remember().catch(() => {});
    return;
  }
  const seq = composeState.seq;
  const answer = await composeDecision(composeState.continued
    ? "Zahozením úprav zůstane dříve uložený koncept beze změn."
    : "Zahozením odstraníte místní pracovní kopii.");
  if (seq !== composeState.seq) return;
  if (answer === "keep") {
    await composeFinish(false);
    return;
  }
  if (answer !== "drop") {
    composeRestoreSelection();
    return;
  }
  cancelLater(composeState.timer);
  composeState.timer = 0;
  await composeSettled();
  if (seq !== composeState.seq) return;
  await store("discardWork", { account: draft.account_id, work_id: draft.work_id });
  if (seq !== composeState.seq) return;
  composeClose();
  if (typeof remember === "function") remember().catch(() => {});
}

function composeShowMinimized() {
  composeState.minimized = true;
  const restore = $("restore");
  const subject = composeState.draft ? $("subject").value.trim() : "";
  const text = subject || "Rozepsaná zpráva";
  for (const node of [...restore.childNodes]) if (!(node instanceof SVGElement)) node.remove();
  restore.append(text);
  restore.title = text;
  restore.hidden = false;
}

async function composeMinimize() {
  if (!composeState.draft || composeState.pendingFile || composeState.finishing) return;
  const seq = composeState.seq;
  if (composeState.dirty) await composeWorkNow();
  if (seq !== composeState.seq) return;
  composeState.minimized = true;
  if (composeDialog && composeDialog.open) composeDialog.close();
  composeShowMinimized();
}

// ---- the seam and the failure outlet -----------------------------------------------------

// While the editor is shown, failures of the page's actions go to its save line.
failureOutlets.unshift((text) => {
  if (!composeState.draft || composeState.minimized || !composeDialog || !composeDialog.open) return false;
  composeSaved("Neuloženo. " + text);
  return true;
});

$("restore").addEventListener("click", () => {
  if (composeState.draft) composeShow();
});

editor.open = (request) => composeOpen(request);
editor.isOpen = () => !!composeState.draft;
editor.busy = () => composeState.pendingFile || composeState.finishing;
editor.attaching = () => composeState.pendingFile;
editor.unsaved = () => composeUnsaved();
editor.account = () => (composeState.draft ? composeState.draft.account_id : "");
editor.editing = () => (composeState.draft && composeState.continued ? composeState.draft.local_id : null);
editor.workId = () => (composeState.draft ? composeState.draft.work_id : null);
// Before the window closes: the work copy holds every typed character.
editor.saveWork = async () => {
  if (!composeState.draft) return;
  if (composeState.dirty && composeUnsaved()) await composeWorkNow();
  else await composeSettled();
};
editor.release = () => {
  if (!composeState.draft && !composeState.opening) return;
  composeState.pendingFile = false;
  composeState.finishing = false;
  composeClose();
};

if (window.__lvMailTestHooks === true) {
  window.__lvEditorHooks = {
    cleanRich: (html) => cleanRich(html).innerHTML,
    validLink,
    richPlain: (html) => richPlain(cleanRich(html)),
    richSnapshot,
    recipients: composeRecipients,
    open: (request) => composeOpen(request),
    release: () => editor.release(),
    saveNow: () => { composeWorkNow().catch(() => {}); },
    state: () => ({
      open: !!composeState.draft, dirty: composeState.dirty, minimized: composeState.minimized,
      pendingFile: composeState.pendingFile, finishing: composeState.finishing,
      draft: composeState.draft ? JSON.parse(JSON.stringify(composeState.draft)) : null,
      snapshot: composeState.draft ? composeSnapshot() : null,
    }),
  };
}
