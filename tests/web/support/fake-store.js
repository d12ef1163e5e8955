// In-page double of the host channel `window.VantorelleLorivanOffline` with an in-memory
// store behind it. Installed before any page script runs. Tests steer it through
// `window.__fake` (hold, fail, deliver, disk loss) and read what the page sent.
(() => {
  "use strict";
  const config = window.__fakeConfig || {};
  const fake = {
    sent: [],          // every text given to postMessage
    calls: [],         // parsed store requests {id, method, args}
    control: [],       // control strings (SYNC_AUTH, SYNC_TIMING/..., ...)
    events: [],        // window events seen: {type, detail}
    held: new Map(),   // method -> list of held requests
    holdMethods: new Set(config.hold || []),
    failures: Object.assign({}, config.fail || {}), // method -> code (every call) or [codes]
    throwOn: new Set(config.throwOn || []),
    replyLost: false,  // when true, replies are marked as data-disk lost
    db: null,
  };
  window.__fake = fake;

  const enc = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    return btoa(s);
  };
  const dec = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const hexOf = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)))
    .map((b) => b.toString(16).padStart(2, "0")).join("");

  const db = {
    caps: Object.assign({
      version: 1, secureStorage: true, persistentShell: true, platform: "windows", automaticScopes: 1,
      sessionRenewal: 1, richDrafts: 1, nativeShell: true, desktopImages: 1,
    }, config.caps || {}),
    unlock: config.unlock === undefined ? null : config.unlock, // null, {disabled:true} or a handle
    handle: config.unlock && config.unlock.handle ? config.unlock.handle : null,
    identity: config.unlock && config.unlock.identity ? config.unlock.identity : null,
    enrollAnswer: config.enrollAnswer || null,
    settings: config.settings === undefined ? null : config.settings,
    accounts: [],
    leaseBusy: !!config.leaseBusy,
    lease: null,
    leases: 0,
    renewFails: false,
    positions: Object.assign({}, config.positions || {}),
    messages: {},
    jobs: [],
    bodies: {},
    missing: [],
    blobs: {},
    transfers: {},
    transferCount: 0,
    queue: Object.assign({}, config.queue || {}), // account -> [operation]
    claims: {},        // op_id -> times claimed
    waiting: new Set(config.waiting || []),
    resolved: [],
    drafts: {},
    finishedDrafts: [],
    pages: [],         // every `page` call's {account, reset, previous, next_cursor, upserts}
    completed: [],
    diagnostics: [],
    revoked: [],
    revokedAll: 0,
    locks: 0,
    cleared: 0,
    reconcileOverride: config.reconcile || null,
    wanted: [],        // priority jobs: "account/message_id/attachment_id"
  };
  fake.db = db;
  for (const [sha, b64] of Object.entries(config.blobs || {})) db.blobs[sha] = dec(b64);

  class StoreError extends Error {
    constructor(code) { super(code); this.code = code; }
  }
  const needProfile = (args) => {
    if (!db.handle || args.profile !== db.handle) throw new StoreError("locked");
  };
  const needLease = (args) => {
    needProfile(args);
    if (!db.lease || args.lease !== db.lease) throw new StoreError("locked");
  };
  const jobKey = (job) => `${job.account}/${job.message_id}/${job.attachment_id || ""}`;

  const methods = {
    capabilities: () => db.caps,
    unlock: () => db.unlock,
    enroll: (args) => {
      if (db.enrollAnswer) return db.enrollAnswer;
      db.handle = "H-" + crypto.randomUUID();
      db.identity = { ...args.identity };
      db.settings = { ...args.settings };
      db.accounts = args.accounts;
      db.enrolled = { automatic: args.automatic, settings: args.settings };
      return { handle: db.handle, identity: db.identity };
    },
    lock: (args) => { needProfile(args); db.locks++; db.handle = null; return null; },
    clear: (args) => { needProfile(args); db.cleared++; db.handle = null; return null; },
    revokeAll: (args) => { needProfile(args); db.revokedAll++; db.handle = null; return null; },
    stats: (args) => {
      needProfile(args);
      const pendingCount = Object.values(db.queue).reduce((n, list) => n + list.length, 0);
      return {
        ready: db.jobs.length === 0 && db.completed.length > 0, pendingCount,
        usedBytes: Object.values(db.blobs).reduce((n, b) => n + b.length, 0),
        lastSyncAt: db.completed.length ? db.completed[db.completed.length - 1] : null,
        missing: db.jobs.length, failed: db.missing.length, estimateMinutes: 0,
      };
    },
    settings: (args) => { needProfile(args); return db.settings ? { ...db.settings, accounts: db.accounts } : null; },
    configure: (args) => { needProfile(args); db.settings = { ...args.settings }; db.accounts = args.accounts; return null; },
    acquire: (args) => {
      needProfile(args);
      if (db.leaseBusy || db.lease) return { holder: "other" };
      db.lease = "L" + ++db.leases;
      return { lease: db.lease };
    },
    renew: (args) => { needLease(args); if (db.renewFails) throw new StoreError("locked"); return null; },
    release: (args) => { needLease(args); db.lease = null; return null; },
    reconcile: (args) => {
      needLease(args);
      db.accounts = args.accounts;
      if (db.reconcileOverride) return db.reconcileOverride;
      const scopes = args.scopes || (db.settings && db.settings.scopes) || [];
      return { scopes, revoked: [], changed: false };
    },
    position: (args) => {
      needProfile(args);
      return db.positions[args.account] || { cursor: null, rebuilding: false };
    },
    page: (args) => {
      needLease(args);
      const { account, batch, reset, previous } = args;
      db.pages.push({ account, reset, previous, next_cursor: batch.next_cursor, upserts: (batch.upserts || []).length });
      const box = (db.messages[account] = reset ? {} : db.messages[account] || {});
      if (reset) db.jobs = db.jobs.filter((job) => job.account !== account);
      for (const message of batch.upserts || []) {
        box[message.id] = message;
        db.jobs = db.jobs.filter((job) => !(job.account === account && job.message_id === message.id));
        db.jobs.push({ account, message_id: message.id, body_revision: message.body_revision });
        const files = db.settings ? db.settings.files !== false : true;
        if (files) {
          for (const file of message.attachments || []) {
            db.jobs.push({ account, message_id: message.id, body_revision: message.body_revision, attachment_id: file.id });
          }
        }
      }
      for (const id of batch.removed || []) delete box[id];
      db.positions[account] = {
        cursor: batch.next_cursor,
        rebuilding: reset ? true : (db.positions[account] || {}).rebuilding && batch.has_more === true,
      };
      return null;
    },
    downloads: (args) => {
      needProfile(args);
      let jobs = db.jobs.filter((job) => job.account === args.account);
      if (args.priorityOnly) jobs = jobs.filter((job) => db.wanted.includes(jobKey(job)));
      return jobs.slice(0, args.limit).map(({ account, ...job }) => ({ ...job, job_key: jobKey({ account, ...job }) }));
    },
    body: (args) => {
      needLease(args);
      db.bodies[`${args.account}/${args.job.message_id}`] = { text: args.text, html: args.html };
      db.jobs = db.jobs.filter((job) => jobKey(job) !== args.job.job_key);
      return null;
    },
    missing: (args) => {
      needLease(args);
      db.missing.push({ key: args.job.job_key, code: args.code, http: args.http });
      db.jobs = db.jobs.filter((job) => jobKey(job) !== args.job.job_key);
      // A moved revision makes every job of that message obsolete until the next page.
      if (args.code === "content_changed") {
        db.jobs = db.jobs.filter((job) => !(job.account === args.account && job.message_id === args.job.message_id));
      }
      return null;
    },
    drafts: (args) => {
      needLease(args);
      const box = (db.drafts[args.account] = args.reset ? {} : db.drafts[args.account] || {});
      const need = [];
      for (const item of args.items) {
        if (!box[item.draft_id] || box[item.draft_id].revision !== item.revision) need.push({ draft_id: item.draft_id, revision: item.revision });
      }
      return need;
    },
    draft: (args) => { needLease(args); (db.drafts[args.account] ||= {})[args.draft.draft_id] = args.draft; return null; },
    finishDrafts: (args) => { needLease(args); db.finishedDrafts.push(args.account); return null; },
    claim: (args) => {
      needLease(args);
      const list = db.queue[args.account] || [];
      if (!list.length) return null;
      const operation = list[0];
      const times = (db.claims[operation.op_id] || 0) + 1;
      db.claims[operation.op_id] = times;
      return { operation, attempted: times > 1, waiting: db.waiting.has(operation.op_id) };
    },
    resolve: (args) => {
      needLease(args);
      db.resolved.push({ account: args.account, op_id: args.operation.op_id, result: args.result });
      db.queue[args.account] = (db.queue[args.account] || []).filter((op) => op.op_id !== args.operation.op_id);
      return null;
    },
    complete: (args) => { needLease(args); db.completed.push(args.at); return null; },
    revoke: (args) => { needLease(args); db.revoked.push(args.account); return null; },
    diagnostic: (args) => { needProfile(args); db.diagnostics.push({ step: args.step, code: args.code, http: args.http, account: args.account }); return null; },
    // A part may ride with the start (`data`) and carry the finish (`finish`), as in the store.
    beginBlob: async (args) => {
      needProfile(args);
      if (args.lease !== undefined) needLease(args);
      if (args.finish && args.data === undefined) throw new StoreError("invalid_argument");
      const transfer = "T" + ++db.transferCount;
      db.transfers[transfer] = { ref: args.ref, bytes: args.bytes, sha256: args.sha256, parts: [], offset: 0 };
      if (args.data === undefined) return { transfer };
      try {
        const finished = await methods.appendBlob({ ...args, transfer, offset: 0 });
        return finished || { transfer };
      } catch (error) {
        delete db.transfers[transfer];
        throw error;
      }
    },
    appendBlob: (args) => {
      needProfile(args);
      const t = db.transfers[args.transfer];
      if (!t || args.offset !== t.offset) throw new StoreError("storage");
      const part = dec(args.data);
      if (part.length > 98304 || t.offset + part.length > t.bytes) throw new StoreError("storage");
      t.parts.push(part);
      t.offset += part.length;
      return args.finish ? methods.finishBlob(args) : null;
    },
    finishBlob: async (args) => {
      needProfile(args);
      const t = db.transfers[args.transfer];
      if (!t) throw new StoreError("storage");
      const all = new Uint8Array(t.offset);
      let at = 0;
      for (const part of t.parts) { all.set(part, at); at += part.length; }
      const sha256 = await hexOf(all);
      delete db.transfers[args.transfer];
      if (sha256 === t.sha256 && all.length === t.bytes) {
        db.blobs[sha256] = all;
        const ref = t.ref || {};
        if (ref.message_id) {
          db.jobs = db.jobs.filter((job) => jobKey(job) !== `${ref.account}/${ref.message_id}/${ref.attachment_id || ""}`);
        }
      }
      return { sha256 };
    },
    readBlob: (args) => {
      needProfile(args);
      const blob = db.blobs[args.sha256];
      if (!blob) throw new StoreError("missing");
      return { data: enc(blob.subarray(args.offset, args.offset + Math.min(args.length, 98304))) };
    },
  };

  let onmessage = null;
  const deliverQueue = [];
  const pump = new MessageChannel();
  pump.port1.onmessage = () => {
    const item = deliverQueue.shift();
    if (item) item();
  };
  // Replies arrive as separate tasks, like the host's, and independently of page timers.
  function later(fn) {
    deliverQueue.push(fn);
    pump.port2.postMessage(0);
  }

  function deliverText(text, lost = false) {
    later(() => {
      if (lost && !channel.__paused) pause();
      if (typeof onmessage === "function") onmessage({ data: text });
    });
  }

  function answer(request) {
    const { id, method, args } = request;
    const planned = fake.failures[method];
    let code = null;
    if (Array.isArray(planned)) code = planned.length ? planned.shift() : null;
    else if (typeof planned === "string") code = planned;
    if (code) {
      deliverText(JSON.stringify({ v: 1, id, ok: false, code }), code === "location" || fake.replyLost);
      return;
    }
    const handler = methods[method];
    Promise.resolve()
      .then(() => {
        if (!handler) throw new StoreError("unknown_method");
        return handler(args || {});
      })
      .then(
        (result) => deliverText(JSON.stringify({ v: 1, id, ok: true, result: result === undefined ? null : result }), fake.replyLost),
        (error) => deliverText(JSON.stringify({ v: 1, id, ok: false, code: error.code || "storage" }), fake.replyLost),
      );
  }

  function pause() {
    channel.__paused = true;
    window.dispatchEvent(new CustomEvent("lorivan-storage", { detail: true }));
  }

  const channel = {
    __paused: false,
    get storagePaused() { return this.__paused; },
    get onmessage() { return onmessage; },
    set onmessage(fn) { onmessage = fn; },
    postMessage(text) {
      if (typeof text !== "string") throw new Error("unsupported");
      fake.sent.push(text);
      let request = null;
      try {
        request = JSON.parse(text);
      } catch {
        request = null;
      }
      if (!request || typeof request !== "object" || typeof request.method !== "string") {
        fake.control.push(text);
        return;
      }
      if (fake.throwOn.has(request.method)) throw new Error("unsupported");
      fake.calls.push({ id: request.id, method: request.method, args: request.args });
      if (config.realStore) {
        forward(text);
        return;
      }
      if (fake.holdMethods.has(request.method)) {
        if (!fake.held.has(request.method)) fake.held.set(request.method, []);
        fake.held.get(request.method).push(request);
        return;
      }
      answer(request);
    },
  };

  // Real store mode: the text goes to the store process through the test's binding; the
  // reply's head is handled as the host and the channel script handle it, including the
  // data-disk pause with its capabilities probe.
  fake.actions = [];
  let probeId = null;
  let probeTimer = 0;
  function forward(text) {
    window.__lvStoreSend(text).then((reply) => {
      const cut = reply.indexOf("|");
      const head = cut < 0 ? "" : reply.slice(0, cut);
      const body = cut < 0 ? reply : reply.slice(cut + 1);
      if (body) receiveReal(body, head === "disk");
      if (head && head !== "disk") fake.actions.push(head);
    });
  }
  function probe() {
    if (!channel.__paused) return;
    probeId = crypto.randomUUID();
    clearTimeout(probeTimer);
    probeTimer = setTimeout(probe, 10000);
    forward(JSON.stringify({ v: 1, id: probeId, method: "capabilities", args: {} }));
  }
  function receiveReal(text, lost) {
    if (probeId && text.includes(probeId)) {
      let reply = null;
      try { reply = JSON.parse(text); } catch { reply = null; }
      if (reply && reply.id === probeId) {
        probeId = null;
        clearTimeout(probeTimer);
        if (lost || reply.code === "location") {
          probeTimer = setTimeout(probe, 2000);
        } else {
          channel.__paused = false;
          window.dispatchEvent(new CustomEvent("lorivan-storage", { detail: false }));
          if (reply.ok) Promise.resolve(window.Vantorelle?.offline?.sync?.({ reason: "reconnect" })).catch(() => {});
        }
        return;
      }
    }
    if (lost && !channel.__paused) {
      pause();
      probeTimer = setTimeout(probe, 2000);
    }
    if (typeof onmessage === "function") onmessage({ data: text });
  }

  // Test controls.
  fake.deliver = (text, lost = false) => deliverText(text, lost);
  fake.hold = (method) => fake.holdMethods.add(method);
  fake.releaseHeld = (method) => {
    fake.holdMethods.delete(method);
    const list = fake.held.get(method) || [];
    fake.held.delete(method);
    for (const request of list) answer(request);
    return list.length;
  };
  fake.heldIds = (method) => (fake.held.get(method) || []).map((request) => request.id);
  fake.callsOf = (method) => fake.calls.filter((call) => call.method === method);
  fake.loseDisk = () => { fake.replyLost = true; pause(); };
  fake.restoreDisk = (reconnect = true) => {
    fake.replyLost = false;
    channel.__paused = false;
    window.dispatchEvent(new CustomEvent("lorivan-storage", { detail: false }));
    if (reconnect) Promise.resolve(window.Vantorelle?.offline?.sync?.({ reason: "reconnect" })).catch(() => {});
  };

  for (const type of ["vantorelle:offline-state", "lorivan-changed", "lorivan-locked", "lv-part", "lorivan-storage"]) {
    window.addEventListener(type, (event) => {
      let detail = event.detail;
      try { detail = detail === undefined ? null : JSON.parse(JSON.stringify(detail)); } catch { detail = null; }
      fake.events.push({ type, detail });
    });
  }

  if (config.noChannel) return;
  // Doubles of further store methods (the local mail interface's) plug in here.
  fake.methods = methods;
  fake.StoreError = StoreError;
  fake.needProfile = needProfile;
  Object.defineProperty(window, "VantorelleLorivanOffline", { get: () => channel, configurable: true });
})();
