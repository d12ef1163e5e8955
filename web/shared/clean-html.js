// The bundle-independent core of the message HTML cleaner, joined into both local mail pages
// (web/JoinBundle.cmake) after DOMPurify (`LvPurify`): the removal lists, a private cleaner
// per body, CSSOM-based cleaning of style attributes and style sheets, and serialising.
// Message HTML is hostile: it is parsed once into an inert document and never handled as
// text; what survives is serialised once by that document's own serialiser. What a page does
// with images (embedded, remote, none) is its own business, on the returned fragment.

// Removed with everything inside them.
const CLEAN_HTML_REMOVED_TAGS = Object.freeze([
  "script", "form", "object", "embed", "iframe", "frame", "link", "meta", "base", "svg", "math",
  "video", "audio", "source", "template", "input", "button", "textarea", "noscript",
]);
// Formatting elements that stay. Anything else (custom elements, portal, fencedframe, area,
// noembed, noframes, xmp, title, ...) is unwrapped: its content stays, the element goes.
const CLEAN_HTML_KEPT_TAGS = Object.freeze([
  "a", "abbr", "acronym", "address", "article", "aside", "b", "bdi", "bdo", "big", "blockquote",
  "body", "br", "caption", "center", "cite", "code", "col", "colgroup", "dd", "del", "details",
  "dfn", "div", "dl", "dt", "em", "fieldset", "figcaption", "figure", "font", "footer", "h1", "h2",
  "h3", "h4", "h5", "h6", "header", "hr", "i", "img", "ins", "kbd", "label", "legend", "li",
  "main", "mark", "nav", "ol", "p", "picture", "pre", "q", "rp", "rt", "ruby", "s", "samp",
  "section", "small", "span", "strike", "strong", "style", "sub", "summary", "sup", "table",
  "tbody", "td", "tfoot", "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr",
]);
const CLEAN_HTML_REMOVED_ATTRS = Object.freeze([
  "autofocus", "href", "srcset", "poster", "ping", "action", "formaction", "background",
  "xlink:href", "srcdoc", "target", "download", "attributionsrc",
]);
// Lazy-loading image addresses: kept through the cleaner so a page may hand them to the
// store; a page without image handling drops every image anyway.
const CLEAN_HTML_LAZY_ATTRS = Object.freeze(["data-src", "data-original", "data-lazy-src"]);

// CSS functions that can make the frame fetch something (or pull in a value that can).
const CLEAN_HTML_CSS_FETCH = /(?:^|[^a-z0-9_-])(?:url|src|image|image-set|-webkit-image-set|cross-fade|-webkit-cross-fade|element|-moz-element|paint|attr)\s*\(/i;

// A style value (CSSOM-normalised) that could fetch; escapes are refused outright.
const cleanHtmlCssFetches = (value) => CLEAN_HTML_CSS_FETCH.test(value) || value.includes("\\");

// Drops every declaration of a parsed style block that could fetch.
function cleanHtmlDeclarations(style) {
  for (let i = style.length - 1; i >= 0; i--) {
    const name = style.item(i);
    if (cleanHtmlCssFetches(style.getPropertyValue(name)) || cleanHtmlCssFetches(name)) style.removeProperty(name);
  }
}

// A style attribute, parsed by CSSOM in the inert document and serialised from it.
function cleanHtmlStyleAttribute(value, doc) {
  const probe = doc.createElement("div");
  probe.setAttribute("style", String(value ?? ""));
  cleanHtmlDeclarations(probe.style);
  return probe.style.cssText;
}

// Rules a style element may keep; everything else (@import, @font-face, @namespace,
// @property and unknown rules) is dropped.
function cleanHtmlKeptRule(rule) {
  const kinds = ["CSSStyleRule", "CSSMediaRule", "CSSSupportsRule", "CSSKeyframesRule", "CSSKeyframeRule",
    "CSSPageRule", "CSSLayerBlockRule", "CSSLayerStatementRule", "CSSContainerRule"];
  return kinds.some((kind) => typeof window[kind] === "function" && rule instanceof window[kind]);
}

function cleanHtmlRules(owner) {
  const rules = owner.cssRules;
  for (let i = rules.length - 1; i >= 0; i--) {
    const rule = rules[i];
    if (!cleanHtmlKeptRule(rule)) {
      owner.deleteRule(i);
      continue;
    }
    if (rule.style) cleanHtmlDeclarations(rule.style);
    if (rule.cssRules) cleanHtmlRules(rule);
  }
}

// A style element's text, parsed into a sheet that is never applied to this page, cleaned
// rule by rule and serialised from CSSOM. Text that could end the element is dropped.
function cleanHtmlStyleSheet(text) {
  try {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(String(text ?? ""));
    cleanHtmlRules(sheet);
    return Array.from(sheet.cssRules, (rule) => rule.cssText).filter((css) => !css.includes("<")).join("\n");
  } catch {
    return "";
  }
}

// One private cleaner per body, so hooks never leak into another call. Answers an inert
// fragment (RETURN_DOM_FRAGMENT: the markup never becomes a string in between).
function cleanHtmlPurify(html) {
  const purifier = LvPurify(window);
  purifier.addHook("uponSanitizeAttribute", (node, data) => {
    const name = String(data.attrName || "").toLowerCase();
    if (name.startsWith("on") || CLEAN_HTML_REMOVED_ATTRS.includes(name) || (name === "src" && node.nodeName !== "IMG")) {
      data.keepAttr = false;
      return;
    }
    if (name === "style") data.attrValue = cleanHtmlStyleAttribute(data.attrValue, node.ownerDocument);
  });
  try {
    return purifier.sanitize(String(html ?? ""), {
      ALLOWED_TAGS: CLEAN_HTML_KEPT_TAGS,
      FORBID_TAGS: CLEAN_HTML_REMOVED_TAGS,
      FORBID_CONTENTS: CLEAN_HTML_REMOVED_TAGS,
      FORBID_ATTR: CLEAN_HTML_REMOVED_ATTRS,
      ADD_ATTR: CLEAN_HTML_LAZY_ATTRS,
      ALLOW_DATA_ATTR: true,
      FORCE_BODY: true,
      RETURN_DOM_FRAGMENT: true,
    });
  } finally {
    purifier.removeAllHooks();
  }
}

function cleanHtmlNodes(root, what) {
  const walker = (root.ownerDocument || document).createTreeWalker(root, what);
  const out = [];
  while (walker.nextNode()) out.push(walker.currentNode);
  return out;
}

// The cleaned body as an inert fragment: no comments, style sheets that cannot fetch.
// Images are still in it, with whatever addresses survived; the caller decides about them.
function cleanHtmlFragment(html) {
  const fragment = cleanHtmlPurify(html);
  for (const comment of cleanHtmlNodes(fragment, NodeFilter.SHOW_COMMENT)) comment.remove();
  for (const style of fragment.querySelectorAll("style")) style.textContent = cleanHtmlStyleSheet(style.textContent);
  return fragment;
}

// The fragment as markup: serialised by the inert document's own HTML serialiser.
function cleanHtmlSerialize(fragment) {
  const holder = fragment.ownerDocument.createElement("div");
  holder.append(fragment.cloneNode(true));
  return holder.innerHTML;
}
