// The sync settings dialog: which mailboxes and folders this computer keeps, history and
// size limits, attachment downloads, the trust confirmation and clearing the local copy.
// The account list comes from the server when it can be reached, else from the store.

let settingsDialog = null;
let settingsSaving = false;

// While the dialog is open its error line takes the page's failures.
failureOutlets.push((text) => {
  if (!settingsDialog || !settingsDialog.open) return false;
  const line = settingsDialog.querySelector(".settings-error");
  if (!line) return false;
  line.textContent = text;
  line.hidden = !text;
  return true;
});

const settingsSeparator = (folder, account) => {
  const desktop = (account && account.desktop) || {};
  for (const value of [folder.delimiter, folder.separator, account && account.delimiter, desktop.delimiter]) {
    if (typeof value === "string" && value.length === 1) return value;
  }
  return "/";
};

function settingsFolderLabel(folder, part) {
  const names = typeof mailboxNames === "function" ? mailboxNames() : null;
  const role = typeof folder.role === "string" ? folder.role.replace(/^\\/, "").toLowerCase() : "";
  if (names && role && names[role]) return names[role];
  const text = typeof folderText === "function" ? folderText(part) : part;
  return text || "Bez názvu";
}

// The account's folders as a tree for check boxes: explicit parents first, else the folder
// whose stored path is this one's minus its last part. A chain that loops or runs too deep
// makes that folder a root rather than losing it.
function settingsFolderTree(account) {
  const folders = (account.folders || []).filter((folder) => folder && typeof folder.id === "string");
  const byId = new Map(folders.map((folder) => [folder.id, folder]));
  const pathOf = (folder) => String(folder.name || folder.label || "");
  // The inbox's name is case-blind on every server.
  const pathKey = (parts) => parts.map((part, i) => (i === 0 && part.toLowerCase() === "inbox" ? "INBOX" : part)).join("\u0000");
  const nodes = new Map(folders.map((folder, index) => {
    const parts = pathOf(folder).split(settingsSeparator(folder, account)).filter(Boolean);
    const last = folder.label || parts[parts.length - 1] || "";
    return [folder.id, { folder, index, children: [], parts, label: settingsFolderLabel(folder, last) }];
  }));
  const byPath = new Map();
  for (const node of nodes.values()) {
    const key = pathKey(node.parts);
    if (key && !byPath.has(key)) byPath.set(key, node.folder);
  }
  const parentOf = (node) => {
    const explicit = node.folder.parent_id;
    if (typeof explicit === "string" && byId.has(explicit) && explicit !== node.folder.id) return explicit;
    if (node.parts.length > 1) {
      const parent = byPath.get(pathKey(node.parts.slice(0, -1)));
      if (parent && parent.id !== node.folder.id) return parent.id;
    }
    return null;
  };
  const roots = [];
  for (const node of nodes.values()) {
    let parent = parentOf(node);
    // Walk up to make sure the chain ends at a root within 64 steps.
    for (let id = parent, steps = 0; id; steps++) {
      if (id === node.folder.id || steps > 64) { parent = null; break; }
      id = parentOf(nodes.get(id));
    }
    if (parent) {
      nodes.get(parent).children.push(node);
      continue;
    }
    // A root whose stored path is longer keeps that path, so "Archiv/2023" without an
    // "Archiv" folder does not show as a bare "2023".
    if (node.parts.length > 1 && typeof node.folder.parent_id !== "string") {
      const decode = (part) => (typeof folderText === "function" ? folderText(part) : part);
      node.label = node.parts.slice(0, -1).map(decode).concat(node.label).join(" / ");
    }
    roots.push(node);
  }
  const order = (a, b) => {
    const x = Number.isFinite(+a.folder.order) && a.folder.order !== null ? +a.folder.order : a.index;
    const y = Number.isFinite(+b.folder.order) && b.folder.order !== null ? +b.folder.order : b.index;
    return x - y || a.index - b.index;
  };
  const sortAll = (list) => { list.sort(order); for (const node of list) sortAll(node.children); return list; };
  return sortAll(roots);
}

function closeSettings() {
  if (settingsDialog && settingsDialog.open) settingsDialog.close();
}

