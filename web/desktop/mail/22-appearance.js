// The appearance dialog "Vzhled a čtení" of the current account: one row per labelled
// preference with the local exception and "Podle online Pošty", the list columns, the remote
// image switch, the trusted senders, "Vše podle online Pošty". Built on first use.

// Number fields: the range the page uses the value in, so the field's arrows stay sensible.
const APPEARANCE_RANGES = Object.freeze({
  fontSize: [10, 32], treeSize: [10, 32], treeGap: [0, 16], listSize: [10, 32], readingSize: [10, 32],
  writingSize: [10, 32], treeWidth: [170, 1200], previewWidth: [170, 1600], readDelay: [0, 3600],
  windowWidth: [800, 8192], windowHeight: [600, 8192],
});

let appearanceAccount = "";

// The detail window takes its size from this record once; a new size must replace it.
function appearanceForgetWindowSize() {
  try {
    localStorage.removeItem("lvOfflineSize");
  } catch {
    // storage not available: nothing remembered either
  }
}

function appearanceDialog() {
  let dialog = $("appearance");
  if (dialog) return dialog;
  dialog = h("dialog", { id: "appearance", className: "appearance", "aria-labelledby": "appearanceTitle" },
    h("h2", { id: "appearanceTitle", text: "Vzhled a čtení" }),
    h("p", { id: "prefAccount", className: "pref-account" }),
    h("p", { className: "pref-note", text: "Zvolené výjimky platí pouze na tomto počítači. Ostatní hodnoty přebíráme z online Pošty." }),
    h("div", { id: "options", className: "pref-options" }),
    h("div", { id: "prefImages", className: "pref-images" }),
    h("h3", { text: "Povolení odesílatelé při vypnutém automatickém načítání" }),
    h("div", { id: "senders", className: "pref-senders" }),
    h("footer", { className: "pref-footer" },
      h("button", { type: "button", id: "defaults", text: "Vše podle online Pošty", onClick: appearanceDefaults }),
      h("button", { type: "button", id: "finishPrefs", className: "primary", text: "Hotovo", onClick: () => dialog.close() })));
  document.body.append(dialog);
  return dialog;
}

// The kind of field a key gets, from its default value.
function appearanceKind(key) {
  const value = PREF_DEFAULTS[key];
  if (typeof value === "boolean") return "check";
  if (typeof value === "number") return "number";
  if (PREF_COLOR_KEYS.includes(key)) return "color";
  if (key === "signature") return "area";
  return "text";
}

// Saves one key from the dialog, then repaints the page and rebuilds the dialog.
const appearanceSave = act(async (key, value) => {
  const account = appearanceAccount;
  if (!account) return;
  try {
    await setPreference(key, value, account);
    if (key === "windowWidth" || key === "windowHeight") appearanceForgetWindowSize();
    appearanceRepaint();
  } finally {
    appearanceFill(key);
  }
});

function appearanceRepaint() {
  if (typeof update === "function") Promise.resolve(update()).catch(() => {});
}

function appearanceField(key, value, kind) {
  const id = "pref-" + key;
  if (kind === "check") {
    return h("input", { type: "checkbox", id, checked: value === true, onChange: (event) => appearanceSave(key, event.target.checked) });
  }
  if (kind === "number") {
    const [min, max] = APPEARANCE_RANGES[key] || [];
    return h("input", {
      type: "number", id, value: String(value), min, max, step: "1", inputmode: "numeric",
      onChange: (event) => {
        const number = event.target.value.trim() === "" ? NaN : Number(event.target.value);
        // An empty or unreadable field keeps the value; the dialog shows it again.
        if (Number.isFinite(number)) appearanceSave(key, number);
        else appearanceFill(key);
      },
    });
  }
  if (kind === "color") {
    return h("input", { type: "color", id, value, onChange: (event) => appearanceSave(key, event.target.value) });
  }
  if (kind === "area") {
    const area = h("textarea", { id, rows: "4", onChange: (event) => appearanceSave(key, event.target.value) });
    area.value = value;
    return area;
  }
  const input = h("input", { type: "text", id, maxlength: "60", onChange: (event) => appearanceSave(key, event.target.value) });
  input.value = value;
  return input;
}

