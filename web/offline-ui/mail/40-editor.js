// The plain text editor: new messages, replies and drafts continued or copied, one at a time
// in a modal dialog. Every change is saved as the local draft itself (`save` without a work
// copy) 350 ms after the last keystroke; the store answers the draft's new `version`, which
// the next save must name. Sending saves once more with a `send_id` and queues the draft.

const EDITOR_SAVE_WAIT_MS = 350;
const EDITOR_QUOTE_LIMIT = 250000;
const EDITOR_MAX_FILES = 50;
const EDITOR_DEFAULT_LIMIT = 26214400;
const EDITOR_SAVED = "Uloženo v tomto zařízení";
const EDITOR_UNSAVED = "Neuložené změny";
const EDITOR_SAVING = "Ukládám…";
const EDITOR_SENT = "Zpráva je ve frontě. Stav najdete v Konceptech a frontě.";

// draft: the editor draft; dirty: changes not yet stored; edit: change counter; chain: the
// saves in order; pendingFile: a file is being stored; sending: the last save is under way.
let editor = null;

failureOutlets.push((text) => {
  if (!editor || !editor.dialog.open) return false;
  editorLine("Neuloženo. " + text);
  return true;
});

const editorOpen = () => !!editor;
const editorBusy = () => !!editor && (editor.pendingFile || editor.sending);
const editorLocalId = () => (editor ? editor.draft.local_id : null);

function editorLine(text) {
  if (editor) editor.line.textContent = text;
}

// The reply subject: "Re: " in front unless it already starts with re and a colon.
const replySubject = (subject) => {
  const text = String(subject || "");
  return /^re:/i.test(text.trimStart()) ? text : "Re: " + text;
};

// The quoted source below two empty lines: its stamp, its sender, then each line with "> ".
function replyQuote(source) {
  const text = source && source.body && typeof source.body.text === "string" ? source.body.text : "";
  if (!text.trim()) return "";
  const quoted = text.slice(0, EDITOR_QUOTE_LIMIT).replace(/\r\n?/g, "\n").replace(/\n/g, "\n> ");
  return "\n\n" + stamp(source.date) + " – " + (source.sender || source.name || "") + "\n> " + quoted;
}

function editorSnapshot() {
  const { draft, fields } = editor;
  return {
    ...draft,
    to: fields.to.value, cc: fields.cc.value, bcc: fields.bcc.value, subject: fields.subject.value,
    text: fields.text.value, html: "", files: draft.files.map((file) => ({ ...file })),
  };
}

// Opens the editor. `draft`: a stored draft to continue (or copy); `source`: a message to
// answer.
async function openEditor({ account, draft = null, copy = false, source = null }) {
  if (editor) {
    if (!editor.dialog.open) editor.dialog.showModal();
    return;
  }
  if (!isWritable(account)) return;
  const owner = accountById(account);
  const continued = !!draft && !copy;
  const next = {
    local_id: continued ? draft.id || draft.local_id : uuid(),
    account_id: account,
    sender: continued && draft.sender ? draft.sender : owner.email || "",
    to: "", cc: "", bcc: "", subject: "", text: "", html: "", files: [],
  };
  if (continued && Number.isFinite(+draft.version)) next.version = +draft.version;
  if (draft) {
    Object.assign(next, { to: draft.to || "", cc: draft.cc || "", bcc: draft.bcc || "", subject: draft.subject || "", text: draft.text || "" });
    next.files = Array.isArray(draft.files) ? draft.files.map(({ name, bytes, sha256 }) => ({ name, bytes, sha256 })) : [];
    if (continued && draft.reply_to_id) next.reply_to_id = draft.reply_to_id;
  }
  if (source) {
    next.to = source.reply_to || source.sender || "";
    next.subject = replySubject(source.subject);
    next.text = replyQuote(source);
    next.reply_to_id = source.id;
  }
  const title = continued ? "Upravit koncept" : copy ? "Kopie konceptu" : source ? "Odpovědět" : "Nová zpráva";
  buildEditor(next, title);
  editor.dialog.showModal();
  if (source) {
    editor.fields.text.focus();
    editor.fields.text.setSelectionRange(0, 0);
  } else {
    editor.fields.to.focus();
  }
  if (continued) {
    editorLine(EDITOR_SAVED);
  } else if (copy || source) {
    editor.dirty = true;
    editorSave();
  }
  remember();
}

