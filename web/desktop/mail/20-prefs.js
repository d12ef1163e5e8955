// Appearance and reading preferences of an account, in two layers: what the user set in the
// online mail (the account's `desktop` data) and this computer's exceptions (the `local`
// object of the account's `deskTree` entry, saved whole through `deskPrefs`). Owns the
// preference table, the effective values (`optionsFor`) and saving one key (`setPreference`).

// Key, default and the appearance dialog's label (null: not shown in the dialog), in the
// dialog's order.
const PREF_TABLE = Object.freeze([
  ["font", "Open Sans", "Písmo"],
  ["fontSize", 13, "Velikost písma"],
  ["treeSize", 13, "Písmo složek"],
  ["treeGap", 1, "Odstup složek"],
  ["listSize", 13, "Písmo seznamu"],
  ["readingSize", 16, "Písmo náhledu"],
  ["writingSize", 15, "Písmo editoru"],
  ["accent", "#1269bd", "Barva aktivní složky"],
  ["unreadColor", "#284f92", "Nepřečtené zprávy"],
  ["selectedColor", "#e6f2fd", "Vybraný řádek"],
  ["treeBackground", "#f8f8f8", "Pozadí složek"],
  ["listBackground", "#ffffff", "Pozadí seznamu"],
  ["previewBackground", "#ffffff", "Pozadí náhledu"],
  ["treeWidth", 310, "Šířka stromu"],
  ["previewWidth", 510, "Šířka náhledu"],
  ["compact", false, "Kompaktní řádky"],
  ["groupDays", true, "Seskupit podle dne"],
  ["showTotals", false, "Zobrazovat celkový počet zpráv"],
  ["sort", "date", null],
  ["descending", true, null],
  ["autoRead", false, "Automaticky označit jako přečtené"],
  ["readDelay", 5, "Prodleva v sekundách"],
  ["readOnOpen", false, "Označit po otevření detailu"],
  ["separateWindow", true, "Dvojklik otevře samostatné okno"],
  ["windowWidth", 1000, "Šířka okna zprávy"],
  ["windowHeight", 760, "Výška okna zprávy"],
  ["thumbnails", true, "Náhledy obrázků příloh"],
  ["standaloneOnly", true, "Pouze samostatné přílohy"],
  ["signature", "", "Textový podpis"],
  ["signNew", true, "Podpis v nové zprávě"],
  ["signReply", false, "Podpis při odpovědi"],
  ["signForward", false, "Podpis při přeposlání"],
]);
const PREF_DEFAULTS = Object.freeze(Object.fromEntries(PREF_TABLE.map(([key, value]) => [key, value])));
const PREF_LABELS = Object.freeze(Object.fromEntries(PREF_TABLE.filter(([, , label]) => label).map(([key, , label]) => [key, label])));
// Colour keys are the ones whose default is a colour; they get a colour field and the
// colour check.
const PREF_COLOR_KEYS = Object.freeze(PREF_TABLE.filter(([, value]) => typeof value === "string" && value.startsWith("#")).map(([key]) => key));

// Default widths of the list columns in px.
const COLUMN_WIDTHS = Object.freeze({ labels: 64, sender: 160, subject: 200, date: 136, bytes: 84, attachments: 46, folder: 144 });

const PREF_COLOR = /^#[0-9a-fA-F]{6}$/;
// The font name goes into a CSS font-family list, so only plain names are taken.
const PREF_FONT = /^[\p{L}\p{N} -]{1,60}$/u;

const prefsIsObject = (value) => !!value && typeof value === "object" && !Array.isArray(value);

// A value is taken from a layer only when it has the default's type (a number also finite).
function prefsAccepts(key, value) {
  const fallback = PREF_DEFAULTS[key];
  if (typeof value !== typeof fallback) return false;
  return typeof value !== "number" || Number.isFinite(value);
}

function prefsOnlineLayer(accountId) {
  const account = accountById(accountId);
  const desktop = account && prefsIsObject(account.desktop) ? account.desktop : {};
  const layer = prefsIsObject(desktop.prefs) ? desktop.prefs : {};
  // The column choice may also come beside the preferences in the desktop data.
  const out = { ...layer };
  if (out.columns === undefined && desktop.columns !== undefined) out.columns = desktop.columns;
  if (out.widths === undefined && desktop.widths !== undefined) out.widths = desktop.widths;
  return out;
}

