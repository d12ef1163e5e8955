// Folder trees of the accounts and the tree pane: folder names (IMAP modified UTF-7, Czech
// names of system folders), the tree of one account with group nodes and cut loops, the
// shortcuts over all accounts, counts, collapsing, the tree filter and the tree's keyboard.

// Czech names of folder roles and of well-known system folder names (lower case keys).
const MAILBOX_NAMES = Object.freeze((() => {
  const names = {};
  const add = (keys, name) => { for (const key of keys) names[key] = name; };
  add(["inbox"], "Doručená pošta");
  add(["sent", "sent items", "sent mail", "sent messages"], "Odeslaná pošta");
  add(["draft", "drafts"], "Koncepty");
  add(["outbox"], "Pošta k odeslání");
  add(["trash", "bin", "deleted", "deleted messages"], "Koš");
  add(["deleted items"], "Odstraněná pošta");
  add(["public folders"], "Veřejné složky");
  add(["rss feeds"], "Informační kanály RSS");
  add(["spam", "junk", "junk mail", "junk e-mail", "junk email"], "Nevyžádaná pošta");
  add(["archive", "archives"], "Archiv");
  add(["all", "all mail"], "Všechny zprávy");
  add(["flagged", "starred"], "S hvězdičkou");
  add(["important"], "Důležité");
  add(["unread"], "Nepřečtené zprávy");
  add(["notes"], "Poznámky");
  add(["templates"], "Šablony");
  add(["contacts"], "Kontakty");
  add(["calendar"], "Kalendář");
  add(["tasks"], "Úkoly");
  add(["sync issues"], "Potíže se synchronizací");
  return names;
})());

function mailboxNames() {
  return MAILBOX_NAMES;
}

const treeHasName = (key) => Object.prototype.hasOwnProperty.call(MAILBOX_NAMES, key);

// ---- folder names in IMAP modified UTF-7 ------------------------------------------------

