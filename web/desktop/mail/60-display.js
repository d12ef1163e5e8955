// Message bodies: the sandboxed frame that shows a cleaned body (62-cleaner.js cleans it),
// remote images fetched only by the store, trusted senders and the "always show images"
// setting. Plain text bodies are shown as text.
//
// Message HTML is hostile. It is parsed into an inert document and never touched as text;
// what survives is serialised once into a frame with an empty `sandbox` attribute (no
// scripts, opaque origin) whose own policy lets images come only from data: URLs.

const DISPLAY_IMAGE_BUDGET = 33554432;    // characters of data: URLs per body
const DISPLAY_MAX_IMAGES = 100;
const DISPLAY_MAX_ADDRESS = 4096;
const DISPLAY_IMAGE_WORKERS = 3;
const DISPLAY_IMAGE_WAIT_MS = 21000;
const DISPLAY_REBUILD_MS = 350;
const DISPLAY_FRAME_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";
const DISPLAY_IMAGE_NOTE = "Platí pro všechny místní schránky. Stažením externích obrázků může odesílatel zjistit, že jste zprávu otevřeli. Změna se uloží ihned.";

const display = {
  render: 0,           // render sequence: a newer body makes older loads stale
  shown: null,         // { container, message, key } of the body shown last
  requested: new Set(), // message keys whose remote images were requested automatically
  savingImages: false,
  askedImages: false,   // the value being saved
  controls: new Set(), // "Vždy zobrazovat obrázky" check boxes on screen
};

const displayKey = (message) => [message.account_id, message.id, message.body_revision].map((part) => String(part ?? "")).join("\n");
const displayDesktopImages = () => !!lv && lv.desktopImages === true;

// Cleaned document text of an HTML body (embedded images as data: URLs, remote images as
// their alternative text until the store delivers them).
async function htmlMessage(html, message) {
  const found = await displayClean(html, message || {});
  return displayPrefix(message) + displaySerialize(found.fragment);
}

function displayReading(message) {
  const options = typeof optionsFor === "function" && message ? optionsFor(message.account_id) : null;
  const size = options && Number.isFinite(+options.readingSize) ? Math.min(32, Math.max(10, Math.round(+options.readingSize))) : 16;
  const font = options && typeof options.font === "string" && /^[\p{L}\p{N} -]{1,60}$/u.test(options.font) ? options.font : "Open Sans";
  return { size, font };
}

// Document type, charset, the frame's own policy and its style.
function displayPrefix(message) {
  const { size, font } = displayReading(message);
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" +
    "<meta http-equiv=\"Content-Security-Policy\" content=\"" + DISPLAY_FRAME_POLICY + "\">" +
    "<style>body{margin:0;padding:6px 4px;overflow-wrap:anywhere;font-size:" + size + "px;line-height:1.48;" +
    "font-family:\"" + font + "\",\"Segoe UI\",sans-serif}" +
    "img{max-width:100%;height:auto}table{max-width:100%}a{pointer-events:none}</style></head><body>";
}

// ---- trusted senders --------------------------------------------------------------------

const displaySenderAddress = (message) => String((message && message.sender) || "").trim().toLowerCase();

function displayLocalLayer(accountId) {
  if (typeof localPrefs === "function") return localPrefs(accountId) || {};
  const entry = ui.summary && ui.summary.get ? ui.summary.get(accountId) : null;
  return (entry && entry.local && typeof entry.local === "object") ? entry.local : {};
}

function displayTrustedList(accountId) {
  const list = displayLocalLayer(accountId).trusted;
  return Array.isArray(list) ? list.filter((item) => typeof item === "string") : [];
}

function displayTrusted(message) {
  const address = displaySenderAddress(message);
  if (!message || message.sender_verified !== true || !address) return false;
  return displayTrustedList(message.account_id).some((item) => item.trim().toLowerCase() === address);
}

async function displayTrust(message) {
  const address = displaySenderAddress(message);
  if (message.sender_verified !== true || !address) return false;
  const yes = await lv.ask("Načítání může odesílateli prozradit, že jste zprávu otevřeli. Platí jen pro adresu " + address +
    " v této schránce.", "Povolit externí obrázky?", "Povolit");
  if (!yes) return false;
  const list = displayTrustedList(message.account_id);
  if (list.some((item) => item.trim().toLowerCase() === address)) return true;
  const next = [...list, address];
  if (typeof setPreference === "function") {
    await setPreference("trusted", next, message.account_id);
  } else {
    const prefs = { ...displayLocalLayer(message.account_id), trusted: next };
    await store("deskPrefs", { account: message.account_id, prefs });
    const entry = ui.summary && ui.summary.get ? ui.summary.get(message.account_id) : null;
    if (entry) entry.local = prefs;
  }
  return true;
}

// Asks the store for the stored-remote images of a message (`want`), then a cycle.
async function displayRemote(message, missing, trust, automatic) {
  if (trust && !(await displayTrust(message))) return;
  for (const attachment of missing) {
    if (attachment.available) continue;
    const args = { ...attachmentRef(message, attachment) };
    if (automatic) args.autoImage = true;
    await store("want", args);
  }
  startCycle("manual", message.account_id);
}

