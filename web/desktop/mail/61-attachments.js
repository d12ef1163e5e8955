// Attachments: stored files read through the store in checked parts, images as data: URLs,
// making a file available, the attachment cards with thumbnails, saving, opening and
// dragging through the store, and the preview dialog `viewer`.
//
// Types are taken from the first bytes of a file, never from its name or declared type.

const RASTER_TYPES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"]);
const FILE_IMAGE_LIMIT = 10485760;
const FILE_PREVIEW_LIMIT = 33554432;
const FILE_THUMBNAILS = 12;
const FILE_NATIVE_NAMES = /\.(?:txt|png|jpe?g|pdf|gif|bmp|webp|docx|xlsx|pptx|odt|ods)$/i;
const FILE_TEXT_NAMES = /\.(?:txt|log|csv)$/i;

const attachmentsState = {
  preview: 0,        // preview sequence
  shown: null,       // { message, attachment, downloading } of the preview dialog
  objectUrl: "",
  dialog: null,
};

// The type of a file from its first bytes ("" when unknown).
function sniffType(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(0);
  const at = (offset, text) => text.split("").every((ch, i) => b[offset + i] === ch.charCodeAt(0));
  if (b.length >= 8 && [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((v, i) => b[i] === v)) return "image/png";
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return "image/jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "BM")) return "image/bmp";
  if (at(0, "%PDF-")) return "application/pdf";
  return "";
}

function base64Bytes(text) {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// Base64 built in 8,192-byte slices, so big images never hit the argument limit.
function bytesBase64(bytes) {
  let binary = "";
  for (let at = 0; at < bytes.length; at += 8192) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 8192));
  }
  return btoa(binary);
}

function attachmentRef(message, attachment) {
  return {
    account: message.account_id, message_id: message.id, body_revision: message.body_revision,
    attachment_id: attachment.id,
  };
}

const sameMessage = (a, b) => !!a && !!b && a.id === b.id && a.account_id === b.account_id && a.body_revision === b.body_revision;

async function fileDigest(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (v) => v.toString(16).padStart(2, "0")).join("");
}

// Reads a stored file part by part. Every part must repeat the size and digest of the first;
// the whole must have exactly that size and digest.
async function readStoredFile(ref, max) {
  const corrupt = () => failure("corrupt_file");
  let total = -1;
  let digest = "";
  let bytes = null;
  let offset = 0;
  for (;;) {
    const answer = await store("readPart", { ...ref, offset });
    if (!answer || typeof answer !== "object") throw corrupt();
    if (total < 0) {
      if (!Number.isSafeInteger(answer.bytes) || answer.bytes < 0 || answer.bytes > max) throw failure("too_big");
      if (typeof answer.sha256 !== "string" || !/^[0-9a-f]{64}$/i.test(answer.sha256)) throw corrupt();
      total = answer.bytes;
      digest = answer.sha256.toLowerCase();
      bytes = new Uint8Array(total);
    } else if (answer.bytes !== total || typeof answer.sha256 !== "string" || answer.sha256.toLowerCase() !== digest) {
      throw corrupt();
    }
    const data = answer.chunk && typeof answer.chunk.data === "string" ? answer.chunk.data : "";
    let part;
    try {
      part = base64Bytes(data);
    } catch {
      throw corrupt();
    }
    if (!part.length && offset < total) throw corrupt();
    if (offset + part.length > total) throw corrupt();
    bytes.set(part, offset);
    offset += part.length;
    if (offset >= total) break;
  }
  if (offset !== total || (await fileDigest(bytes)) !== digest) throw corrupt();
  return bytes;
}

// A stored image as a data: URL of its sniffed raster type.
async function dataImage(ref) {
  const bytes = await readStoredFile(ref, FILE_IMAGE_LIMIT);
  const type = sniffType(bytes);
  if (!RASTER_TYPES.has(type)) throw failure("invalid_file");
  return "data:" + type + ";base64," + bytesBase64(bytes);
}

// A stored file is used as it is; otherwise it is asked for with priority, a cycle runs,
// and the message is read again.
async function ensureFile(message, attachment) {
  if (attachment.available) return attachment;
  await store("want", attachmentRef(message, attachment));
  const engine = offline();
  if (engine && typeof engine.sync === "function") {
    try {
      await engine.sync({ reason: "manual", priorityAccount: message.account_id });
    } catch {
      // the store's answer below decides
    }
  }
  const again = await store("detail", { account: message.account_id, id: message.id, mode: "mail" });
  if (sameMessage(again, message) && Array.isArray(again.attachments)) {
    const fresh = again.attachments.find((item) => item && item.id === attachment.id);
    if (fresh && fresh.available) return fresh;
  }
  throw failure("missing");
}

