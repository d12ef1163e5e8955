// The sync settings dialog: which mailboxes and folders this device keeps (a flat list of
// folders per account), history and size limits, attachment downloads, the trust
// confirmation and clearing the local copy. The account list comes from the server when it
// can be reached, else from the store.

let settingsDialog = null;
let settingsSaving = false;

failureOutlets.push((text) => {
  if (!settingsDialog || !settingsDialog.open) return false;
  const line = settingsDialog.querySelector(".settings-error");
  line.textContent = text;
  line.hidden = !text;
  return true;
});

function closeSettings() {
  if (settingsDialog && settingsDialog.open) settingsDialog.close();
}

// One account's group: its toggle, the whole-account box and one box per folder.
function settingsGroup(account, { checked, automatic, excluded, single, onEdit }) {
  const folders = (account.folders || []).filter((folder) => folder && typeof folder.id === "string");
  const title = (account.label || account.email || account.id) + (account.write === false ? " · pouze čtení" : "");
  const whole = h("input", { type: "checkbox", className: "settings-account" });
  const list = h("ul", { className: "settings-folders", role: "group", hidden: !single });
  const toggle = h("button", { type: "button", className: "settings-toggle", "aria-expanded": String(single), text: title });
  toggle.addEventListener("click", () => {
    list.hidden = !list.hidden;
    toggle.setAttribute("aria-expanded", String(!list.hidden));
  });
  const boxes = folders.map((folder) => {
    const box = h("input", { type: "checkbox", dataset: { folder: folder.id } });
    box.checked = checked.has(folder.id);
    box.addEventListener("change", () => { sync(); onEdit(); });
    list.append(h("li", {}, h("label", { className: "check" }, box, " ", folderLabel(folder))));
    return box;
  });
  function sync() {
    if (!boxes.length) return;
    const on = boxes.filter((box) => box.checked).length;
    whole.checked = on === boxes.length;
    whole.indeterminate = on > 0 && on < boxes.length;
  }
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
  return {
    element: h("fieldset", { className: "settings-group", dataset: { account: account.id } },
      h("legend", {}, toggle), h("label", { className: "check" }, whole, " Synchronizovat celou schránku"), list),
    account,
    folderCount: folders.length,
    wholeChecked: () => whole.checked,
    checkedFolders: () => boxes.filter((box) => box.checked).map((box) => box.dataset.folder),
  };
}

async function openSettings() {
  const state = ui.offlineState || {};
  if (!lv || state.status === "unavailable") {
    showWelcome(TEXT_UNAVAILABLE);
    return;
  }
  closeSettings();
  const seq = nextSeq("settings");
  const profile = !!ui.profileOpen;
  const saved = (profile ? await store("settings") : null) || { accounts: [], days: 0, maxBytes: 0, files: false };
  if (!isCurrent("settings", seq)) return;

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

  const automatic = !!lv.automatic;
  const selection = profile ? lv.selectionFor(accounts, saved) : { excluded: [], partial: [] };
  const scopes = automatic ? lv.selectedScopes(accounts, selection) : profile && Array.isArray(saved.scopes) ? saved.scopes : [];
  const checkedOf = new Map(scopes.map((scope) => [scope.account, new Set(scope.folders || [])]));
  const excluded = new Set(selection.excluded || []);
  const edited = new Set();
  const groups = accounts.map((account) => settingsGroup(account, {
    checked: checkedOf.get(account.id) || new Set(),
    automatic,
    excluded: excluded.has(account.id),
    single: accounts.length === 1,
    onEdit: () => edited.add(account.id),
  }));

  const days = h("input", { type: "number", id: "settingsDays", min: "0", max: "365000", step: "1", inputmode: "numeric" });
  days.value = saved.days > 0 ? String(saved.days) : "";
  const size = h("input", { type: "number", id: "settingsSize", min: "0", step: "0.01", inputmode: "decimal" });
  size.value = saved.maxBytes > 0 ? String(Math.round(saved.maxBytes / 1e7) / 100) : "";
  const files = h("input", { type: "checkbox", id: "settingsFiles" });
  files.checked = saved.files === true;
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
    h("div", { className: "settings-accounts" }, groups.map((group) => group.element)),
    h("div", { className: "settings-fields" },
      h("label", { for: "settingsDays", text: "Historie ve dnech" }), days,
      h("label", { for: "settingsSize", text: "Velikost v GB" }), size),
    h("label", { className: "check" }, files, " Stahovat automaticky také přílohy"),
    h("label", { className: "check" }, trust, " Toto je moje důvěryhodné zařízení."),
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
  if (state.enabled) setStorageLine(storageLine(state));
  dialog.showModal();
}