// ---- showing a body ---------------------------------------------------------------------

// Shows the message body in the container: text, or the cleaned HTML in a sandboxed frame.
async function renderBody(container, message) {
  const seq = ++display.render;
  const key = displayKey(message || {});
  display.shown = { container, message, key };
  clear(container);
  const body = message && message.body;
  if (!body) return;
  const html = typeof body.html === "string" ? body.html : "";
  if (!html.trim()) {
    const text = typeof body.text === "string" ? body.text : "";
    container.append(h("div", { className: "display-text", text: text.trim() ? text : "(bez textu)" }));
    return;
  }
  const found = await displayClean(html, message);
  if (seq !== display.render) return;

  const frame = h("iframe", { className: "display-frame", title: "Obsah zprávy", sandbox: "", referrerpolicy: "no-referrer" });
  const prefix = displayPrefix(message);
  frame.srcdoc = prefix + displaySerialize(found.fragment);
  const view = { seq, key, frame, prefix, found, message, container };
  // The reading pane may put the body into the page only after this returns; once the frame
  // was in the page, leaving it ends the load.
  let seen = false;
  const current = () => {
    if (seq !== display.render || !display.shown || display.shown.key !== key) return false;
    if (frame.isConnected) seen = true;
    return frame.isConnected || !seen;
  };
  view.current = current;

  if (found.missing.length) container.append(displayMissingLine(message, found.missing));
  if (found.remote.size) {
    view.status = h("div", { className: "display-images", role: "status" });
    container.append(view.status);
  }
  container.append(frame);
  if (found.remote.size) displayLoadRemote(view, false);
}

// Step for remote images the store keeps as attachments but has not downloaded yet.
function displayMissingLine(message, missing) {
  const line = h("div", { className: "display-images" }, h("span", { text: "Externí obrázky mohou odesílateli prozradit otevření zprávy." }));
  const load = h("button", { type: "button", text: "Načíst obrázky", onClick: act(() => displayRemote(message, missing, false, false)) });
  line.append(load);
  const trusted = displayTrusted(message);
  if (!ui.alwaysImages && message.sender_verified === true && displaySenderAddress(message) && !trusted) {
    line.append(h("button", { type: "button", text: "Vždy načítat od tohoto odesílatele", onClick: act(() => displayRemote(message, missing, true, false)) }));
  }
  if (ui.alwaysImages || trusted) {
    const key = displayKey(message);
    if (!display.requested.has(key)) {
      display.requested.add(key);
      displayRemote(message, missing, false, ui.alwaysImages).catch(() => {});
    }
  }
  return line;
}

function displayStatus(view, text, button) {
  if (!view.status) return;
  view.status.replaceChildren(h("span", { text }));
  if (button) view.status.append(button);
  view.status.hidden = false;
}

const displayPause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One remote image through the store: a data: URL of a sniffed raster image, or null.
async function displayAskImage(message, address, once, cachedOnly) {
  const deadline = Date.now() + DISPLAY_IMAGE_WAIT_MS;
  let poll = false;
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) return null;
    const args = {
      account: message.account_id, message_id: message.id, body_revision: message.body_revision,
      source: address, once, cachedOnly,
    };
    if (poll) args.poll = true;
    let timer;
    const answer = await Promise.race([
      store("deskImage", args),
      new Promise((resolve) => { timer = setTimeout(() => resolve({ timedOut: true }), left); }),
    ]).finally(() => clearTimeout(timer));
    if (answer && answer.timedOut) return null;
    if (answer && typeof answer.data === "string" && answer.data) return displayImageUrl(answer.data);
    if (!answer || !(answer.pending === true || answer.busy === true)) return null;
    const wait = answer.busy === true ? 350 : 170;
    if (Date.now() + wait >= deadline) return null;
    poll = answer.pending === true;
    await displayPause(wait);
  }
}

// Store image data become a data: URL only when the bytes are a shown raster type.
function displayImageUrl(data) {
  const clean = data.replace(/\s+/g, "");
  if (clean.length > DISPLAY_IMAGE_BUDGET || !/^[A-Za-z0-9+/]+={0,2}$/.test(clean) || clean.length % 4) return null;
  let type;
  try {
    type = sniffType(base64Bytes(clean.slice(0, 64)));
  } catch {
    return null;
  }
  return RASTER_TYPES.has(type) ? "data:" + type + ";base64," + clean : null;
}

