// The reading pane: one message or draft of the current account, its address block, its
// buttons (reply, read state, star, print, or the read-only note), draft notes, attachment
// buttons (open through `openFile`, or ask for the file with `want`; dragged out on Windows
// with a native shell) and the body, or the missing text with "Načíst tělo".

const READER_DRAG_FAILED = "Přílohu nelze přetáhnout.";
const READER_CONFLICT_NOTE = "Původní verzi najdete v online Konceptech. Místní variantu lze uložit jako nový koncept.";
const READER_FAILED_NOTE = "Před dalším odesláním zkontrolujte původní zprávu a příjemce.";
const READER_FAILED_STATES = new Set(["failed", "blocked", "uncertain"]);
const READER_COPY_STATES = new Set(["conflict", "failed", "cancelled", "blocked"]);

function closeDetail() {
  nextSeq("detail");
  ui.row = null;
  delete $("detail").dataset.signature;
  delete $("detail").dataset.shown;
  $("detail").replaceChildren(h("p", { className: "pane-empty", text: "Vyberte zprávu ze seznamu." }));
  if (isDetailWindow()) document.title = PAGE_TITLE;
}

function paneText(text) {
  delete $("detail").dataset.signature;
  $("detail").replaceChildren(h("p", { className: "pane-empty", text }));
}

async function showDetail(account, id) {
  const seq = nextSeq("detail");
  const mode = ui.mode === "drafts" ? "drafts" : "mail";
  const message = await store("detail", { account, id, mode });
  if (!isCurrent("detail", seq)) return;
  if (!message) {
    ui.row = null;
    paneText(TEXT_GONE_MESSAGE);
    return;
  }
  ui.row = { ...message, account_id: message.account_id || account, mode };
  if (isDetailWindow()) document.title = subjectText(message.subject) + " – Lorivan";
  const pane = $("detail");
  // A data update shows the same message again: nothing that is painted changed, so the
  // body's frame is not rebuilt.
  const signature = readerSignature(ui.row);
  if (pane.dataset.signature === signature) return;
  const scroll = pane.scrollTop;
  const same = pane.dataset.shown === account + "/" + id;
  pane.replaceChildren(...(mode === "drafts" ? draftView(ui.row) : messageView(ui.row)));
  pane.dataset.shown = account + "/" + id;
  pane.dataset.signature = signature;
  pane.scrollTop = same ? scroll : 0;
}

function readerSignature(row) {
  const files = (Array.isArray(row.attachments) ? row.attachments : Array.isArray(row.files) ? row.files : [])
    .map((file) => [file.id, file.name, file.available, file.sha256]);
  return JSON.stringify([row.mode, row.account_id, row.id, row.revision, row.body_revision, row.read, row.starred,
    row.state, row.version, !!row.body, row.subject, files, isWritable(row.account_id)]);
}

// "Od", "Komu" and "Kopie" as one block of lines.
function addressBlock(message) {
  const lines = [];
  const from = message.name && message.name !== message.sender ? message.name + " <" + (message.sender || "") + ">"
    : "<" + (message.sender || "") + ">";
  lines.push("Od " + (message.name ? from : message.sender || ""));
  lines.push("Komu " + (message.to || ""));
  if (message.cc) lines.push("Kopie " + message.cc);
  return h("p", { className: "addresses", text: lines.join("\n") });
}

function messageView(message) {
  const account = message.account_id;
  const buttons = h("div", { className: "pane-buttons" });
  if (isWritable(account)) {
    buttons.append(
      h("button", { type: "button", id: "paneReply", text: "Odpovědět", onClick: act(() => replyTo(message)) }),
      h("button", { type: "button", id: "paneRead", text: message.read ? "Označit jako nepřečtené" : "Označit jako přečtené",
        onClick: act(() => flagMessage(message, "set_read", !message.read)) }),
      h("button", { type: "button", id: "paneStar", text: message.starred ? "★ Odebrat hvězdičku" : "☆ Přidat hvězdičku",
        onClick: act(() => flagMessage(message, "set_starred", !message.starred)) }));
  } else {
    buttons.append(h("span", { className: "read-only", text: "Pouze pro čtení" }));
  }
  buttons.append(h("button", { type: "button", id: "panePrint", text: "Tisk", onClick: () => window.print() }));
  const body = h("div", { className: "pane-body" });
  const out = [h("h2", { className: "pane-subject", text: subjectText(message.subject) }), addressBlock(message), buttons];
  const files = attachmentButtons(message);
  if (files) out.push(files);
  out.push(body);
  if (message.body) {
    renderBody(body, message).catch(() => {});
  } else {
    body.append(h("p", { className: "waiting-text", text: describe("missing") }),
      h("button", { type: "button", text: "Načíst tělo", onClick: act(() => wantBody(message)) }));
  }
  return out;
}