// This computer's preference layer of an account: a copy, safe to change.
function localPrefs(accountId) {
  const entry = ui.summary && ui.summary.get ? ui.summary.get(accountId) : null;
  const local = entry && prefsIsObject(entry.local) ? entry.local : {};
  return JSON.parse(JSON.stringify(local));
}

// Known column keys with a usable width.
function prefsWidths(layer) {
  const out = {};
  if (!prefsIsObject(layer)) return out;
  for (const key of COLUMN_KEYS) {
    const value = layer[key];
    if (typeof value === "number" && Number.isFinite(value) && value > 0) out[key] = value;
  }
  return out;
}

function prefsColumns(list) {
  const out = [];
  for (const key of list) if (COLUMN_KEYS.includes(key) && !out.includes(key)) out.push(key);
  // The subject cannot be switched off; without it the list would show no message text.
  if (!out.includes("subject")) out.splice(Math.min(1, out.length), 0, "subject");
  return out;
}

// Effective preferences of an account: every key of the table plus `columns`, `widths`
// (defaults overlaid by the custom ones), `customWidths` and `explicit` (keys set in either
// layer, which the layout treats as the user's choice).
function optionsFor(accountId) {
  const local = localPrefs(accountId);
  const online = prefsOnlineLayer(accountId);
  const options = { ...PREF_DEFAULTS };
  const explicit = new Set();
  const has = (layer, key) => Object.prototype.hasOwnProperty.call(layer, key) && layer[key] !== undefined;
  for (const key of Object.keys(PREF_DEFAULTS)) {
    // The local value hides the online one even when it is unusable: then the default applies.
    const layer = has(local, key) ? local : has(online, key) ? online : null;
    if (!layer || !prefsAccepts(key, layer[key])) continue;
    options[key] = layer[key];
    explicit.add(key);
  }

  const chosen = Array.isArray(local.columns) ? local.columns : Array.isArray(online.columns) ? online.columns : null;
  if (chosen) explicit.add("columns");
  options.columns = prefsColumns(chosen || COLUMN_KEYS);

  const customWidths = { ...prefsWidths(online.widths), ...prefsWidths(local.widths) };
  if (Object.keys(customWidths).length) explicit.add("widths");
  options.customWidths = customWidths;
  options.widths = { ...COLUMN_WIDTHS, ...customWidths };

  if (!COLUMN_KEYS.includes(options.sort)) options.sort = PREF_DEFAULTS.sort;
  if (!PREF_FONT.test(options.font)) options.font = PREF_DEFAULTS.font;
  for (const key of PREF_COLOR_KEYS) if (!PREF_COLOR.test(options[key])) options[key] = PREF_DEFAULTS[key];
  options.explicit = explicit;
  return options;
}

// Saves are chained so that two quick changes never build on the same old layer and lose
// one of them: each one takes its copy of the layer only when the earlier ones have landed.
let prefsSaving = Promise.resolve();
function prefsQueue(accountId, makeLayer) {
  const run = async () => {
    const layer = makeLayer();
    // A data update that asked for the summaries before this save must not bring the old
    // layer back when its answer arrives later.
    const saved = { layer, epoch: ++ui.prefsEpoch };
    ui.localLayers.set(accountId, saved);
    try {
      await store("deskPrefs", { account: accountId, prefs: layer });
    } catch (error) {
      // Not stored: no update may show this layer as the account's.
      if (ui.localLayers.get(accountId) === saved) ui.localLayers.delete(accountId);
      throw error;
    }
    // An account without a summary entry gets the layer with the next data update.
    const entry = ui.summary.get(accountId);
    if (entry) entry.local = layer;
    applyLayout();
    broadcastChanged();
    return layer;
  };
  const result = prefsSaving.then(run, run);
  prefsSaving = result.catch(() => {});
  return result;
}

// Replaces an account's whole local layer.
function replaceLocalPrefs(accountId, prefs) {
  return prefsQueue(accountId, () => (prefsIsObject(prefs) ? JSON.parse(JSON.stringify(prefs)) : {}));
}

// Sets one local preference of an account (undefined deletes it, so the online value
// applies again) and saves the complete local layer.
function setPreference(key, value, accountId = ui.account) {
  return prefsQueue(accountId, () => {
    const layer = localPrefs(accountId);
    if (value === undefined) delete layer[key];
    else layer[key] = JSON.parse(JSON.stringify(value));
    return layer;
  });
}
