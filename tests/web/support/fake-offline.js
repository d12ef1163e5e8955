// In-page double of the store methods only the offline UI bundle's page uses: `list` (one
// account, pages by `offset` and `limit`), `openFile` and `save` with its `version`. Loaded
// after fake-desk.js, on the same data (`window.__fakeDesk`). Draft rows of
// `__fakeConfig.desk.drafts` carry `id`, `state`, `to`, `subject`, `date` and optionally
// `version`; saves are recorded in `window.__fakeOffline.saves` and become such rows.
(() => {
  "use strict";
  const fake = window.__fake;
  const desk = window.__fakeDesk;
  if (!fake || !fake.methods || !desk) return;
  const { methods, needProfile, StoreError } = fake;
  const state = { saves: [], opened: [], failSave: null };
  window.__fakeOffline = state;
  // The store answers its stored account list from the start, not only after a cycle.
  const configured = window.__fakeConfig && window.__fakeConfig.settings;
  if (!fake.db.accounts.length && configured && Array.isArray(configured.accounts)) fake.db.accounts = configured.accounts;
  const fold = (text) => String(text || "").normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
  const newestFirst = (a, b) => String(b.date || "").localeCompare(String(a.date || "")) || String(a.id).localeCompare(String(b.id));
  const OUTBOX = ["outbox", "queued", "sending", "retry", "uncertain"];

  methods.list = (args) => {
    needProfile(args);
    if (typeof args.account !== "string" || !args.account) throw new StoreError("invalid_argument");
    const words = fold(args.query).split(/\s+/).filter(Boolean);
    let rows;
    if (args.mode === "drafts") {
      rows = (desk.drafts[args.account] || []).filter((d) => !d.action)
        .map((d) => ({ id: d.id, account_id: args.account, state: d.state, sender: d.to || "", subject: d.subject || "", date: d.date || "", read: true }));
    } else {
      rows = (desk.messages[args.account] || [])
        .filter((m) => !args.folder || m.folder_id === args.folder)
        .map((m) => ({ id: m.id, account_id: args.account, read: !!m.read, starred: !!m.starred, name: m.name || "", sender: m.sender || "", subject: m.subject || "", date: m.date || "", folder_id: m.folder_id || "" }));
    }
    if (words.length) rows = rows.filter((row) => words.every((w) => fold([row.subject, row.name, row.sender].join(" ")).includes(w)));
    rows.sort(newestFirst);
    const offset = Math.max(0, Number(args.offset) || 0);
    const limit = Math.min(Math.max(1, Number(args.limit) || 60), 500);
    return { total: rows.length, rows: rows.slice(offset, offset + limit) };
  };

  methods.openFile = (args) => {
    needProfile(args);
    state.opened.push(args);
    return null;
  };

  methods.save = (args) => {
    needProfile(args);
    const draft = args.draft || {};
    state.saves.push(JSON.parse(JSON.stringify(args)));
    if (state.failSave) throw new StoreError(state.failSave);
    const list = (desk.drafts[draft.account_id] ||= []);
    const row = list.find((d) => d.id === draft.local_id);
    const stored = row ? row.version || 0 : 0;
    if ((draft.version || 0) !== stored) throw new StoreError("conflict");
    const version = stored + 1;
    const next = {
      id: draft.local_id, state: args.send_id ? "outbox" : "pending", sender: draft.sender, to: draft.to, cc: draft.cc, bcc: draft.bcc,
      subject: draft.subject, text: draft.text, html: "", files: draft.files || [], version, date: new Date().toISOString(),
    };
    if (row) Object.assign(row, next);
    else list.push(next);
    return { version };
  };
})();