// ---- store actions (only from a click, a key or a trusted drag start) --------------------

function saveAttachments(message, list) {
  return store("saveFiles", { account: message.account_id, items: list.map((a) => attachmentRef(message, a)), drag: false });
}
function openAttachment(message, attachment) {
  return store("openNative", { account: message.account_id, items: [attachmentRef(message, attachment)], drag: false });
}
function dragAttachments(message, list) {
  return store("dragFiles", { account: message.account_id, items: list.map((a) => attachmentRef(message, a)), drag: true });
}

// ---- cards ------------------------------------------------------------------------------

function attachmentOption(accountId, key, fallback) {
  const options = typeof optionsFor === "function" ? optionsFor(accountId) : null;
  return options && typeof options[key] === "boolean" ? options[key] : fallback;
}

// The message's attachment cards: selection, "Uložit vybrané", thumbnails, save and drag.
function renderAttachments(container, message) {
  clear(container);
  const standaloneOnly = attachmentOption(message.account_id, "standaloneOnly", true);
  const thumbnails = attachmentOption(message.account_id, "thumbnails", true);
  const list = (Array.isArray(message.attachments) ? message.attachments : [])
    .filter((a) => a && !a.external && !(standaloneOnly && (a.inline || a.cid)));
  if (!list.length) {
    container.hidden = true;
    return;
  }
  container.hidden = false;
  const checked = new Set();
  const saveChosen = h("button", { type: "button", className: "att-save-chosen", text: "Uložit vybrané", hidden: true,
    onClick: act(() => saveAttachments(message, list.filter((a) => checked.has(a)))) });
  const cards = h("div", { className: "att-cards" });

  list.forEach((attachment, index) => {
    const name = String(attachment.name || "");
    const stored = !!attachment.available;
    const card = h("div", { className: "att-card" + (stored ? "" : " att-missing") });
    const box = h("input", { type: "checkbox", className: "att-check", "aria-label": "Vybrat " + name, disabled: !stored });
    box.addEventListener("change", () => {
      if (box.checked) checked.add(attachment);
      else checked.delete(attachment);
      card.classList.toggle("selected", box.checked);
      saveChosen.hidden = checked.size === 0;
    });
    const open = h("button", { type: "button", className: "att-open", title: name + " · " + sizeText(attachment.bytes),
      text: name + (stored ? "" : " · Stáhnout"), onClick: act(() => openPreview(message, attachment)) });
    card.append(box, h("span", { className: "att-clip", "data-icon": "clip", "aria-hidden": "true" }), open);

    if (stored) {
      card.append(h("button", { type: "button", className: "att-save", "data-icon": "save", title: "Uložit jako…",
        "aria-label": "Uložit jako…", onClick: act(() => saveAttachments(message, [attachment])) }));
      card.draggable = true;
      card.addEventListener("dragstart", (event) => {
        // The browser's own drag would carry nothing useful; the store drags real files.
        event.preventDefault();
        if (!event.isTrusted) return;
        const items = checked.has(attachment) ? list.filter((a) => checked.has(a)) : [attachment];
        act(() => dragAttachments(message, items))();
      });
      const type = String(attachment.type || "").toLowerCase();
      if (thumbnails && RASTER_TYPES.has(type) && Number(attachment.bytes) <= FILE_IMAGE_LIMIT && index < FILE_THUMBNAILS) {
        dataImage(attachmentRef(message, attachment)).then((url) => {
          if (!card.isConnected && !container.contains(card)) return;
          const thumb = h("img", { className: "att-thumb", alt: "", src: url, draggable: "false" });
          thumb.addEventListener("click", act(() => openPreview(message, attachment)));
          card.insertBefore(thumb, open);
        }, () => {});
      }
    }
    cards.append(card);
  });
  container.append(cards, saveChosen);
  if (typeof applyIcons === "function") applyIcons(container);
}

// ---- preview ----------------------------------------------------------------------------

function previewDialog() {
  if (attachmentsState.dialog && attachmentsState.dialog.isConnected) return attachmentsState.dialog;
  const close = h("button", { type: "button", className: "viewer-close", "data-icon": "close", title: "Zavřít", "aria-label": "Zavřít" });
  const dialog = h("dialog", { id: "viewer", className: "viewer", "aria-labelledby": "fileName" },
    h("header", { className: "viewer-head" }, h("strong", { id: "fileName" }), close),
    h("div", { id: "fileView", className: "viewer-view" }),
    h("footer", { className: "viewer-foot" },
      h("button", { type: "button", id: "native", text: "Otevřít ve Windows", disabled: true }),
      h("button", { type: "button", id: "download", className: "primary", text: "Uložit jako…", disabled: true })));
  close.addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => previewDiscard());
  dialog.querySelector("#native").addEventListener("click", act(() => {
    const shown = attachmentsState.shown;
    if (shown && shown.file) return openAttachment(shown.message, shown.file);
    return undefined;
  }));
  dialog.querySelector("#download").addEventListener("click", act(() => {
    const shown = attachmentsState.shown;
    if (shown && shown.file) return saveAttachments(shown.message, [shown.file]);
    return undefined;
  }));
  document.body.append(dialog);
  if (typeof applyIcons === "function") applyIcons(dialog);
  attachmentsState.dialog = dialog;
  return dialog;
}

