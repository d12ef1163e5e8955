// Named vector icons of the page. Every control with a `data-icon` attribute gets the
// drawing of that name as an inline SVG (built as elements, never parsed from markup, so the
// page's content policy and the cleaner never see it) and, when it has no title, its own
// text or accessible label as title, so icon-only layouts still say what a button does.

// Each drawing is a list of path data on a 16 × 16 grid, stroked with the text colour.
const ICONS = Object.freeze({
  plus: ["M8 3v10", "M3 8h10"],
  down: ["M4 6l4 4 4-4"],
  right: ["M6 4l4 4-4 4"],
  left: ["M10 4l-4 4 4 4"],
  collapse: ["M4 7l4-4 4 4", "M4 13l4-4 4 4"],
  filter: ["M2.5 3.5h11l-4.2 5v4l-2.6 1.2V8.5z"],
  refresh: ["M13 8a5 5 0 1 1-1.5-3.6", "M13 2.5v3h-3"],
  reply: ["M6.5 4L2.5 8l4 4", "M2.5 8H9a4.5 4.5 0 0 1 4.5 4.5"],
  all: ["M8.5 4l-4 4 4 4", "M5 4L1 8l4 4", "M4.5 8H10a4 4 0 0 1 4 4"],
  forward: ["M9.5 4l4 4-4 4", "M13.5 8H7a4.5 4.5 0 0 0-4.5 4.5"],
  mail: ["M2 4h12v8.5H2z", "M2 4.5l6 4.5 6-4.5"],
  read: ["M2 6.5L8 2.5l6 4v7H2z", "M2 6.5l6 4 6-4"],
  star: ["M8 2l1.8 3.8 4.2.5-3.1 2.9.8 4.1L8 11.3 4.3 13.3l.8-4.1L2 6.3l4.2-.5z"],
  folder: ["M2 4h4.5L8 5.5h6V13H2z"],
  send: ["M2 8l12-5.5L10.5 14 8 9z", "M8 9l6-6.5"],
  print: ["M4.5 6V2.5h7V6", "M2.5 6h11v5h-2", "M4.5 11h-2", "M4.5 9h7v4.5h-7z"],
  palette: ["M8 2a6 6 0 1 0 0 12c1 0 1.3-.8.9-1.6-.5-1 .1-2 1.2-2H12a2 2 0 0 0 2-2A6 6 0 0 0 8 2z", "M5 6.5h.01", "M8 4.5h.01", "M11 6.5h.01"],
  gear: ["M8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z", "M8 1.5v2", "M8 12.5v2", "M1.5 8h2", "M12.5 8h2", "M3.4 3.4l1.4 1.4", "M11.2 11.2l1.4 1.4", "M3.4 12.6l1.4-1.4", "M11.2 4.8l1.4-1.4"],
  web: ["M8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2z", "M2 8h12", "M8 2c2 2 2 10 0 12", "M8 2c-2 2-2 10 0 12"],
  list: ["M2.5 4h11", "M2.5 8h11", "M2.5 12h11"],
  write: ["M10.5 2.5l3 3L6 13H3v-3z", "M9 4l3 3"],
  close: ["M4 4l8 8", "M12 4l-8 8"],
  min: ["M3.5 8h9"],
  clip: ["M10.5 5L6 9.5a1.4 1.4 0 0 0 2 2L13 6.5a2.8 2.8 0 0 0-4-4L4 7.5a4.2 4.2 0 0 0 6 6l3-3"],
  pin: ["M6 2.5h4", "M7 2.5v4L4.5 9h7L9 6.5v-4", "M8 9v4.5"],
  clock: ["M8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2z", "M8 4.5V8l2.5 1.5"],
  save: ["M2.5 2.5h9l2 2v9h-11z", "M5 2.5v3.5h5V2.5", "M5 13.5V9.5h6v4"],
  copy: ["M5.5 5.5h8v8h-8z", "M10.5 5.5v-3h-8v8h3"],
});

const ICON_NS = "http://www.w3.org/2000/svg";

// A fresh SVG element of a named drawing (null for an unknown name).
function iconSvg(name) {
  const paths = ICONS[name];
  if (!paths) return null;
  const svg = document.createElementNS(ICON_NS, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "16");
  svg.setAttribute("height", "16");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  svg.setAttribute("class", "icon");
  for (const d of paths) {
    const path = document.createElementNS(ICON_NS, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

// Gives every [data-icon] element under `root` (itself included) its drawing and a title.
// Repeated calls are cheap: an element keeps its drawing until its icon name changes.
function applyIcons(root = document) {
  const base = root || document;
  const elements = [...base.querySelectorAll("[data-icon]")];
  if (base.nodeType === Node.ELEMENT_NODE && base.matches("[data-icon]")) elements.unshift(base);
  for (const el of elements) {
    const name = el.getAttribute("data-icon");
    if (el.dataset.iconShown !== name) {
      for (const old of el.querySelectorAll(":scope > svg.icon")) old.remove();
      const svg = iconSvg(name);
      if (svg) el.prepend(svg);
      el.dataset.iconShown = name;
    }
    if (!el.hasAttribute("title")) {
      const text = (el.textContent || "").replace(/\s+/g, " ").trim() || el.getAttribute("aria-label") || "";
      if (text) el.setAttribute("title", text);
    }
  }
}