// One account's group: its toggle, the whole-account box and the folder check boxes.
function settingsAccountGroup(account, { checked, automatic, excluded, single, onEdit }) {
  const folders = (account.folders || []).filter((folder) => folder && typeof folder.id === "string");
  const readOnly = account.write === false;
  const title = (account.label || account.email || account.id) + (readOnly ? " · pouze čtení" : "");
  const boxes = [];
  const whole = h("input", { type: "checkbox", className: "settings-account" });
  const list = h("ul", { className: "settings-folders", role: "group" });
  const toggle = h("button", { type: "button", className: "settings-toggle", "aria-expanded": String(single), text: title });
  list.hidden = !single;
  toggle.addEventListener("click", () => {
    list.hidden = !list.hidden;
    toggle.setAttribute("aria-expanded", String(!list.hidden));
  });

  const sync = () => {
    if (!boxes.length) return;
    const on = boxes.filter((box) => box.checked).length;
    whole.checked = on === boxes.length;
    whole.indeterminate = on > 0 && on < boxes.length;
  };
  const branch = (nodes) => nodes.map((node) => {
    const box = h("input", { type: "checkbox", dataset: { folder: node.folder.id } });
    box.checked = checked.has(node.folder.id);
    box.addEventListener("change", () => { sync(); onEdit(); });
    boxes.push(box);
    const item = h("li", {}, h("label", { className: "check" }, box, " ", node.label));
    if (node.children.length) {
      const sub = h("ul", { role: "group" }, branch(node.children));
      const fold = h("button", { type: "button", className: "settings-fold", text: "Sbalit", "aria-expanded": "true" });
      fold.addEventListener("click", () => {
        sub.hidden = !sub.hidden;
        fold.textContent = sub.hidden ? "Rozbalit" : "Sbalit";
        fold.setAttribute("aria-expanded", String(!sub.hidden));
      });
      item.append(" ", fold, sub);
    }
    return item;
  });
  list.append(...branch(settingsFolderTree(account)));

  if (!folders.length) {
    toggle.disabled = true;
    whole.disabled = !automatic;
    whole.checked = automatic && !excluded;
  } else {
    sync();
  }
  whole.addEventListener("change", () => {
    whole.indeterminate = false;
    for (const box of boxes) box.checked = whole.checked;
    onEdit();
  });
  const group = h("fieldset", { className: "settings-group", dataset: { account: account.id } },
    h("legend", {}, toggle),
    h("label", { className: "check" }, whole, " Synchronizovat celou schránku"),
    list);
  return {
    group,
    account,
    folderCount: folders.length,
    wholeChecked: () => whole.checked,
    checkedFolders: () => boxes.filter((box) => box.checked).map((box) => box.dataset.folder),
  };
}

