// The HTML cleaner of message bodies, on the joined DOMPurify: a private cleaner per body
// with the removal lists, then a walk over the returned inert fragment for style sheets,
// embedded images (by content id), stored remote images and remote addresses for the store.
// The body is parsed once into an inert document and never handled as text; what it returns
// is serialised once by that document's own serialiser.

const DISPLAY_NOT_STORED = " [Vložený obrázek dosud není uložen] ";

// Removed with everything inside them.
const DISPLAY_REMOVED_TAGS = Object.freeze([
  "script", "form", "object", "embed", "iframe", "frame", "link", "meta", "base", "svg", "math",
  "video", "audio", "source", "template", "input", "button", "textarea", "noscript",
]);
// Formatting elements that stay. Anything else (custom elements, portal, fencedframe, area,
// noembed, noframes, xmp, title, ...) is unwrapped: its content stays, the element goes.
const DISPLAY_KEPT_TAGS = Object.freeze([
  "a", "abbr", "acronym", "address", "article", "aside", "b", "bdi", "bdo", "big", "blockquote",
  "body", "br", "caption", "center", "cite", "code", "col", "colgroup", "dd", "del", "details",
  "dfn", "div", "dl", "dt", "em", "fieldset", "figcaption", "figure", "font", "footer", "h1", "h2",
  "h3", "h4", "h5", "h6", "header", "hr", "i", "img", "ins", "kbd", "label", "legend", "li",
  "main", "mark", "nav", "ol", "p", "picture", "pre", "q", "rp", "rt", "ruby", "s", "samp",
  "section", "small", "span", "strike", "strong", "style", "sub", "summary", "sup", "table",
  "tbody", "td", "tfoot", "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr",
]);
const DISPLAY_REMOVED_ATTRS = Object.freeze([
  "autofocus", "href", "srcset", "poster", "ping", "action", "formaction", "background",
  "xlink:href", "srcdoc", "target", "download", "attributionsrc",
]);
const DISPLAY_LAZY_ATTRS = Object.freeze(["data-src", "data-original", "data-lazy-src"]);
const DISPLAY_BLOCKED_HOSTS = Object.freeze(["invalid", "local", "internal", "localhost"]);

// CSS functions that can make the frame fetch something (or pull in a value that can).
const DISPLAY_CSS_FETCH = /(?:^|[^a-z0-9_-])(?:url|src|image|image-set|-webkit-image-set|cross-fade|-webkit-cross-fade|element|-moz-element|paint|attr)\s*\(/i;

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

// A style value (CSSOM-normalised) that could fetch; escapes are refused outright.
const displayCssFetches = (value) => DISPLAY_CSS_FETCH.test(value) || value.includes("\\");

// Drops every declaration of a parsed style block that could fetch.
function displayCleanDeclarations(style) {
  for (let i = style.length - 1; i >= 0; i--) {
    const name = style.item(i);
    if (displayCssFetches(style.getPropertyValue(name)) || displayCssFetches(name)) style.removeProperty(name);
  }
}

// A style attribute, parsed by CSSOM in the inert document and serialised from it.
function displayCleanStyleAttribute(value, doc) {
  const probe = doc.createElement("div");
  probe.setAttribute("style", String(value ?? ""));
  displayCleanDeclarations(probe.style);
  return probe.style.cssText;
}

// Rules a style element may keep; everything else (@import, @font-face, @namespace,
// @property and unknown rules) is dropped.
function displayKeptRule(rule) {
  const kinds = ["CSSStyleRule", "CSSMediaRule", "CSSSupportsRule", "CSSKeyframesRule", "CSSKeyframeRule",
    "CSSPageRule", "CSSLayerBlockRule", "CSSLayerStatementRule", "CSSContainerRule"];
  return kinds.some((kind) => typeof window[kind] === "function" && rule instanceof window[kind]);
}

function displayCleanRules(owner) {
  const rules = owner.cssRules;
  for (let i = rules.length - 1; i >= 0; i--) {
    const rule = rules[i];
    if (!displayKeptRule(rule)) {
      owner.deleteRule(i);
      continue;
    }
    if (rule.style) displayCleanDeclarations(rule.style);
    if (rule.cssRules) displayCleanRules(rule);
  }
}

// A style element's text, parsed into a sheet that is never applied to this page, cleaned
// rule by rule and serialised from CSSOM. Text that could end the element is dropped.
function displayCleanStyleSheet(text) {
  try {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(String(text ?? ""));
    displayCleanRules(sheet);
    return Array.from(sheet.cssRules, (rule) => rule.cssText).filter((css) => !css.includes("<")).join("\n");
  } catch {
    return "";
  }
}

// One private cleaner per body, so hooks never leak into another call.
function displayPurify(html) {
  const purifier = LvPurify(window);
  purifier.addHook("uponSanitizeAttribute", (node, data) => {
    const name = String(data.attrName || "").toLowerCase();
    if (name.startsWith("on") || DISPLAY_REMOVED_ATTRS.includes(name) || (name === "src" && node.nodeName !== "IMG")) {
      data.keepAttr = false;
      return;
    }
    if (name === "style") data.attrValue = displayCleanStyleAttribute(data.attrValue, node.ownerDocument);
  });
  try {
    return purifier.sanitize(String(html ?? ""), {
      ALLOWED_TAGS: DISPLAY_KEPT_TAGS,
      FORBID_TAGS: DISPLAY_REMOVED_TAGS,
      FORBID_CONTENTS: DISPLAY_REMOVED_TAGS,
      FORBID_ATTR: DISPLAY_REMOVED_ATTRS,
      ADD_ATTR: DISPLAY_LAZY_ATTRS,
      ALLOW_DATA_ATTR: true,
      FORCE_BODY: true,
      RETURN_DOM_FRAGMENT: true,
    });
  } finally {
    purifier.removeAllHooks();
  }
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
  const fragment = displayPurify(html);
  const doc = fragment.ownerDocument;
  const found = { fragment, remote: new Map(), missing: [] };
  const text = (value) => doc.createTextNode(value);

  for (const comment of displayNodes(fragment, NodeFilter.SHOW_COMMENT)) comment.remove();
  for (const style of fragment.querySelectorAll("style")) style.textContent = displayCleanStyleSheet(style.textContent);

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

function displayNodes(root, what) {
  const walker = (root.ownerDocument || document).createTreeWalker(root, what);
  const out = [];
  while (walker.nextNode()) out.push(walker.currentNode);
  return out;
}

// The fragment as markup: serialised by the inert document's own HTML serialiser.
function displaySerialize(fragment) {
  const holder = fragment.ownerDocument.createElement("div");
  holder.append(fragment.cloneNode(true));
  return holder.innerHTML;
}

