// Files of the message editor: attaching files from the computer (stored part by part in the
// store under the work copy), the list of attached files, and the attachments of a
// forwarded message offered under "Připojit z původní zprávy". One file at a time.

function composeWireFiles() {
  const input = $("fileInput");
  $("attach").addEventListener("click", () => {
    if (composeState.draft && !composeState.pendingFile && !composeState.finishing) input.click();
  });
  input.addEventListener("change", act(async () => {
    const list = [...(input.files || [])];
    input.value = "";
    if (list.length) await composeAttach(list);
  }));
}

function composePaintFiles() {
  const box = $("attachments");
  const draft = composeState.draft;
  clear(box);
  const files = draft ? draft.files : [];
  box.hidden = !files.length;
  for (const file of files) {
    box.append(h("button", {
      type: "button", className: "compose-file", title: file.name + " · " + sizeText(file.bytes) + " – odebrat",
      text: file.name + " ×",
      onclick: () => composeRemoveFile(file),
    }));
  }
  composePaintFrom();
}

function composeRemoveFile(file) {
  const draft = composeState.draft;
  if (!draft || composeState.pendingFile || composeState.finishing) return;
  const at = draft.files.indexOf(file);
  if (at < 0) return;
  draft.files.splice(at, 1);
  composePaintFiles();
  composeChanged();
}

// Stores the chosen files one after another under the work copy and lists them.
async function composeAttach(list) {
  const draft = composeState.draft;
  if (!draft || composeState.pendingFile || composeState.finishing) return;
  composeCheckLimits(draft.files, list.length, list.reduce((sum, file) => sum + file.size, 0));
  const seq = composeState.seq;
  composeState.pendingFile = true;
  composePaintFrom();
  composeSaved("Ukládám přílohu…");
  try {
    for (const file of list) {
      if (seq !== composeState.seq) return;
      const sha256 = await lv.saveBlob(file, { account: draft.account_id, local_id: draft.work_id });
      if (seq !== composeState.seq) return;
      draft.files.push({ name: file.name, bytes: file.size, sha256 });
      composePaintFiles();
    }
  } finally {
    if (seq === composeState.seq) {
      composeState.pendingFile = false;
      composePaintFiles();
    }
  }
  composeChanged();
  await composeWorkNow();
}

// ---- attachments of a forwarded message --------------------------------------------------

function composeClearOriginals() {
  const box = $("originals");
  if (!box) return;
  clear(box);
  box.hidden = true;
}

async function composeOfferOriginals(seq, draft, source) {
  const forward = draft.forward;
  let message = source && source.id === forward.id ? source : null;
  if (!message) message = await store("detail", { account: draft.account_id, id: forward.id, mode: "mail" });
  if (seq !== composeState.seq || !message || message.body_revision !== forward.rev) return;
  const offered = (Array.isArray(message.attachments) ? message.attachments : [])
    .filter((a) => a && !a.external && !a.inline && !a.cid)
    .filter((a) => !draft.files.some((f) => f.name === a.name && (!a.sha256 || f.sha256 === a.sha256)));
  const box = $("originals");
  clear(box);
  if (!offered.length) {
    box.hidden = true;
    return;
  }
  box.append(h("span", { className: "compose-originals-head", text: "Připojit z původní zprávy" }));
  for (const attachment of offered) {
    const button = h("button", {
      type: "button", className: "compose-original", "data-icon": "clip",
      title: attachment.name + " · " + sizeText(attachment.bytes),
      text: attachment.name + (attachment.available ? "" : " · Stáhnout"),
    });
    button.addEventListener("click", act(() => composeForwardPart(seq, message, attachment, button)));
    box.append(button);
  }
  box.hidden = false;
  if (typeof applyIcons === "function") applyIcons(box);
}

async function composeForwardPart(seq, message, attachment, button) {
  const draft = composeState.draft;
  if (!draft || seq !== composeState.seq || composeState.pendingFile || composeState.finishing) return;
  composeCheckLimits(draft.files, 1, Number(attachment.bytes) || 0);
  composeState.pendingFile = true;
  composePaintFrom();
  composeSaved("Ukládám přílohu…");
  let entry = null;
  try {
    const ready = await ensureFile(message, attachment);
    if (seq !== composeState.seq) return;
    // The store adds the file to the stored work copy, so that copy must exist first.
    await composeWorkNow();
    if (seq !== composeState.seq) return;
    entry = await store("forwardPart", {
      account: draft.account_id, message_id: message.id, body_revision: message.body_revision,
      attachment_id: ready.id || attachment.id, work_id: draft.work_id,
    });
  } finally {
    if (seq === composeState.seq) {
      composeState.pendingFile = false;
      composePaintFrom();
    }
  }
  if (seq !== composeState.seq) return;
  if (entry && typeof entry.sha256 === "string" && !draft.files.some((f) => f.sha256 === entry.sha256 && f.name === entry.name)) {
    draft.files.push({ name: String(entry.name || attachment.name || ""), bytes: Number(entry.bytes) || 0, sha256: entry.sha256 });
  }
  button.remove();
  const box = $("originals");
  if (box && !box.querySelector(".compose-original")) composeClearOriginals();
  composePaintFiles();
  composeChanged();
}