async function openSettings() {
  // 1. Without the store there is nothing to set.
  const state = ui.offlineState || {};
  if (!lv || state.status === "unavailable") {
    showWelcome(describe("unsupported"));
    return;
  }
  closeSettings();
  const seq = nextSeq("settings");

  // 2. What is saved now.
  const profile = !!ui.profileOpen;
  const saved = (profile ? await store("settings") : null) || { accounts: [], days: 0, maxBytes: 0, files: true };
  if (typeof loadImageSetting === "function") await loadImageSetting();
  if (!isCurrent("settings", seq)) return;

  // 3. The account list, from the server when it answers.
  let accounts;
  let offlineNote = "";
  try {
    accounts = (await lv.setup()).accounts;
  } catch (error) {
    if (!isCurrent("settings", seq)) return;
    if (error && error.code === "identity_changed") {
      await offline().lock();
      return;
    }
    if (error && error.code === "mail_revoked") {
      startCycle("manual");
      return;
    }
    const stored = Array.isArray(saved.accounts) ? saved.accounts : [];
    if (!stored.length) {
      showWelcome(describe(error));
      return;
    }
    accounts = stored;
    offlineNote = "Zobrazuji uložené schránky. Pro změnu rozsahu se znovu připojte a přihlaste.";
  }
  if (!isCurrent("settings", seq)) return;

  // 4. What is selected now.
  const automatic = !!lv.automatic;
  const selection = profile ? lv.selectionFor(accounts, saved) : { excluded: [], partial: [] };
  let scopes;
  if (automatic) scopes = lv.selectedScopes(accounts, selection);
  else scopes = profile && Array.isArray(saved.scopes) ? saved.scopes : [];
  const checkedOf = new Map(scopes.map((scope) => [scope.account, new Set(scope.folders || [])]));
  const excluded = new Set(selection.excluded || []);

  // 5. One group per account.
  const edited = new Set();
  const groups = accounts.map((account) => settingsAccountGroup(account, {
    checked: checkedOf.get(account.id) || new Set(),
    automatic,
    excluded: excluded.has(account.id),
    single: accounts.length === 1,
    onEdit: () => edited.add(account.id),
  }));

  // 6. Fields.
  const days = h("input", { type: "number", id: "settingsDays", min: "0", max: "365000", step: "1", inputmode: "numeric" });
  days.value = saved.days > 0 ? String(saved.days) : "";
  const size = h("input", { type: "number", id: "settingsSize", min: "0", step: "0.01", inputmode: "decimal" });
  size.value = saved.maxBytes > 0 ? String(Math.round(saved.maxBytes / 1e7) / 100) : "";
  const files = h("input", { type: "checkbox", id: "settingsFiles" });
  files.checked = saved.files !== false;
  const trust = h("input", { type: "checkbox", id: "settingsTrust" });
  trust.checked = true;
  const error = h("p", { className: "settings-error", role: "alert", hidden: true });
  const save = h("button", { type: "submit", className: "primary", text: "Uložit" });
  const cancel = h("button", { type: "button", text: "Zavřít" });
  save.disabled = !!offlineNote;

  const form = h("form", { method: "dialog", className: "settings-form" },
    h("h2", { text: "Nastavení offline pošty" }),
    offlineNote ? h("p", { className: "settings-note", text: offlineNote }) : null,
    automatic ? h("p", { className: "settings-note", text: "Nové schránky se přidávají automaticky. Zrušte zaškrtnutí u schránek, které na tomto zařízení nechcete synchronizovat." }) : null,
    h("div", { className: "settings-accounts" }, groups.map((group) => group.group)),
    h("div", { className: "settings-fields" },
      h("label", { for: "settingsDays", text: "Historie ve dnech" }), days,
      h("label", { for: "settingsSize", text: "Velikost v GB" }), size),
    h("label", { className: "check" }, files, " Stahovat automaticky také přílohy"),
    h("label", { className: "check" }, trust, " Toto je moje důvěryhodné zařízení."),
    typeof imageSettingControl === "function" ? imageSettingControl() : null,
    h("p", { id: "settingsStorage", className: "settings-storage" }),
    error,
    h("footer", {},
      profile ? h("button", { type: "button", className: "settings-clear", text: "Vyčistit místní kopii", onClick: act(async () => {
        if (await offline().clear()) closeSettings();
      }) }) : null,
      cancel, save));

  const dialog = h("dialog", { className: "settings-dialog", "aria-label": "Nastavení offline pošty" }, form);
  cancel.addEventListener("click", () => dialog.close());
  dialog.addEventListener("cancel", (event) => { if (settingsSaving) event.preventDefault(); });
  dialog.addEventListener("close", () => {
    if (settingsDialog === dialog) settingsDialog = null;
    dialog.remove();
  });

  // 7. Saving.
  const fail = (text) => {
    error.textContent = text;
    error.hidden = false;
  };
  form.addEventListener("submit", act(async (event) => {
    event.preventDefault();
    if (settingsSaving || save.disabled) return;
    error.hidden = true;
    const { error: missing, settings } = syncSettingsToSave({
      groups, trusted: trust.checked, automatic, sizeValue: size.value, daysValue: days.value, files: files.checked,
      selection, edited, revision: saved.selectionRevision,
    });
    if (missing) return fail(missing);
    settingsSaving = true;
    form.inert = true;
    try {
      await lv.configure(settings);
    } finally {
      settingsSaving = false;
      form.inert = false;
    }
    dialog.close();
    await update();
  }));

  settingsDialog = dialog;
  document.body.append(dialog);
  applyIcons(dialog);
  const current = ui.offlineState || {};
  if (current.enabled) setStorageLine("Uloženo " + sizeText(current.usedBytes) + " · " + lastSyncText(current));
  dialog.showModal();
}