function draftView(draft) {
  const account = draft.account_id;
  const state = draft.state || "draft";
  const out = [
    h("h2", { className: "pane-subject", text: subjectText(draft.subject) }),
    h("p", { className: "pane-state", text: stateText(state) || "Koncept" }),
    h("p", { className: "addresses", text: ["Od " + (draft.sender || ""), "Komu " + (draft.to || "")].concat(draft.cc ? ["Kopie " + draft.cc] : []).join("\n") }),
  ];
  if (state === "conflict") out.push(h("p", { className: "pane-note", text: READER_CONFLICT_NOTE }));
  else if (READER_FAILED_STATES.has(state)) out.push(h("p", { className: "pane-note", text: READER_FAILED_NOTE }));
  const buttons = h("div", { className: "pane-buttons" });
  if (isWritable(account)) {
    if (state === "draft" || state === "pending") {
      buttons.append(h("button", { type: "button", text: "Pokračovat v psaní", onClick: act(() => editDraft(account, draft.id, false)) }));
    } else if (READER_COPY_STATES.has(state)) {
      buttons.append(h("button", { type: "button", text: "Upravit jako nový koncept", onClick: act(() => editDraft(account, draft.id, true)) }));
    }
  } else {
    buttons.append(h("span", { className: "read-only", text: "Pouze pro čtení" }));
  }
  buttons.append(h("button", { type: "button", text: "Tisk", onClick: () => window.print() }));
  out.push(buttons);
  const files = Array.isArray(draft.files) ? draft.files : [];
  if (files.length) {
    out.push(h("ul", { className: "draft-files" }, files.map((file) => h("li", { text: (file.name || "") + " · " + sizeText(file.bytes) }))));
  }
  out.push(h("div", { className: "pane-text", text: draft.text || "" }));
  return out;
}

async function flagMessage(message, kind, value) {
  if (!isWritable(message.account_id) || !message.revision) return;
  await store("flag", {
    account: message.account_id,
    operation: { op_id: uuid(), message_id: message.id, base_revision: message.revision, kind, value },
  });
  await changed();
}

async function wantBody(message) {
  await store("want", { account: message.account_id, message_id: message.id, body_revision: message.body_revision });
  startCycle("manual", message.account_id);
  later(() => update().catch(() => {}), 90);
}

// ---- attachments ------------------------------------------------------------------------

const readerFileRef = (message, attachment) => ({
  account: message.account_id, message_id: message.id, attachment_id: attachment.id, body_revision: message.body_revision,
});

function attachmentButtons(message) {
  const files = (Array.isArray(message.attachments) ? message.attachments : [])
    .filter((a) => a && a.id !== undefined && a.id !== null && !a.external && !a.inline);
  if (!files.length) return null;
  const canDrag = onWindows() && !!lv && lv.nativeShell === true;
  return h("div", { className: "pane-files" }, files.map((attachment) => {
    const label = (attachment.name || "příloha") + " · " + sizeText(attachment.bytes) + (attachment.available ? "" : " · " + describe("missing"));
    const button = h("button", { type: "button", className: "file" + (attachment.available ? "" : " missing"), text: label });
    button.addEventListener("click", act(async () => {
      if (attachment.available) {
        await store("openFile", readerFileRef(message, attachment));
      } else {
        await store("want", readerFileRef(message, attachment));
        startCycle("manual", message.account_id);
      }
    }));
    if (canDrag && attachment.available) {
      button.draggable = true;
      button.addEventListener("dragstart", (event) => {
        // The host drags the file itself; the page's own drag would only get in its way.
        event.preventDefault();
        if (!event.isTrusted) return;
        store("openFile", { ...readerFileRef(message, attachment), drag: true }).catch(() => showNotice(READER_DRAG_FAILED));
      });
    }
    return button;
  }));
}
