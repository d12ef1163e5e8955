// Rich text of the message editor: the cleaner that every HTML entering or leaving the
// editor passes (pasted text, stored drafts, the text area itself), the link check, the
// plain text of rich text and the body snapshot the store receives. Pure functions of
// their input; nothing here touches the page state.

const RICH_MAX_DEPTH = 60;
const RICH_HTML_NS = "http://www.w3.org/1999/xhtml";
// Dropped together with everything inside them.
const RICH_DROPPED = new Set(["style", "script", "link", "iframe", "meta", "img", "object", "embed", "input",
  "template", "select", "button", "textarea", "video", "audio", "noscript"]);
// Recreated without their attributes (apart from the few kept below).
const RICH_KEPT = new Set(["b", "strong", "i", "em", "s", "strike", "u", "br", "div", "p", "ol", "ul", "li", "span",
  "font", "sub", "sup", "blockquote", "h1", "h2", "h3", "h4", "a"]);
const RICH_BLOCKS = new Set(["div", "p", "li", "blockquote", "h1", "h2", "h3", "h4"]);
const RICH_FORMATTING = "b,strong,i,em,s,strike,u,ul,ol,font,a[href],blockquote,h1,h2,h3,h4,sub,sup,[style]";
const RICH_ALIGN = /^(left|right|center|justify)$/;
const RICH_RGB = /^rgba?\(\s*\d{1,3}(?:\.\d+)?%?\s*(?:,\s*\d{1,3}(?:\.\d+)?%?\s*){2}(?:,\s*(?:\d*\.?\d+%?)\s*)?\)$/i;
// Style properties kept, each with the values it may have.
const RICH_STYLES = Object.freeze([
  ["color", (v) => /^#[0-9a-f]{3,8}$/i.test(v) || RICH_RGB.test(v)],
  ["backgroundColor", (v) => RICH_RGB.test(v)],
  ["fontWeight", (v) => /^(?:bold|[1-9]00)$/.test(v)],
  ["fontStyle", (v) => v === "italic"],
  ["textDecorationLine", (v) => v === "underline" || v === "line-through"],
  ["fontSize", (v) => /^(?:[89]|[1-5][0-9])(?:\.\d+)?(?:px|pt)$/.test(v)],
]);

// The address of a link when it is one the editor lets through: http, https or mailto, no
// control character, space or encoded line break (header injection in mail programs), no
// user name or password (a classic disguise). Answers the normalised address or "".
function validLink(address) {
  if (typeof address !== "string") return "";
  if (!/^(?:https?:\/\/|mailto:)/i.test(address)) return "";
  if (/[\u0000-\u0020\u007f-\u009f]/.test(address)) return "";
  if (/%0[ad]/i.test(address)) return "";
  let url;
  try {
    url = new URL(address);
  } catch {
    return "";
  }
  if (!["http:", "https:", "mailto:"].includes(url.protocol)) return "";
  if (url.username || url.password) return "";
  return url.href;
}

function richCopyAttributes(source, target, name) {
  if (name === "a") {
    const href = validLink(source.getAttribute("href") || "");
    if (href) {
      target.setAttribute("href", href);
      target.setAttribute("rel", "noreferrer noopener");
    }
  }
  if (name === "font") {
    const size = source.getAttribute("size");
    if (size && /^[1-7]$/.test(size.trim())) target.setAttribute("size", size.trim());
    const color = source.getAttribute("color");
    if (color && /^#[0-9a-f]{6}$/i.test(color.trim())) target.setAttribute("color", color.trim());
  }
  const style = source.style;
  const align = ((style && style.textAlign) || source.getAttribute("align") || "").trim().toLowerCase();
  if (RICH_ALIGN.test(align)) target.style.textAlign = align;
  if (!style) return;
  for (const [property, accepts] of RICH_STYLES) {
    const value = String(style[property] || "").trim();
    if (value && accepts(value)) target.style[property] = value;
  }
}

function richCopy(source, target, depth, doc) {
  if (depth > RICH_MAX_DEPTH) return;
  for (const node of source.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      target.append(doc.createTextNode(node.data));
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE || node.namespaceURI !== RICH_HTML_NS) continue;
    const name = node.localName;
    if (RICH_DROPPED.has(name)) continue;
    if (!RICH_KEPT.has(name)) {
      richCopy(node, target, depth + 1, doc);
      continue;
    }
    const copy = doc.createElement(name);
    richCopyAttributes(node, copy, name);
    if (name !== "br") richCopy(node, copy, depth + 1, doc);
    target.append(copy);
  }
}

// Cleans rich text: parsed into an inert template (nothing loads or runs) and copied node by
// node into a new container, keeping only the small formatting subset. Answers the container
// (a detached div of this document).
function cleanRich(html) {
  const template = document.createElement("template");
  template.innerHTML = typeof html === "string" ? html : "";
  const container = document.createElement("div");
  richCopy(template.content, container, 1, document);
  return container;
}

const richNodeText = (node) => node.data.replace(/\u00a0/g, " ");

// Plain text of (cleaned) rich text: line breaks and blocks become newlines, list items get
// their number or a bullet, a link whose text is not its address keeps the address.
function richPlain(root) {
  let out = "";
  const newline = () => {
    if (out && !out.endsWith("\n")) out += "\n";
  };
  const walk = (parent) => {
    let number = 0;
    for (const node of parent.childNodes) {
      if (node.nodeType === Node.TEXT_NODE) {
        out += richNodeText(node);
        continue;
      }
      if (node.nodeType !== Node.ELEMENT_NODE) continue;
      const name = node.localName;
      if (name === "br") {
        out += "\n";
        continue;
      }
      const block = RICH_BLOCKS.has(name);
      if (block) newline();
      if (name === "li") {
        number += 1;
        out += parent.localName === "ol" ? number + ". " : "• ";
      }
      walk(node);
      if (name === "a") {
        const href = node.getAttribute("href");
        const label = node.textContent.trim();
        if (href && label !== href && label + "/" !== href) out += " (" + href + ")";
      }
      if (block || name === "ul" || name === "ol") newline();
    }
  };
  if (root) walk(root);
  return out;
}

// Newlines inside text become line break elements, so that stored HTML shows the lines.
function richBreakLines(root) {
  const texts = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) if (walker.currentNode.data.includes("\n")) texts.push(walker.currentNode);
  for (const node of texts) {
    const parts = node.data.split("\n");
    const pieces = [];
    parts.forEach((part, i) => {
      if (i) pieces.push(document.createElement("br"));
      if (part) pieces.push(document.createTextNode(part));
    });
    node.replaceWith(...pieces);
  }
}

const richHasFormatting = (root) => !!root.querySelector(RICH_FORMATTING);

// The body as the store receives it: its plain text, and the cleaned HTML only when the body
// carries formatting.
function richSnapshot(html) {
  const clean = cleanRich(html);
  const text = richPlain(clean);
  if (!richHasFormatting(clean)) return { text, html: "" };
  richBreakLines(clean);
  return { text, html: clean.innerHTML };
}