// Loads the body's remote images through the store (three at a time) and rebuilds the frame
// as they arrive, at most every 350 ms.
async function displayLoadRemote(view, once) {
  const { message, found } = view;
  const permitted = ui.alwaysImages || displayTrusted(message);
  const cachedOnly = !permitted && !once;
  const load = (view.load = (view.load || 0) + 1);
  const current = () => view.current() && view.load === load;
  if (cachedOnly) view.status.hidden = true;
  else displayStatus(view, "Načítám obrázky…");

  const queue = Array.from(found.remote.keys()).filter((address) => !found.remote.get(address).placed);
  let lastBuild = 0;
  let pendingBuild = null;
  let dirty = false; // images placed since the frame was last built
  const rebuild = () => {
    pendingBuild = null;
    if (!view.current() || !dirty) return;
    dirty = false;
    lastBuild = Date.now();
    view.frame.srcdoc = view.prefix + displaySerialize(found.fragment);
  };
  const scheduleRebuild = () => {
    if (pendingBuild) return;
    const wait = lastBuild + DISPLAY_REBUILD_MS - Date.now();
    if (wait <= 0) rebuild();
    else pendingBuild = setTimeout(rebuild, wait);
  };

  const worker = async () => {
    while (current() && found.used < DISPLAY_IMAGE_BUDGET && queue.length) {
      const address = queue.shift();
      let url = null;
      try {
        url = await displayAskImage(message, address, once, cachedOnly);
      } catch {
        continue;
      }
      if (!url || !current() || found.used + url.length > DISPLAY_IMAGE_BUDGET) continue;
      const markers = found.remote.get(address);
      found.used += url.length;
      for (const entry of markers) {
        const img = entry.template.cloneNode(false);
        img.setAttribute("src", url);
        entry.marker.replaceWith(img);
      }
      markers.placed = true;
      dirty = true;
      scheduleRebuild();
    }
  };
  await Promise.all(Array.from({ length: DISPLAY_IMAGE_WORKERS }, worker));
  if (pendingBuild) clearTimeout(pendingBuild);
  if (!current()) return;
  rebuild();
  const left = Array.from(found.remote.values()).some((markers) => !markers.placed);
  if (!left) {
    view.status.remove();
    return;
  }
  const again = () => displayLoadRemote(view, true);
  if (cachedOnly) {
    displayStatus(view, "Externí obrázky jsou skryté. Jejich načtení může prozradit otevření zprávy.",
      h("button", { type: "button", text: "Načíst obrázky", onClick: again }));
  } else {
    displayStatus(view, "Některé obrázky se nepodařilo načíst.", h("button", { type: "button", text: "Zkusit znovu", onClick: again }));
  }
}

// Shows the shown message's body again (after a setting change or a retry).
function displayRepaint() {
  const shown = display.shown;
  if (!shown || !shown.container || !shown.container.isConnected) return;
  const body = shown.message && shown.message.body;
  if (!body || typeof body.html !== "string" || !body.html.trim()) return;
  renderBody(shown.container, shown.message).catch(() => {});
}

// Toolbar "Obnovit" and the window's `online` event: ask again for remote images.
function retryImages() {
  display.requested.clear();
  displayRepaint();
}
window.addEventListener("online", () => retryImages());

// ---- the always-show setting ------------------------------------------------------------

async function loadImageSetting() {
  if (!displayDesktopImages()) {
    displaySetAlways(false);
    return false;
  }
  try {
    const answer = await store("deskImages", {});
    displaySetAlways(!!(answer && answer.enabled === true));
  } catch {
    // no profile or no store: the setting stays as shown
  }
  return ui.alwaysImages;
}

function displaySetAlways(enabled) {
  const changed = ui.alwaysImages !== enabled;
  ui.alwaysImages = enabled;
  displayPaintControls();
  if (changed) {
    display.requested.clear();
    displayRepaint();
  }
}

function displayPaintControls() {
  for (const control of Array.from(display.controls)) {
    if (!control.root.isConnected && control.painted) {
      display.controls.delete(control);
      continue;
    }
    control.painted = true;
    control.root.hidden = !displayDesktopImages();
    // While a change is being saved, both boxes show the value asked for.
    control.box.checked = display.savingImages ? display.askedImages : ui.alwaysImages;
    control.box.disabled = display.savingImages;
  }
}

// The "Vždy zobrazovat obrázky" check box with its note, for the settings and appearance
// dialogs. Both copies show and change the one setting.
function imageSettingControl() {
  const box = h("input", { type: "checkbox", className: "display-always" });
  const root = h("div", { className: "display-setting" },
    h("label", { className: "check" }, box, " Vždy zobrazovat obrázky"),
    h("p", { className: "display-note", text: DISPLAY_IMAGE_NOTE }));
  const control = { root, box, painted: false };
  display.controls.add(control);
  box.addEventListener("change", act(async () => {
    const enabled = box.checked;
    display.savingImages = true;
    display.askedImages = enabled;
    displayPaintControls();
    try {
      const answer = await store("deskImages", { enabled });
      display.savingImages = false;
      displaySetAlways(!!(answer && answer.enabled === true));
    } finally {
      // A failed save shows the stored value again.
      display.savingImages = false;
      displayPaintControls();
    }
    broadcastChanged();
    if (typeof update === "function") update();
  }));
  root.hidden = !displayDesktopImages();
  box.checked = display.savingImages ? display.askedImages : ui.alwaysImages;
  box.disabled = display.savingImages;
  return root;
}

// Locking or leaving: nothing of the shown message stays.
function forgetDisplay() {
  display.render++;
  display.shown = null;
  display.requested.clear();
  closePreview();
}