function previewText(text) {
  clear($("fileView")).append(h("p", { className: "viewer-note", text }));
}

function previewDiscard() {
  attachmentsState.preview++;
  attachmentsState.shown = null;
  if (attachmentsState.objectUrl) URL.revokeObjectURL(attachmentsState.objectUrl);
  attachmentsState.objectUrl = "";
  const view = $("fileView");
  if (view) clear(view);
}

function closePreview() {
  const dialog = attachmentsState.dialog;
  if (dialog && dialog.open) dialog.close();
  else previewDiscard();
}

// Progress of the engine's download of the shown file.
window.addEventListener("lv-part", (event) => {
  const shown = attachmentsState.shown;
  const detail = event.detail || {};
  if (!shown || !shown.downloading) return;
  const { message, attachment } = shown;
  if (detail.account !== message.account_id || detail.message_id !== message.id || detail.attachment_id !== attachment.id) return;
  const bytes = Number(detail.bytes);
  const offset = Number(detail.offset);
  if (!(bytes > 0) || !(offset >= 0)) return;
  previewText("Stahuji… " + Math.floor(Math.min(100, (offset / bytes) * 100)) + " %");
});

function previewDecodeText(bytes) {
  const utf8 = new TextDecoder("utf-8").decode(bytes);
  return utf8.includes("\uFFFD") ? new TextDecoder("windows-1250").decode(bytes) : utf8;
}

// The preview dialog for one attachment: PDF, raster image or text; else a note.
async function openPreview(message, attachment) {
  const seq = ++attachmentsState.preview;
  const dialog = previewDialog();
  if (attachmentsState.objectUrl) URL.revokeObjectURL(attachmentsState.objectUrl);
  attachmentsState.objectUrl = "";
  const name = String(attachment.name || "");
  $("fileName").textContent = name;
  const native = $("native");
  const download = $("download");
  native.disabled = true;
  download.disabled = true;
  previewText(attachment.available ? "Otevírám…" : "Stahuji přílohu…");
  attachmentsState.shown = { message, attachment, downloading: !attachment.available, file: null };
  if (!dialog.open) dialog.showModal();
  const current = () => attachmentsState.preview === seq;

  try {
    const file = await ensureFile(message, attachment);
    if (!current()) return;
    attachmentsState.shown.downloading = false;
    attachmentsState.shown.file = file;
    native.disabled = !FILE_NATIVE_NAMES.test(String(file.name || name));
    download.disabled = false;
    const bytes = await readStoredFile(attachmentRef(message, file), FILE_PREVIEW_LIMIT);
    if (!current()) return;
    const type = sniffType(bytes);
    const view = clear($("fileView"));
    if (type === "application/pdf" || RASTER_TYPES.has(type)) {
      attachmentsState.objectUrl = URL.createObjectURL(new Blob([bytes], { type }));
      view.append(type === "application/pdf"
        ? h("iframe", { className: "viewer-pdf", title: name, src: attachmentsState.objectUrl })
        : h("img", { className: "viewer-image", alt: name, src: attachmentsState.objectUrl }));
    } else if (String(file.type || "").toLowerCase() === "text/plain" || FILE_TEXT_NAMES.test(String(file.name || name))) {
      view.append(h("pre", { className: "viewer-text", text: previewDecodeText(bytes) }));
    } else {
      previewText("Tento typ souboru nemá vestavěný náhled.");
    }
  } catch (error) {
    if (!current()) return;
    if (attachmentsState.shown) attachmentsState.shown.downloading = false;
    const code = error && error.code;
    previewText(code === "too_big" ? "Velký soubor můžete uložit na disk."
      : code === "missing" ? "Příloha zatím není uložená. Po připojení ji otevřete znovu." : describe(error));
  }
}

// Test hooks: the page's tests drive the display functions directly.
if (window.__lvMailTestHooks === true) {
  window.__lvDisplayHooks = {
    htmlMessage, renderBody, renderAttachments, retryImages, readStoredFile, dataImage, ensureFile,
    openPreview, loadImageSetting, imageSettingControl, forgetDisplay, sniffType,
    get alwaysImages() { return ui.alwaysImages; },
  };
}