function buildEditor(draft, title) {
  const field = (name, label, max, type = "text") => {
    const input = h("input", { type, id: "compose-" + name, maxlength: String(max), autocomplete: "off" });
    return { input, row: h("label", { className: "compose-field" }, h("span", { text: label }), input) };
  };
  const to = field("to", "Komu", 10000);
  const cc = field("cc", "Kopie", 10000);
  const bcc = field("bcc", "Skrytá kopie", 10000);
  const subject = field("subject", "Předmět", 500);
  const text = h("textarea", { id: "compose-text", spellcheck: "true", lang: "cs", "aria-label": "Text zprávy" });
  to.input.value = draft.to;
  cc.input.value = draft.cc;
  bcc.input.value = draft.bcc;
  subject.input.value = draft.subject;
  text.value = draft.text;
  const files = h("div", { className: "compose-files" });
  const picker = h("input", { type: "file", multiple: true, hidden: true });
  const attach = h("button", { type: "button", text: "Připojit soubory…", onClick: () => picker.click() });
  const line = h("p", { className: "compose-saved", id: "saved", role: "status" });
  const send = h("button", { type: "submit", className: "primary", text: "Odeslat po připojení" });
  const close = h("button", { type: "button", id: "closeEditor", text: "Uložit a zavřít" });
  const form = h("form", { method: "dialog", className: "compose-form" },
    h("h2", { id: "compose-title", text: title }),
    h("p", { className: "compose-sender", text: "Odesílatel · " + draft.sender }),
    to.row, cc.row, bcc.row, subject.row, text,
    h("div", { className: "compose-attach" }, attach, picker, files),
    h("footer", {}, line, close, send));
  const dialog = h("dialog", { id: "compose", className: "compose", "aria-labelledby": "compose-title" }, form);
  editor = {
    draft, dialog, line, filesBox: files,
    fields: { to: to.input, cc: cc.input, bcc: bcc.input, subject: subject.input, text },
    dirty: false, edit: 0, chain: Promise.resolve(), timer: 0, pendingFile: false, sending: false,
  };
  const mine = editor;
  form.addEventListener("input", (event) => {
    if (event.target !== picker) editorChanged();
  });
  form.addEventListener("submit", act(async (event) => {
    event.preventDefault();
    await editorSend(mine);
  }));
  close.addEventListener("click", act(() => closeEditor(true)));
  // Escape saves and closes, like the close button.
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    act(() => closeEditor(true))();
  });
  picker.addEventListener("change", act(async () => {
    const chosen = Array.from(picker.files || []);
    picker.value = "";
    await editorAttach(mine, chosen);
  }));
  paintEditorFiles();
  document.body.append(dialog);
}

function paintEditorFiles() {
  editor.filesBox.replaceChildren(...editor.draft.files.map((file, index) => h("button", {
    type: "button", className: "compose-file", title: sizeText(file.bytes), text: file.name + " ×",
    onClick: () => {
      if (!editor || editor.pendingFile) return;
      editor.draft.files.splice(index, 1);
      paintEditorFiles();
      editorChanged();
    },
  })));
}

function editorChanged() {
  if (!editor) return;
  editor.dirty = true;
  editor.edit++;
  editorLine(EDITOR_UNSAVED);
  cancelLater(editor.timer);
  editor.timer = later(() => editorSave(), EDITOR_SAVE_WAIT_MS);
}

// Saves the draft as it is now, after the saves before it. `sendId` queues it for sending.
function editorSave(sendId = null) {
  const mine = editor;
  if (!mine) return Promise.resolve();
  cancelLater(mine.timer);
  mine.timer = 0;
  const run = mine.chain.then(async () => {
    if (editor !== mine) return;
    const edit = mine.edit;
    if (!sendId) editorLine(EDITOR_SAVING);
    const draft = editorSnapshot();
    const answer = await store("save", { draft, op_id: uuid(), send_id: sendId });
    if (answer && Number.isFinite(+answer.version)) mine.draft.version = +answer.version;
    if (editor === mine && mine.edit === edit) {
      mine.dirty = false;
      editorLine(EDITOR_SAVED);
    }
  });
  // A failed save keeps the chain going for the next one; the caller sees the failure.
  mine.chain = run.catch((error) => {
    if (editor === mine) editorLine("Neuloženo. " + describe(error));
  });
  return run;
}