function appearanceRows(options, local) {
  const rows = [];
  for (const [key, label] of Object.entries(PREF_LABELS)) {
    const kind = appearanceKind(key);
    const own = Object.prototype.hasOwnProperty.call(local, key);
    rows.push(h("div", { className: "pref-row pref-" + kind, dataset: { key } },
      h("label", { for: "pref-" + key, text: label }),
      appearanceField(key, options[key], kind),
      h("button", {
        type: "button", className: "pref-reset", text: "Podle online Pošty", disabled: !own,
        onClick: () => appearanceSave(key, undefined),
      })));
  }
  return rows;
}

// Adds a column where it stands in the default order among the shown ones, or removes it.
function appearanceColumns(shown, key, on) {
  const without = shown.filter((k) => k !== key);
  if (!on) return without;
  const rank = COLUMN_KEYS.indexOf(key);
  let at = without.length;
  for (let i = 0; i < without.length; i++) {
    if (COLUMN_KEYS.indexOf(without[i]) > rank) {
      at = i;
      break;
    }
  }
  without.splice(at, 0, key);
  return without;
}

function appearanceColumnBoxes(options) {
  return h("fieldset", { className: "pref-columns" },
    h("legend", { text: "Sloupce seznamu" }),
    COLUMNS.map(([key, heading]) => h("label", { className: "check" },
      h("input", {
        type: "checkbox", dataset: { column: key }, checked: options.columns.includes(key), disabled: key === "subject",
        onChange: (event) => appearanceSave("columns", appearanceColumns(optionsFor(appearanceAccount).columns, key, event.target.checked)),
      }),
      " " + heading)));
}

function appearanceSenders(local) {
  const trusted = Array.isArray(local.trusted) ? local.trusted.filter((a) => typeof a === "string" && a) : [];
  if (!trusted.length) return [h("p", { className: "pref-empty", text: "Zatím není povolena žádná adresa." })];
  return trusted.map((address) => h("button", {
    type: "button", className: "pref-sender", text: address + " ×",
    onClick: () => appearanceSave("trusted", trusted.filter((a) => a !== address)),
  }));
}

// Fills the dialog from the account's current values; `focusKey` gets the focus back after
// a rebuild.
function appearanceFill(focusKey) {
  const dialog = $("appearance");
  if (!dialog) return;
  const account = accountById(appearanceAccount);
  const options = optionsFor(appearanceAccount);
  const local = localPrefs(appearanceAccount);
  $("prefAccount").textContent = account ? [account.label, account.email].filter(Boolean).join(" · ") : "";
  clear($("options")).append(...appearanceRows(options, local), appearanceColumnBoxes(options));
  const images = clear($("prefImages"));
  if (typeof imageSettingControl === "function") {
    const control = imageSettingControl();
    if (control) images.append(control);
  }
  clear($("senders")).append(...appearanceSenders(local));
  if (focusKey) {
    const target = dialog.querySelector(`[data-key="${focusKey}"] input, [data-key="${focusKey}"] textarea`)
      || (focusKey === "columns" ? dialog.querySelector(".pref-columns input:not(:disabled)") : null)
      || (focusKey === "trusted" ? dialog.querySelector(".pref-sender") || $("finishPrefs") : null);
    if (target) target.focus();
  }
}

// "Vše podle online Pošty": only the trusted senders stay on this computer.
const appearanceDefaults = act(async () => {
  const account = appearanceAccount;
  if (!account) return;
  const local = localPrefs(account);
  const kept = Array.isArray(local.trusted) ? { trusted: local.trusted } : {};
  try {
    await replaceLocalPrefs(account, kept);
    appearanceForgetWindowSize();
    appearanceRepaint();
  } finally {
    appearanceFill();
  }
});

// Opens the dialog for the current account (toolbar "Vzhled").
function openAppearance() {
  const account = ui.account || (ui.accounts[0] && ui.accounts[0].id) || "";
  if (!account) return;
  appearanceAccount = account;
  const dialog = appearanceDialog();
  appearanceFill();
  if (!dialog.open) dialog.showModal();
}

{
  const button = $("display");
  if (button) button.addEventListener("click", () => openAppearance());
  // Locking the page closes its dialogs; this one holds the account's preferences.
  window.addEventListener("lorivan-locked", () => {
    const dialog = $("appearance");
    if (dialog && dialog.open) dialog.close();
    appearanceAccount = "";
  });
}