const treeUtf16 = new TextDecoder("utf-16be", { fatal: true });
const TREE_B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes one run's base64 text (no padding); null unless it is canonical: every bit used,
// an even, non-zero number of bytes, and encoding the bytes gives the same text back.
function treeRunBytes(text) {
  if (!text || text.length % 4 === 1) return null;
  const bytes = [];
  let bits = 0;
  let acc = 0;
  for (const ch of text) {
    const value = TREE_B64.indexOf(ch);
    if (value < 0) return null;
    acc = (acc << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push((acc >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero, otherwise another text would encode the same bytes.
  if (bits && (acc & ((1 << bits) - 1))) return null;
  if (!bytes.length || bytes.length % 2) return null;
  let back = "";
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
    const chars = i + 2 < bytes.length ? 4 : i + 1 < bytes.length ? 3 : 2;
    for (let k = 0; k < chars; k++) back += TREE_B64[(n >> (18 - 6 * k)) & 63];
  }
  return back === text ? Uint8Array.from(bytes) : null;
}

// Folder names as older servers return them. A run that is not exactly a canonical encoding
// of non-ASCII text stays as it was, so ordinary names with "&" are never damaged.
function folderText(name) {
  const text = typeof name === "string" ? name : String(name ?? "");
  const out = text.replace(/&([A-Za-z0-9+,]*)-/g, (run, inner) => {
    if (inner === "") return "&";
    const bytes = treeRunBytes(inner.replace(/,/g, "/"));
    if (!bytes) return run;
    let decoded;
    try {
      decoded = treeUtf16.decode(bytes);
    } catch {
      return run;
    }
    return /[\u0000-\u007f]/.test(decoded) ? run : decoded;
  });
  return out.normalize("NFC");
}

// ---- the tree of one account ------------------------------------------------------------

const TREE_MAX_DEPTH = 64;

function treeSeparator(item, account) {
  const desktop = (account && account.desktop) || {};
  for (const candidate of [item.delimiter, item.separator, account && account.delimiter, desktop.delimiter]) {
    if (typeof candidate === "string" && candidate.length === 1) return candidate;
  }
  return "/";
}

// Label of a folder's last part: the role's Czech name, else the Czech name of a system
// folder, else the name itself.
function displayFolder(role, last, systemLevel) {
  const roleKey = typeof role === "string" ? role.replace(/^\\/, "").toLowerCase() : "";
  if (roleKey && treeHasName(roleKey)) return MAILBOX_NAMES[roleKey];
  if (systemLevel && typeof last === "string") {
    const key = last.trim().toLowerCase();
    if (treeHasName(key)) return MAILBOX_NAMES[key];
  }
  return last || "Bez názvu";
}

const treePathKey = (parts) => parts.map((part, i) => (i === 0 && part.toLowerCase() === "inbox" ? "INBOX" : part)).join("\u0001");
const treeGroupId = (key) => "group:" + key.split("\u0001").join("/");

// Builds the folder tree of an account: { roots, nodes (id -> node) }. A node: id, key (its
// collapse key), label, path (labels from the root), parts, folder (the item or null for a
// group node), group (not selectable), order, index, parent, children, depth.
function treeFor(account) {
  const nodes = new Map();
  const roots = [];
  if (!account) return { roots, nodes };
  const desktop = account.desktop || {};
  const groups = Array.isArray(desktop.groups) ? desktop.groups : [];
  const folders = Array.isArray(account.folders) ? account.folders : [];
  const items = [
    ...groups.filter((g) => g && typeof g === "object").map((g) => ({ item: g, group: true })),
    ...folders.filter((f) => f && typeof f === "object").map((f) => ({ item: f, group: false })),
  ].filter(({ item }) => item.id !== undefined && item.id !== null && item.id !== "");
  const ids = new Set(items.map(({ item }) => String(item.id)));

  const made = [];
  items.forEach(({ item, group }, index) => {
    const id = String(item.id);
    if (nodes.has(id)) return; // a repeated id would make two lines of one folder
    const name = typeof item.label === "string" && item.label ? item.label : typeof item.name === "string" ? item.name : "";
    const separator = treeSeparator(item, account);
    const parentId = item.parent_id === undefined || item.parent_id === null ? "" : String(item.parent_id);
    const explicit = !!parentId && parentId !== id && ids.has(parentId);
    const split = name.split(separator);
    const isPath = split.length >= 2 && split.length <= TREE_MAX_DEPTH && split.every((part) => part !== "");
    const parts = isPath && (!explicit || split[0].toUpperCase() === "INBOX") ? split : [name];
    const decoded = parts.map(folderText);
    const systemLevel = !explicit && (parts.length === 1 || (parts.length === 2 && parts[0].toLowerCase() === "inbox"));
    const node = {
      id, key: "a/" + account.id + "/" + id, label: displayFolder(item.role, decoded[decoded.length - 1], systemLevel),
      path: "", parts, folder: group ? null : item, group, explicit, parentId,
      order: Number.isFinite(item.order) ? item.order : null, index, parent: null, children: [], depth: 0,
    };
    nodes.set(id, node);
    made.push(node);
  });

  // Registered paths, so that a folder listed before its parent still finds it.
  const byPath = new Map();
  for (const node of made) {
    if (node.explicit && node.parts.length < 2) continue;
    const key = treePathKey(node.parts);
    if (!byPath.has(key)) byPath.set(key, node);
  }

  // Missing intermediate levels become group nodes named like the level they stand for.
  const groupFor = (parts, index) => {
    const key = treePathKey(parts);
    const known = byPath.get(key);
    if (known) return known;
    const systemLevel = parts.length === 1;
    const node = {
      id: treeGroupId(key), key: "a/" + account.id + "/" + treeGroupId(key),
      label: displayFolder("", folderText(parts[parts.length - 1]), systemLevel),
      path: "", parts, folder: null, group: true, explicit: false, parentId: "", order: null, index,
      parent: null, children: [], depth: 0,
    };
    byPath.set(key, node);
    nodes.set(node.id, node);
    if (parts.length > 1) node.parent = groupFor(parts.slice(0, -1), index);
    return node;
  };

  for (const node of made) {
    if (node.explicit) node.parent = nodes.get(node.parentId) || null;
    else if (node.parts.length > 1) node.parent = groupFor(node.parts.slice(0, -1), node.index);
    if (node.parent === node) node.parent = null;
  }

  // Items on a loop of parent links become roots; so does an item deeper than the limit.
  for (const node of nodes.values()) {
    const seen = new Set([node]);
    let at = node.parent;
    while (at && !seen.has(at)) {
      seen.add(at);
      at = at.parent;
    }
    if (at === node) node.onLoop = true;
  }
  for (const node of nodes.values()) if (node.onLoop) node.parent = null;

  for (const node of nodes.values()) {
    if (node.parent) node.parent.children.push(node);
    else roots.push(node);
  }
  const sortSiblings = (list) => list.sort((a, b) => {
    const x = a.order === null ? Infinity : a.order;
    const y = b.order === null ? Infinity : b.order;
    return x !== y ? (x < y ? -1 : 1) : a.index - b.index;
  });
  sortSiblings(roots);
  const place = (node, depth, prefix) => {
    if (depth >= TREE_MAX_DEPTH && node.parent) {
      node.parent.children.splice(node.parent.children.indexOf(node), 1);
      node.parent = null;
      roots.push(node);
      return;
    }
    node.depth = depth;
    node.path = prefix ? prefix + " / " + node.label : node.label;
    sortSiblings(node.children);
    for (const child of [...node.children]) place(child, depth + 1, node.path);
  };
  for (let i = 0; i < roots.length; i++) place(roots[i], 0, "");
  for (const node of nodes.values()) delete node.onLoop;
  return { roots, nodes };
}

// ---- trees of all accounts --------------------------------------------------------------

const treeCache = new Map(); // account id -> treeFor result

function buildTrees() {
  treeCache.clear();
  for (const account of ui.accounts) if (account && account.id) treeCache.set(account.id, treeFor(account));
}

function treeOf(accountId) {
  if (!treeCache.has(accountId)) {
    const account = accountById(accountId);
    if (!account) return null;
    treeCache.set(accountId, treeFor(account));
  }
  return treeCache.get(accountId);
}

// The path text of a folder ("Doručená pošta / Projekty"); empty when it is not known.
function folderPath(accountId, folderId) {
  if (!folderId) return "";
  const tree = treeOf(accountId);
  const node = tree && tree.nodes.get(String(folderId));
  return node ? node.path : "";
}

// ---- the tree pane ----------------------------------------------------------------------

function treeOptions(accountId) {
  if (typeof optionsFor === "function") {
    try {
      return optionsFor(accountId) || {};
    } catch {
      return {};
    }
  }
  return {};
}

function treeGo(target) {
  if (typeof navigate === "function") navigate(target);
}

let treeSaveTimer = 0;
function treeSaveSoon() {
  cancelLater(treeSaveTimer);
  treeSaveTimer = later(() => {
    if (typeof remember === "function") Promise.resolve(remember()).catch(() => {});
  }, 240);
}

function treeSetCollapsed(key, collapsed) {
  if (collapsed) ui.collapsed.add(key);
  else ui.collapsed.delete(key);
  paintTree();
  treeSaveSoon();
  const line = treeLineByKey(key);
  if (line) line.focus();
}

function treeLineByKey(key) {
  const tree = $("tree");
  if (!tree) return null;
  for (const line of tree.querySelectorAll(".tree-line")) if (line.dataset.key === key) return line;
  return null;
}

// One line of the tree. `item`: level, label, count, bold, key (collapse key), collapsed,
// collapsible, active, current, icon, choose (handler), title, kind.
function treeLine(item) {
  const twisty = item.collapsible
    ? h("span", { className: "tree-twisty", "data-icon": item.collapsed ? "right" : "down", "aria-hidden": "true" })
    : h("span", { className: "tree-twisty tree-leaf", "aria-hidden": "true" });
  const line = h("div", {
    className: "tree-line" + (item.kind ? " tree-" + item.kind : "") + (item.bold ? " tree-unread" : "")
      + (item.active ? " active" : "") + (item.current ? " current" : "") + (item.group ? " tree-group" : ""),
    role: "treeitem",
    tabindex: "-1",
    title: item.title || item.label,
    "aria-level": String(item.level + 1),
    "aria-expanded": item.collapsible ? String(!item.collapsed) : undefined,
    "aria-selected": item.active ? "true" : "false",
    dataset: { key: item.key || "", collapsible: item.collapsible ? "1" : "", collapsed: item.collapsed ? "1" : "" },
  },
  twisty,
  item.icon ? h("span", { className: "tree-icon", "data-icon": item.icon, "aria-hidden": "true" }) : null,
  h("span", { className: "tree-label", text: item.label }),
  item.count ? h("span", { className: "tree-count", text: countText(item.count) }) : null);
  line.style.paddingLeft = (6 + item.level * 13) + "px";
  line.__treeChoose = item.choose || null;
  return line;
}

const treeLower = (text) => String(text || "").toLocaleLowerCase("cs");

// The sums the tree and its shortcuts show.
function treeSums() {
  let total = 0;
  let unread = 0;
  let pending = 0;
  let queued = 0;
  let drafts = 0;
  for (const entry of ui.summary.values()) {
    for (const count of entry.counts || []) {
      total += +count.total || 0;
      unread += +count.unread || 0;
    }
    pending += +entry.pending || 0;
    queued += +entry.queued || 0;
    drafts += +entry.drafts || 0;
  }
  return { total, unread, pending, queued, drafts };
}

const TREE_SHORTCUTS = [
  ["unread", "Všechny nepřečtené zprávy", "mail", "unread"],
  ["queue", "Fronta akcí", "clock", "pending"],
  ["outbox", "Pošta k odeslání", "send", "queued"],
  ["sent", "Odeslaná pošta", "send", null],
  ["drafts", "Koncepty", "write", "drafts"],
];

function paintShortcuts(sums) {
  const box = $("shortcuts");
  if (!box) return;
  const items = TREE_SHORTCUTS.map(([mode, label, icon, sum]) => {
    const count = sum ? sums[sum] : 0;
    return h("button", {
      type: "button", className: "shortcut" + (ui.modeAll && ui.mode === mode ? " active" : ""),
      "aria-pressed": ui.modeAll && ui.mode === mode ? "true" : "false", title: label,
      onclick: () => treeGo({ mode, account: ui.account, folder: "", all: true }),
    },
    h("span", { className: "tree-icon", "data-icon": icon, "aria-hidden": "true" }),
    h("span", { className: "tree-label", text: label }),
    count ? h("span", { className: "tree-count", text: countText(count) }) : null);
  });
  box.replaceChildren(...items);
}

function paintTree() {
  const tree = $("tree");
  if (!tree) return;
  const scroll = tree.scrollTop;
  const filter = treeLower($("findTree") ? $("findTree").value : "").trim();
  const sums = treeSums();
  const total = $("treeTotal");
  if (total) total.textContent = countText(sums.total);
  paintShortcuts(sums);
  const toggle = $("treeToggle");

  const lines = [];
  let allCollapsed = ui.accounts.length > 0;
  for (const account of ui.accounts) {
    if (!account || !account.id) continue;
    const accountKey = "a/" + account.id;
    if (!ui.collapsed.has(accountKey)) allCollapsed = false;
    const summary = ui.summary.get(account.id) || {};
    const counts = new Map((summary.counts || []).map((c) => [String(c.id), c]));
    const showTotals = treeOptions(account.id).showTotals === true;
    const built = treeOf(account.id) || { roots: [] };
    const title = account.label || account.email || account.id;
    const accountMatches = !filter || treeLower(account.label).includes(filter) || treeLower(account.email).includes(filter);
    // A folder shows under a filter when its path or a descendant matches.
    const shows = new Map();
    const visit = (node) => {
      let any = accountMatches || treeLower(node.path).includes(filter);
      for (const child of node.children) if (visit(child)) any = true;
      shows.set(node, any);
      return any;
    };
    let anyFolder = false;
    for (const root of built.roots) if (visit(root)) anyFolder = true;
    if (filter && !accountMatches && !anyFolder) continue;

    const collapsed = !filter && ui.collapsed.has(accountKey);
    const current = ui.account === account.id;
    lines.push(treeLine({
      level: 0, label: title, key: accountKey, collapsible: true, collapsed, kind: "account", current,
      active: current && !ui.modeAll && ui.mode === "mail" && !ui.folder, icon: "mail",
      title: account.email && account.label ? account.label + " · " + account.email : title,
      choose: () => treeGo({ mode: "mail", account: account.id, folder: "", all: false }),
    }));
    if (collapsed) continue;
    const here = (mode, folder = "") => !ui.modeAll && current && ui.mode === mode && (mode !== "mail" || ui.folder === folder);
    if (!filter) {
      let unread = 0;
      for (const c of counts.values()) unread += +c.unread || 0;
      lines.push(treeLine({
        level: 1, label: "Nepřečtené zprávy", count: unread, bold: true, kind: "unread", icon: "mail",
        active: here("unread"), choose: () => treeGo({ mode: "unread", account: account.id, folder: "", all: false }),
      }));
      lines.push(treeLine({
        level: 1, label: "Všechny zprávy", kind: "all", icon: "list", active: here("mail", ""),
        choose: () => treeGo({ mode: "mail", account: account.id, folder: "", all: false }),
      }));
    }
    const branch = (node, level) => {
      if (!shows.get(node)) return;
      const count = counts.get(node.id) || {};
      const unread = +count.unread || 0;
      const shown = showTotals ? +count.total || 0 : unread;
      const collapsible = node.children.length > 0;
      const nodeCollapsed = collapsible && !filter && ui.collapsed.has(node.key);
      const folderId = node.id;
      lines.push(treeLine({
        level, label: node.label, count: shown, bold: unread > 0, key: node.key, collapsible, collapsed: nodeCollapsed,
        group: node.group, icon: "folder", title: node.path, kind: "folder", active: !node.group && here("mail", folderId),
        choose: node.group ? null : () => treeGo({ mode: "mail", account: account.id, folder: folderId, all: false }),
      }));
      if (nodeCollapsed) return;
      for (const child of node.children) branch(child, level + 1);
    };
    for (const root of built.roots) branch(root, 1);
    if (!filter) {
      lines.push(treeLine({
        level: 1, label: "Koncepty", count: +summary.drafts || 0, kind: "drafts", icon: "write", active: here("drafts"),
        choose: () => treeGo({ mode: "drafts", account: account.id, folder: "", all: false }),
      }));
    }
  }
  const focusedKey = document.activeElement && document.activeElement.closest && document.activeElement.closest(".tree-line")
    ? document.activeElement.closest(".tree-line").dataset.key : null;
  tree.replaceChildren(...lines);
  const first = tree.querySelector(".tree-line.active") || tree.querySelector(".tree-line");
  if (first) first.tabIndex = 0;
  if (toggle) {
    const text = allCollapsed ? "Rozbalit všechny schránky" : "Sbalit všechny schránky";
    toggle.title = text;
    toggle.setAttribute("aria-label", text);
  }
  if (typeof applyIcons === "function") {
    applyIcons(tree);
    applyIcons($("shortcuts"));
  }
  tree.scrollTop = scroll;
  if (focusedKey) {
    const again = treeLineByKey(focusedKey);
    if (again) again.focus({ preventScroll: true });
  }
}

// Choosing a line: a collapsed line expands first; group nodes only toggle.
function treeChoose(line) {
  if (!line) return;
  const key = line.dataset.key;
  const choose = line.__treeChoose;
  if (line.dataset.collapsible && line.dataset.collapsed) {
    ui.collapsed.delete(key);
    treeSaveSoon();
    if (!choose) {
      paintTree();
      const again = treeLineByKey(key);
      if (again) again.focus();
      return;
    }
  } else if (!choose && line.dataset.collapsible) {
    treeSetCollapsed(key, true);
    return;
  }
  if (choose) choose();
  else paintTree();
}

function treeMoveFocus(from, step) {
  const lines = [...$("tree").querySelectorAll(".tree-line")];
  const at = lines.indexOf(from);
  const next = lines[Math.min(lines.length - 1, Math.max(0, at + step))];
  if (next) {
    for (const line of lines) line.tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  }
}

function treeKey(event) {
  const line = event.target.closest && event.target.closest(".tree-line");
  if (!line) return;
  const key = line.dataset.key;
  switch (event.key) {
    case "ArrowRight":
      if (line.dataset.collapsible && line.dataset.collapsed) treeSetCollapsed(key, false);
      break;
    case "ArrowLeft":
      if (line.dataset.collapsible && !line.dataset.collapsed) treeSetCollapsed(key, true);
      break;
    case "ArrowDown":
      treeMoveFocus(line, 1);
      break;
    case "ArrowUp":
      treeMoveFocus(line, -1);
      break;
    case "Home":
      treeMoveFocus(line, -Infinity);
      break;
    case "End":
      treeMoveFocus(line, Infinity);
      break;
    case "Enter":
    case " ":
      treeChoose(line);
      break;
    default:
      return;
  }
  event.preventDefault();
}

function treeClick(event) {
  const line = event.target.closest && event.target.closest(".tree-line");
  if (!line) return;
  if (event.target.closest(".tree-twisty") && line.dataset.collapsible) {
    treeSetCollapsed(line.dataset.key, !line.dataset.collapsed);
    return;
  }
  treeChoose(line);
}

function treeWire() {
  const tree = $("tree");
  if (!tree) return;
  tree.addEventListener("click", treeClick);
  tree.addEventListener("keydown", treeKey);
  const find = $("findTree");
  if (find) {
    find.addEventListener("input", () => paintTree());
    find.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && find.value) {
        find.value = "";
        paintTree();
        event.preventDefault();
      }
    });
  }
}

treeWire();
