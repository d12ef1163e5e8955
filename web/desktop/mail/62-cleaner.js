// The HTML cleaner of message bodies: the shared core (web/shared/clean-html.js, on the
// joined DOMPurify) cleans the body into an inert fragment; this file then walks it for
// embedded images (by content id), stored remote images and remote addresses for the store.
// The body is parsed once into an inert document and never handled as text; what it returns
// is serialised once by that document's own serialiser.

const DISPLAY_NOT_STORED = " [Vložený obrázek dosud není uložen] ";

const DISPLAY_LAZY_ATTRS = CLEAN_HTML_LAZY_ATTRS;
const DISPLAY_BLOCKED_HOSTS = Object.freeze(["invalid", "local", "internal", "localhost"]);

// Content id as both sides are compared: "cid:" off, URL-decoded when possible, trimmed,
// angle brackets off, lower case.
function displayContentId(value) {
  let text = String(value ?? "").replace(/^cid:/i, "");
  try {
    text = decodeURIComponent(text);
  } catch {
    // kept undecoded
  }
  text = text.trim();
  if (text.startsWith("<") && text.endsWith(">")) text = text.slice(1, -1).trim();
  return text.toLowerCase();
}

// A remote address of an image: https:// as it is, "//" made https.
function displayRemoteAddress(value) {
  const text = String(value ?? "").trim();
  if (/^https:\/\//i.test(text)) return text;
  if (text.startsWith("//")) return "https:" + text;
  return "";
}

// Hosts that name this computer or its network never go to the store.
function displayHostAllowed(address) {
  let host;
  try {
    host = new URL(address).hostname.toLowerCase();
  } catch {
    return false;
  }
  host = host.replace(/\.+$/, "");
  if (!host) return false;
  return !DISPLAY_BLOCKED_HOSTS.some((word) => host === word || host.endsWith("." + word));
}

// A base64 data: URL whose bytes really are a shown raster image of the declared type; the
// normalised URL, or "".
function displayInlineRaster(src) {
  const match = /^data:([a-z0-9.+/-]+);base64,([\s\S]*)$/i.exec(String(src ?? "").trim());
  if (!match) return "";
  const type = match[1].toLowerCase();
  if (!RASTER_TYPES.has(type)) return "";
  const data = match[2].replace(/\s+/g, "");
  if (!data || data.length > DISPLAY_IMAGE_BUDGET || !/^[A-Za-z0-9+/]+={0,2}$/.test(data) || data.length % 4) return "";
  let head;
  try {
    head = base64Bytes(data.slice(0, 64));
  } catch {
    return "";
  }
  return sniffType(head) === type ? "data:" + type + ";base64," + data : "";
}

function displayAltText(img) {
  return img.getAttribute("alt") || "";
}

// Attachments of the message by remote id and by normalised content id.
function displayIndex(message) {
  const external = new Map();
  const embedded = new Map();
  for (const attachment of Array.isArray(message && message.attachments) ? message.attachments : []) {
    if (!attachment || attachment.id === undefined || attachment.id === null) continue;
    if (attachment.external) external.set(String(attachment.id), attachment);
    if (attachment.cid) {
      const cid = displayContentId(attachment.cid);
      if (cid && !embedded.has(cid)) embedded.set(cid, attachment);
    }
  }
  return { external, embedded };
}

// Cleans a body into an inert fragment. `found.remote`: address -> markers of images the
// store may fetch; `found.missing`: stored-remote attachments not yet downloaded.
async function displayClean(html, message) {
  const fragment = cleanHtmlFragment(html);
  const doc = fragment.ownerDocument;
  const found = { fragment, remote: new Map(), missing: [] };
  const text = (value) => doc.createTextNode(value);

  const { external, embedded } = displayIndex(message);
  const read = new Map(); // attachment id -> promise of a data: URL or null
  let used = 0;
  let position = 0;
  for (const img of Array.from(fragment.querySelectorAll("img"))) {
    position++;
    const src = img.getAttribute("src") || "";
    const remoteId = img.getAttribute("data-lv-external") || "";
    let address = "";
    for (const name of [...DISPLAY_LAZY_ATTRS, "src"]) {
      address = displayRemoteAddress(img.getAttribute(name));
      if (address) break;
    }
    for (const name of DISPLAY_LAZY_ATTRS) img.removeAttribute(name);

    const inline = !remoteId && !address ? displayInlineRaster(src) : "";
    if (inline) {
      img.setAttribute("src", inline);
      continue;
    }
    img.removeAttribute("src");
    img.removeAttribute("data-lv-external");
    const cid = /^cid:/i.test(src.trim());
    const attachment = remoteId ? external.get(remoteId) : cid ? embedded.get(displayContentId(src.trim())) : null;

    if (!attachment) {
      const alt = displayAltText(img);
      if (!remoteId && address && address.length <= DISPLAY_MAX_ADDRESS && displayHostAllowed(address) && !cid &&
        displayDesktopImages() && position <= DISPLAY_MAX_IMAGES) {
        const marker = text(alt);
        const template = img.cloneNode(false);
        img.replaceWith(marker);
        if (!found.remote.has(address)) found.remote.set(address, []);
        found.remote.get(address).push({ marker, template });
      } else {
        img.replaceWith(text(alt || (cid ? DISPLAY_NOT_STORED : "")));
      }
      continue;
    }

    if (!img.getAttribute("alt")) img.setAttribute("alt", attachment.name || "Obrázek není uložen");
    if (!attachment.available) {
      if (attachment.external && !found.missing.includes(attachment)) found.missing.push(attachment);
      continue;
    }
    if (position > DISPLAY_MAX_IMAGES || used >= DISPLAY_IMAGE_BUDGET) continue;
    const key = String(attachment.id);
    if (!read.has(key)) read.set(key, dataImage(attachmentRef(message, attachment)).catch(() => null));
    const url = await read.get(key);
    if (url && used + url.length <= DISPLAY_IMAGE_BUDGET) {
      img.setAttribute("src", url);
      used += url.length;
    }
  }
  for (const img of Array.from(fragment.querySelectorAll("img"))) {
    if (!img.getAttribute("src")) img.replaceWith(text(displayAltText(img)));
  }
  found.used = used;
  return found;
}

// The fragment as markup, by the shared core.
const displaySerialize = (fragment) => cleanHtmlSerialize(fragment);