function editorLimits(account, files) {
  if (files.length > EDITOR_MAX_FILES) throw failure("invalid_file");
  const owner = accountById(account);
  const limit = owner && +owner.max_attachment_bytes > 0 ? +owner.max_attachment_bytes : EDITOR_DEFAULT_LIMIT;
  const total = files.reduce((sum, file) => sum + (+file.bytes || 0), 0);
  if (total > limit) throw failure("attachment_limit", { mb: Math.round(limit / 1048576) });
}

async function editorAttach(mine, chosen) {
  if (!chosen.length || editor !== mine || mine.pendingFile) return;
  const { draft } = mine;
  try {
    editorLimits(draft.account_id, draft.files.concat(chosen.map((file) => ({ bytes: file.size }))));
  } catch (error) {
    editorLine("Neuloženo. " + describe(error));
    return;
  }
  mine.pendingFile = true;
  editorLine("Ukládám přílohy…");
  try {
    for (const file of chosen) {
      const sha256 = await lv.saveBlob(file, { account: draft.account_id, local_id: draft.local_id });
      if (editor !== mine) return;
      draft.files.push({ name: file.name, bytes: file.size, sha256 });
      paintEditorFiles();
    }
  } finally {
    mine.pendingFile = false;
  }
  mine.dirty = true;
  mine.edit++;
  await editorSave();
}

async function editorSend(mine) {
  if (editor !== mine || mine.pendingFile || mine.sending) return;
  const draft = editorSnapshot();
  editorLimits(draft.account_id, draft.files);
  const recipients = [draft.to, draft.cc, draft.bcc].map((value) => value.trim()).filter(Boolean).join(", ");
  if (!recipients || !draft.subject.trim()) {
    editorLine("Vyplňte příjemce a předmět.");
    return;
  }
  const yes = await lv.ask("Od " + draft.sender + "\nPříjemci " + recipients + "\n" + draft.subject,
    "Odeslat po připojení?", "Zařadit do fronty");
  if (!yes || editor !== mine) return;
  mine.sending = true;
  mine.dialog.querySelector("form").inert = true;
  try {
    await editorSave(uuid());
  } finally {
    mine.sending = false;
    mine.dialog.querySelector("form").inert = false;
  }
  releaseEditor();
  remember();
  showNotice(EDITOR_SENT);
  await changed();
}

// Closing saves what is not stored yet; the editor stays open when that fails.
async function closeEditor(save) {
  const mine = editor;
  if (!mine || mine.pendingFile || mine.sending) return;
  if (save && mine.dirty) await editorSave();
  await mine.chain;
  if (editor !== mine) return;
  releaseEditor();
  remember();
  await changed();
}

// Closes the editor without saving (its account went away, locking).
function releaseEditor() {
  if (!editor) return;
  cancelLater(editor.timer);
  const { dialog } = editor;
  editor = null;
  if (dialog.open) dialog.close();
  dialog.remove();
}

// Before the window closes or the page goes online: what is typed is stored.
async function editorFlush() {
  if (!editor) return;
  if (editor.dirty) await editorSave();
  await editor.chain;
}

async function editDraft(account, id, copy) {
  const draft = await store("detail", { account, id, mode: "drafts" });
  if (!draft) {
    showNotice(TEXT_GONE_MESSAGE);
    return;
  }
  if (!copy && draft.state && draft.state !== "draft" && draft.state !== "pending") return;
  await openEditor({ account, draft, copy });
}

async function replyTo(message) {
  await openEditor({ account: message.account_id, source: message });
}

function newMessage() {
  const account = isWritable(ui.account) ? ui.account : (ui.accounts.find((a) => a.write !== false) || {}).id;
  if (account) return openEditor({ account });
  return undefined;
}

window.addEventListener("beforeunload", (event) => {
  if (editor && (editor.pendingFile || editor.dirty)) {
    event.preventDefault();
    event.returnValue = "";
  }
});
