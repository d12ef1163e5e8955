// Message bodies: plain text as text; HTML cleaned by the shared cleaner
// (web/shared/clean-html.js) on a parsed, inert document and shown in a frame with an empty
// `sandbox` attribute (no scripts, opaque origin) and a policy of its own that fetches
// nothing. This page loads no images at all: every image becomes its alternative text, so a
// body can never reach its sender, not even by a name lookup.

const BODY_FRAME_POLICY = "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";
const BODY_PREFIX = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" +
  "<meta http-equiv=\"Content-Security-Policy\" content=\"" + BODY_FRAME_POLICY + "\">" +
  "<style>body{margin:0;padding:6px 4px;overflow-wrap:anywhere;font:16px/1.48 system-ui,sans-serif}" +
  "table{max-width:100%}a{pointer-events:none}</style></head><body>";

let bodyRender = 0;

// Cleaned document text of an HTML body, as the frame receives it.
function bodyDocument(html) {
  const fragment = cleanHtmlFragment(html);
  const doc = fragment.ownerDocument;
  for (const img of Array.from(fragment.querySelectorAll("img"))) {
    img.replaceWith(doc.createTextNode(img.getAttribute("alt") || ""));
  }
  return BODY_PREFIX + cleanHtmlSerialize(fragment);
}

async function renderBody(container, message) {
  const seq = ++bodyRender;
  container.replaceChildren();
  const body = message && message.body;
  if (!body) return;
  const html = typeof body.html === "string" ? body.html : "";
  if (!html.trim()) {
    const text = typeof body.text === "string" ? body.text : "";
    container.append(h("div", { className: "body-text", text: text.trim() ? text : "(bez textu)" }));
    return;
  }
  const documentText = bodyDocument(html);
  if (seq !== bodyRender) return;
  const frame = h("iframe", { className: "body-frame", title: "Obsah zprávy", sandbox: "", referrerpolicy: "no-referrer" });
  frame.srcdoc = documentText;
  // A frame of an opaque origin cannot be measured from here: it fills the pane's rest and
  // scrolls inside (mail.css).
  container.append(frame);
}

if (window.__lvMailTestHooks === true) window.__lvOfflineBodyHooks = { renderBody, bodyDocument };
