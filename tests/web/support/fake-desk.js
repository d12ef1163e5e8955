// In-page double of the store's local mail methods (deskTree, deskPage, detail, view,
// deskPrefs, flag, want, popup, ...) on top of the channel double of fake-store.js. Installed
// after it, before the page's scripts. Data come from `window.__fakeConfig.desk`:
//   { messages: { account: [message with the fields detail answers] },
//     drafts: { account: [rows of the draft modes with `state`, `action`, `target`] },
//     bodies: { "account/id": {text, html} }, local: { account: {...} }, view: {...} }
// Tests read what was called through window.__fake.calls and steer `window.__fakeDesk`.
(() => {
  "use strict";
  const fake = window.__fake;
  if (!fake || !fake.methods) return;
  const config = (window.__fakeConfig && window.__fakeConfig.desk) || {};
  const desk = {
    messages: JSON.parse(JSON.stringify(config.messages || {})),
    drafts: JSON.parse(JSON.stringify(config.drafts || {})),
    bodies: JSON.parse(JSON.stringify(config.bodies || {})),
    local: JSON.parse(JSON.stringify(config.local || {})),
    view: config.view === undefined ? null : JSON.parse(JSON.stringify(config.view)),
    images: !!config.images,
    work: JSON.parse(JSON.stringify(config.work || {})),
    flags: [],
    popups: [],
    wanted: [],
    delay: Object.assign({}, config.delay || {}), // method -> ms before answering
  };
  window.__fakeDesk = desk;
  const { methods, needProfile, StoreError } = fake;
  const wait = (method) => (desk.delay[method] ? new Promise((r) => setTimeout(r, desk.delay[method])) : null);
  const accounts = () => {
    const settings = fake.db.settings;
    const list = fake.db.accounts && fake.db.accounts.length ? fake.db.accounts : (settings && settings.accounts) || [];
    return Array.isArray(list) ? list : [];
  };
  const messagesOf = (account) => desk.messages[account] || [];
  const collator = new Intl.Collator("cs");
  const fold = (text) => String(text || "").normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();

  function rowOf(account, m) {
    return {
      id: m.id, account_id: account, read: !!m.read, answered: !!m.answered, labels: m.labels || [],
      name: m.name || "", sender: m.sender || "", subject: m.subject || "", date: m.date || "",
      bytes: m.bytes || 0, count: (m.attachments || []).filter((a) => !a.external).length,
      folder_id: m.folder_id || "", pinned: !!m.pinned, starred: !!m.starred,
    };
  }

  const sortValue = (row, key) => {
    switch (key) {
      case "labels": return (row.labels || []).join(", ");
      case "sender": return row.name || row.sender;
      case "attachments": return row.count;
      case "folder": return row.folder_id;
      default: return row[key];
    }
  };
  function compare(a, b, key, descending) {
    const x = sortValue(a, key);
    const y = sortValue(b, key);
    let c = typeof x === "number" && typeof y === "number" ? x - y : collator.compare(String(x ?? ""), String(y ?? ""));
    if (!c) c = collator.compare(a.id, b.id);
    return descending ? -c : c;
  }

  function matches(row, m, args) {
    if (args.unread && row.read) return false;
    if (args.label && !(row.labels || []).includes(args.label)) return false;
    if (args.query) {
      const words = fold(args.query).split(/\s+/).filter(Boolean);
      const hay = fold(args.subjectOnly ? row.subject : [row.subject, row.name, row.sender, m.to, m.text].join(" "));
      if (!words.every((w) => hay.includes(w))) return false;
    }
    return true;
  }

  methods.deskTree = async (args) => {
    needProfile(args);
    await wait("deskTree");
    return accounts().map((account) => {
      const list = messagesOf(account.id);
      const counts = new Map();
      for (const m of list) {
        const c = counts.get(m.folder_id) || { id: m.folder_id, total: 0, unread: 0 };
        c.total++;
        if (!m.read) c.unread++;
        counts.set(m.folder_id, c);
      }
      const drafts = desk.drafts[account.id] || [];
      return {
        id: account.id, counts: [...counts.values()],
        pending: drafts.filter((d) => d.action).length,
        queued: drafts.filter((d) => d.state === "outbox").length,
        drafts: drafts.filter((d) => !d.action && (d.state === "draft" || d.state === "pending")).length,
        labels: [...new Set(list.flatMap((m) => m.labels || []))],
        local: desk.local[account.id] || {},
      };
    });
  };

  methods.deskPage = async (args) => {
    needProfile(args);
    await wait("deskPage");
    const ids = args.account ? [args.account] : accounts().map((a) => a.id);
    const limit = Math.min(Math.max(1, args.limit || 100), 500);
    const key = args.sort || "date";
    let total = 0;
    const candidates = [];
    for (const account of ids) {
      let rows;
      if (args.mode === "drafts" || args.mode === "outbox" || args.mode === "queue") {
        rows = (desk.drafts[account] || []).filter((d) => (args.mode === "queue" ? !!d.action
          : args.mode === "outbox" ? !d.action && ["outbox", "queued", "sending", "retry", "uncertain"].includes(d.state)
            : !d.action && !["outbox", "queued", "sending", "retry", "uncertain"].includes(d.state)))
          .map((d) => ({ account_id: account, labels: [], read: true, ...d }));
      } else {
        rows = messagesOf(account)
          .filter((m) => (args.mode === "unread" ? !m.read : true))
          .filter((m) => (args.folder && args.account ? m.folder_id === args.folder : true))
          .map((m) => [rowOf(account, m), m])
          .filter(([row, m]) => matches(row, m, args))
          .map(([row]) => row);
      }
      rows.sort((a, b) => compare(a, b, key, args.descending !== false));
      total += rows.length;
      const start = (args.starts && args.starts[account]) || 0;
      candidates.push(...rows.slice(start, start + limit));
    }
    candidates.sort((a, b) => compare(a, b, key, args.descending !== false));
    return { total, rows: candidates.slice(0, limit) };
  };

  methods.detail = async (args) => {
    needProfile(args);
    await wait("detail");
    if (args.mode === "drafts") {
      const d = (desk.drafts[args.account] || []).find((x) => x.id === args.id);
      return d ? { account_id: args.account, to: "", cc: "", bcc: "", text: "", html: "", files: [], ...d } : null;
    }
    const m = messagesOf(args.account).find((x) => x.id === args.id);
    if (!m) return null;
    const body = desk.bodies[args.account + "/" + m.id];
    return {
      revision: "r1", body_revision: "b1", conflict: null, sender_verified: false, reply_to: "", to: "", cc: "",
      attachments: [], ...m, account_id: args.account, body: body ? { text: body.text || "", html: body.html || "" } : null,
    };
  };

  methods.view = (args) => {
    needProfile(args);
    if (args.view !== undefined) {
      desk.view = JSON.parse(JSON.stringify(args.view));
      return null;
    }
    return desk.view;
  };
  methods.deskPrefs = (args) => {
    needProfile(args);
    desk.local[args.account] = JSON.parse(JSON.stringify(args.prefs || {}));
    return null;
  };
  methods.deskImages = (args) => {
    needProfile(args);
    if (typeof args.enabled === "boolean") desk.images = args.enabled;
    return { enabled: desk.images };
  };
  methods.flag = (args) => {
    needProfile(args);
    desk.flags.push(args);
    const op = args.operation || {};
    const m = messagesOf(args.account).find((x) => x.id === op.message_id);
    if (m) m[op.kind === "set_read" ? "read" : "starred"] = !!op.value;
    return null;
  };
  methods.want = (args) => { needProfile(args); desk.wanted.push(args); return null; };
  methods.popup = (args) => { needProfile(args); desk.popups.push(args); return null; };
  methods.resolveFlag = (args) => { needProfile(args); desk.flags.push({ resolve: args }); return null; };
  methods.cancel = (args) => { needProfile(args); return null; };
  methods.workList = (args) => { needProfile(args); return desk.work[args.account] || []; };
  if (!methods.deskImage) methods.deskImage = (args) => { needProfile(args); return {}; };
  if (!methods.readPart) methods.readPart = () => { throw new StoreError("missing"); };
})();
