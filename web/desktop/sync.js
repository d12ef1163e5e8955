// Lorivan offline mail: the page bridge to the local store and the synchronisation engine
// of the desktop bundle. Runs in the local mail page and its detail windows. Served as is;
// the host may wrap it in a function whose `fetch` parameter measures the server requests,
// so every request goes through the free name `fetch`.
(() => {
  "use strict";

  // ---------------------------------------------------------------------------------------
  // Constants
  // ---------------------------------------------------------------------------------------

  const ENDPOINT = "/ps/ajax-email-klient-lorivan?akce=offline_";
  const PAGE_PATH = "/ps/posta-offline/index.html";
  const BROADCAST_NAME = "lorivan-offline-v1";
  const CALL_TIMEOUT_MS = 30000;
  const LONG_CALL_TIMEOUT_MS = 120000;
  const REQUEST_TIMEOUT_MS = 60000;
  const PART_BYTES = 98304;
  // Content requests in flight at once: the browser's own limit per host.
  const CONTENT_REQUESTS = 6;
  const BASE64_SLICE = 8192;
  const PAGE_LIMIT = 100;
  const PAGES_PER_CYCLE = 3;
  const LEASE_RENEW_MS = 10000;
  const LEASE_BUSY_RETRY_MS = 1800;
  const PARTIAL_RETRY_MS = 450;
  const SEND_RETRY_MS = 15000;
  const SHORT_DEADLINE_MS = 1200;
  const LONG_DEADLINE_MS = 10500;
  const REFRESH_DUE_MS = 20000;
  const PERIODIC_MS = 5000;
  const PAINT_NOTICE_MS = 2000;
  // The shown figures (`stats`) while downloads run: at most this often.
  const FIGURES_MS = 250;
  const STORAGE_WAIT_MS = 2000;
  const AUTH_FAST_RETRY_MS = 4500;
  const AUTH_SLOW_RETRY_MS = 60000;
  const AUTH_FAST_WINDOW_MS = 22000;
  const MAX_DELAY_MS = 2147483000;
  const REOPEN_DELAY_MS = 1000;
  const REOPEN_WINDOW_MS = 60000;
  const REOPEN_TRIES = 3;

  const LABELS = Object.freeze({
    location: "Datový disk není dostupný. Čekám na jeho připojení.",
    unavailable: "Offline režim vyžaduje podporu Lorivanu",
    disabled: "Offline režim není zapnutý",
    offline: "Bez připojení",
    syncing: "Synchronizuji",
    ok: "Aktuální",
    auth_required: "Je nutné přihlášení",
    locked: "Místní pošta je uzamčená",
    error: "Chyba synchronizace",
    full: "Nedostatek místa – stahování pozastaveno",
  });

  // Download failures that concern one item only: recorded as missing, the loop goes on.
  const ITEM_CODES = new Set([
    "message_missing", "content_changed", "body_unavailable",
    "file_unavailable", "file_missing", "corrupt_file",
  ]);
  const AGAIN_REASONS = new Set(["local", "manual", "reconnect", "reauthenticated"]);
  const AUTH_CODES = new Set(["csrf", "auth_required", "session_expired"]);
  const SEND_PENDING_STATES = new Set(["queued", "sending", "retry"]);

  // ---------------------------------------------------------------------------------------
  // Pure helpers (no page state; exposed to tests)
  // ---------------------------------------------------------------------------------------

  // An error object as every script uses it: message = code, plus `code` and `status`.
  function failure(code, status = 0, extra = undefined) {
    const error = new Error(code);
    error.code = code;
    error.status = status;
    if (extra) Object.assign(error, extra);
    return error;
  }

  // Retry-After: all digits are seconds, anything else an HTTP date; clamped, 0 when unreadable.
  function parseRetryAfter(value, now) {
    if (typeof value !== "string") return 0;
    const text = value.trim();
    if (!text) return 0;
    let ms;
    if (/^\d+$/.test(text)) {
      ms = Number(text) * 1000;
    } else {
      const at = Date.parse(text);
      if (!Number.isFinite(at)) return 0;
      ms = at - now;
    }
    if (!Number.isFinite(ms)) return ms > 0 ? MAX_DELAY_MS : 0;
    return Math.min(MAX_DELAY_MS, Math.max(0, Math.round(ms)));
  }

  // Wait after the n-th failure in a row: exponential from 4 s, capped at 180 s, with up to
  // a quarter of jitter; never shorter than the server's own Retry-After delay.
  function backoffDelay(count, retryAfter, random) {
    const n = Math.max(0, Math.floor(count));
    const base = Math.min(180000, 2000 * 2 ** Math.min(n, 7));
    const jittered = base * (1 + random / 4);
    return Math.ceil(Math.max(Number(retryAfter) || 0, jittered));
  }

  // Step name of a server request for diagnostics and timing reports.
  function stepName(action, fields) {
    const f = fields && typeof fields === "object" ? fields : {};
    if (action === "content") {
      if (f.draft_id != null) return "drafts";
      if (f.attachment_id != null) return "attachment";
      return "body";
    }
    if (action === "sync" && f.collection === "drafts") return "drafts";
    return action;
  }

  function diagnosticCode(code) {
    return typeof code === "string" && /^[a-z_]{1,48}$/.test(code) ? code : "program_error";
  }

  // How a cycle failure shows: "auth_required", "full", "offline" or "error".
  function classifyFailure(error) {
    const code = error && error.code;
    const status = (error && (error.status || error.http)) || 0;
    if (status === 401 || AUTH_CODES.has(code)) return "auth_required";
    if (code === "full" || code === "quota") return "full";
    if (code === "network") return "offline";
    return "error";
  }

  const isNonEmptyString = (value) => typeof value === "string" && value.length > 0;

  // The server's account list: unique non-empty ids, a Boolean `write`, unique folder ids.
  function validAccountList(accounts) {
    if (!Array.isArray(accounts)) return false;
    const ids = new Set();
    for (const account of accounts) {
      if (!account || typeof account !== "object" || !isNonEmptyString(account.id)) return false;
      if (ids.has(account.id)) return false;
      ids.add(account.id);
      if (typeof account.write !== "boolean" || !Array.isArray(account.folders)) return false;
      const folders = new Set();
      for (const folder of account.folders) {
        if (!folder || typeof folder !== "object" || !isNonEmptyString(folder.id)) return false;
        if (folders.has(folder.id)) return false;
        folders.add(folder.id);
      }
    }
    return true;
  }

  const folderIdsOf = (account) => (account.folders || []).map((folder) => folder.id);

  function savedFolderIds(entry) {
    const list = Array.isArray(entry && entry.folders) ? entry.folders : [];
    return list
      .map((folder) => (typeof folder === "string" ? folder : folder && folder.id))
      .filter(isNonEmptyString);
  }

  // The automatic-mode selection for the current account list and the saved settings.
  function selectionFor(accounts, saved) {
    if (!saved || typeof saved !== "object") return { excluded: [], partial: [] };
    if (saved.selection != null) {
      const selection = saved.selection;
      const okExcluded = Array.isArray(selection.excluded) && selection.excluded.every(isNonEmptyString);
      const okPartial = Array.isArray(selection.partial) && selection.partial.every((entry) =>
        entry && typeof entry === "object" && isNonEmptyString(entry.account) &&
        Array.isArray(entry.folders) && entry.folders.length > 0 && entry.folders.every(isNonEmptyString));
      if (!okExcluded || !okPartial) throw failure("storage");
      return {
        excluded: selection.excluded.slice(),
        partial: selection.partial.map((entry) => ({ account: entry.account, folders: entry.folders.slice() })),
      };
    }
    // Settings saved before selections existed: what was saved is what was chosen.
    const chosen = Array.isArray(saved.scopes) ? saved.scopes : Array.isArray(saved.accounts) ? saved.accounts : [];
    const byId = new Map();
    for (const entry of chosen) {
      const id = entry && (entry.account != null ? entry.account : entry.id);
      if (isNonEmptyString(id)) byId.set(id, savedFolderIds(entry));
    }
    const excluded = [];
    const partial = [];
    for (const account of accounts || []) {
      const folders = byId.get(account.id);
      if (!folders || folders.length === 0) {
        excluded.push(account.id);
        continue;
      }
      const current = new Set(folderIdsOf(account));
      const same = folders.length === current.size && folders.every((id) => current.has(id));
      if (!same) partial.push({ account: account.id, folders: folders.slice() });
    }
    return { excluded, partial };
  }

  // Scopes to synchronise: every account not excluded, with its current folders, restricted
  // to the partial entry's folders when there is one; accounts left without folders drop out.
  function selectedScopes(accounts, selection) {
    const excluded = new Set((selection && selection.excluded) || []);
    const partial = new Map(((selection && selection.partial) || []).map((entry) => [entry.account, new Set(entry.folders)]));
    const scopes = [];
    for (const account of accounts || []) {
      if (excluded.has(account.id)) continue;
      let folders = folderIdsOf(account);
      const only = partial.get(account.id);
      if (only) folders = folders.filter((id) => only.has(id));
      if (folders.length) scopes.push({ account: account.id, folders });
    }
    return scopes;
  }

  function bytesToBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_SLICE));
    }
    return btoa(text);
  }

  function base64ToBytes(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function hex(buffer) {
    const bytes = new Uint8Array(buffer);
    let out = "";
    for (const byte of bytes) out += byte.toString(16).padStart(2, "0");
    return out;
  }

  async function sha256Hex(bytes) {
    return hex(await crypto.subtle.digest("SHA-256", bytes));
  }

  function mimeOf(response) {
    return (response.headers.get("content-type") || "").split(";")[0].trim().toLowerCase();
  }

  const pure = {
    failure, parseRetryAfter, backoffDelay, stepName, diagnosticCode, classifyFailure,
    validAccountList, selectionFor, selectedScopes, bytesToBase64, base64ToBytes,
  };

  // ---------------------------------------------------------------------------------------
  // Where the script runs
  // ---------------------------------------------------------------------------------------

  if (typeof window === "undefined" || window.top !== window || location.protocol !== "https:" ||
      location.pathname !== PAGE_PATH) {
    return;
  }

  const isDetail = location.hash.startsWith("#detail/");
  const messageWindowQuery = new URLSearchParams(location.search).has("ek_okno_zpravy");
  // The local mail page has no online session of its own, so no online user id.
  const onlineUser = null;
  const port = window.VantorelleLorivanOffline || null;

  // ---------------------------------------------------------------------------------------
  // Bridge state
  // ---------------------------------------------------------------------------------------

  const pending = new Map(); // id -> { resolve, reject, timer }
  let generation = 0;
  let profile = null; // { handle, identity: { tenant_id, user_id } }
  let lease = null;

  function rpc(method, args = {}, timeout = CALL_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      if (!port) {
        reject(failure("unsupported"));
        return;
      }
      const id = crypto.randomUUID();
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(failure("native_timeout"));
      }, timeout);
      pending.set(id, { resolve, reject, timer });
      try {
        port.postMessage(JSON.stringify({ v: 1, id, method, args }));
      } catch (error) {
        clearTimeout(timer);
        pending.delete(id);
        if (error && typeof error === "object" && error.code === undefined) {
          error.code = /^[a-z_]{1,48}$/.test(String(error.message)) ? error.message : "unsupported";
          error.status = 0;
        }
        reject(error);
      }
    });
  }

  // Runs a call and turns its answer into "locked" when the profile was invalidated meanwhile.
  function guarded(promise, gen) {
    return promise.then(
      (result) => {
        if (gen !== generation) throw failure("locked");
        return result;
      },
      (error) => {
        if (gen !== generation) throw failure("locked");
        throw error;
      },
    );
  }

  // Profile mode: the open profile's handle travels with the call. A "locked" answer while
  // the same profile is still open means the store no longer knows the handle (it was
  // started again, or the copy moved): the page drops it and opens its profile again.
  function store(method, args = {}, timeout = CALL_TIMEOUT_MS) {
    if (!profile) return Promise.reject(failure("locked"));
    const gen = generation;
    const handle = profile.handle;
    return guarded(rpc(method, { ...args, profile: handle }, timeout), gen).catch((error) => {
      if (error && error.code === "locked" && gen === generation && profile && profile.handle === handle) {
        lostFromOutside();
      }
      throw error;
    });
  }

  // Lease mode: profile and lease; only the running cycle makes these calls.
  function write(method, args = {}, timeout = CALL_TIMEOUT_MS) {
    if (!profile || !lease) return Promise.reject(failure("locked"));
    return guarded(rpc(method, { ...args, profile: profile.handle, lease }, timeout), generation);
  }

  function receive(event) {
    let message;
    try {
      message = JSON.parse(event && event.data);
    } catch {
      return;
    }
    if (!message || typeof message !== "object" || message.v !== 1) return;
    if (message.event === "locked") {
      // With a profile open the lock came from outside this page: a store process that
      // failed and was started again knows none of the old handles. The page opens its
      // profile again; a copy really locked (another user's proof) refuses that unlock.
      if (!!profile && !isDetail) lostFromOutside();
      else invalidate("locked");
      return;
    }
    if (typeof message.id !== "string") return;
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    clearTimeout(call.timer);
    if (message.ok === true) call.resolve(message.result);
    else call.reject(failure(isNonEmptyString(message.code) ? message.code : "storage"));
  }

  if (port) port.onmessage = receive;

  let broadcast = null;
  try {
    broadcast = new BroadcastChannel(BROADCAST_NAME);
  } catch {
    broadcast = null;
  }
  function post(type) {
    try {
      broadcast && broadcast.postMessage({ type });
    } catch {
      // another page missing a note is harmless; it refreshes on its own triggers
    }
  }

  // ---------------------------------------------------------------------------------------
  // Engine state
  // ---------------------------------------------------------------------------------------

  const initialState = () => ({
    enabled: false, ready: false, status: "unavailable", lastSyncAt: null, pendingCount: 0,
    usedBytes: 0, progress: 0, missing: 0, failed: 0, estimateMinutes: 0, authSince: 0, failedAt: 0,
  });
  let state = initialState();

  let caps = null;
  let csrf = null;
  let sessionIdentity = null;
  let active = null; // promise of the running sync
  let running = false; // a cycle (not only an enrolment) is under way
  let cycleAbort = null;
  let retryTimer = 0;
  let failures = 0;
  let again = false;
  let canEnroll = false;
  let starting = true;
  let urgent = null;
  let backoffUntil = 0;
  let authSince = 0;
  let authRequested = false;
  let refreshDue = 0;
  let lastPaint = -Infinity;
  let locationShown = false;
  let storageWake = null;
  const liveRequests = new Set();

  let releaseStartup;
  const startupSettled = new Promise((resolve) => { releaseStartup = resolve; });

  const copyState = () => ({ ...state });
  const storagePaused = () => !!(port && port.storagePaused);

  function paintLabels() {
    const label = LABELS[state.status] || LABELS.error;
    for (const element of document.querySelectorAll("[data-lv-state]")) element.textContent = label;
  }

  function setState(patch) {
    const next = { ...state, ...patch };
    const changed = Object.keys(next).some((key) => next[key] !== state[key]);
    state = next;
    if (!changed) return;
    paintLabels();
    window.dispatchEvent(new CustomEvent("vantorelle:offline-state", { detail: copyState() }));
  }

  const count = (value) => (Number.isFinite(value) && value >= 0 ? value : 0);

  async function refreshState(status) {
    if (!profile) return copyState();
    const stats = await store("stats");
    const s = stats && typeof stats === "object" ? stats : {};
    const patch = {
      enabled: true,
      ready: s.ready === true,
      pendingCount: count(s.pendingCount),
      usedBytes: count(s.usedBytes),
      lastSyncAt: typeof s.lastSyncAt === "string" ? s.lastSyncAt : null,
      missing: count(s.missing),
      failed: count(s.failed),
      estimateMinutes: count(s.estimateMinutes),
    };
    if (status) patch.status = status;
    setState(patch);
    return copyState();
  }

  function changedLocally() {
    post("changed");
    window.dispatchEvent(new Event("lorivan-changed"));
  }

  // Repaint notice while pages and downloads arrive: at most once per 2 s.
  function paintNotice() {
    const now = Date.now();
    if (now - lastPaint < PAINT_NOTICE_MS) return;
    lastPaint = now;
    changedLocally();
  }

  function clearRetry() {
    if (retryTimer) clearTimeout(retryTimer);
    retryTimer = 0;
  }

  function scheduleRetry(ms) {
    clearRetry();
    retryTimer = setTimeout(() => {
      retryTimer = 0;
      sync({ reason: "retry" });
    }, ms);
  }

  function abortRequests() {
    for (const controller of liveRequests) controller.abort();
  }

  function invalidate(status = "locked") {
    generation++;
    // A lock, a clear or a logout, own or another page's, ends a reopening still waiting.
    stopReopen();
    canEnroll = false;
    urgent = null;
    backoffUntil = 0;
    authSince = 0;
    clearRetry();
    abortRequests();
    if (cycleAbort) cycleAbort.abort();
    profile = null;
    csrf = null;
    sessionIdentity = null;
    again = false;
    state = { ...initialState(), status };
    paintLabels();
    window.dispatchEvent(new CustomEvent("vantorelle:offline-state", { detail: copyState() }));
    window.dispatchEvent(new Event("lorivan-locked"));
  }

  // ---------------------------------------------------------------------------------------
  // Server requests
  // ---------------------------------------------------------------------------------------

  const currentIdentity = () => (profile ? profile.identity : sessionIdentity);

  function sameIdentity(reply, identity) {
    return !!identity && reply.tenant_id === identity.tenant_id && reply.user_id === identity.user_id;
  }

  // One POST to the synchronisation endpoint. `file` asks for a binary reply streamed into a
  // blob: { ref, revision, expect: { sha256, bytes } | null, progress: Boolean, arrived?: called
  // once every byte is read, before the last store call }.
  // `upload` sends the fields as multipart form data with the bytes as the part "file".
  async function request(action, fields = {}, options = {}) {
    const gen = generation;
    const step = stepName(action, fields);
    const controller = new AbortController();
    const outer = cycleAbort ? cycleAbort.signal : null;
    const onOuterAbort = () => controller.abort();
    if (outer) {
      if (outer.aborted) controller.abort();
      else outer.addEventListener("abort", onOuterAbort);
    }
    liveRequests.add(controller);
    let timer = 0;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    };
    arm();
    let http = 0;
    let delay;
    let response = null;
    try {
      const identity = currentIdentity();
      const body = { v: 1, ...fields };
      if (action !== "session" && identity) {
        body.tenant_id = identity.tenant_id;
        body.user_id = identity.user_id;
      }
      const headers = { "X-Lorivan-Offline": "1", "X-Lorivan-Desktop": "1" };
      if (action !== "session" && csrf) headers["X-CSRF-Token"] = csrf;
      let payload;
      if (options.upload) {
        payload = new FormData();
        for (const [key, value] of Object.entries(body)) payload.append(key, String(value));
        payload.append("file", new Blob([options.upload], { type: "application/octet-stream" }), "attachment");
      } else {
        headers["Content-Type"] = "application/json";
        payload = JSON.stringify(body);
      }
      response = await fetch(ENDPOINT + action, {
        method: "POST",
        credentials: "same-origin",
        cache: "no-store",
        redirect: "manual",
        referrerPolicy: "same-origin",
        headers,
        body: payload,
        signal: controller.signal,
      });
      if (gen !== generation) throw failure("locked");
      http = response.status;
      const retryAfter = response.headers.get("Retry-After");
      if (retryAfter !== null && retryAfter.trim() !== "") delay = parseRetryAfter(retryAfter, Date.now());

      if (response.type === "opaqueredirect") throw failure("auth_required", 401);
      let sameOrigin = false;
      try {
        sameOrigin = new URL(response.url).origin === location.origin;
      } catch {
        sameOrigin = false;
      }
      if (!sameOrigin || response.redirected) throw failure("unexpected_response", http);
      const mime = mimeOf(response);
      if (action === "session" && response.ok && mime === "text/html") throw failure("auth_required", 401);

      if (options.file && response.ok) {
        return await receiveFile(response, options.file, gen, arm);
      }
      if (mime !== "application/json") throw failure("unexpected_response", http);

      const reply = await response.json();
      if (gen !== generation) throw failure("locked");
      if (!reply || typeof reply !== "object" || Array.isArray(reply)) throw failure("unexpected_response", http);
      if (!response.ok || reply.ok !== true) {
        if (reply.code === "mail_revoked" && !(profile && sameIdentity(reply, profile.identity))) {
          throw failure("identity_changed", http);
        }
        const code = isNonEmptyString(reply.code) ? reply.code : "unavailable";
        throw failure(code, 0, { account: typeof reply.account_id === "string" ? reply.account_id : undefined });
      }
      if (reply.v !== 1 || reply.tenant_id == null || reply.user_id == null) {
        throw failure("unexpected_response", http);
      }
      if (action !== "session") {
        const expected = profile ? profile.identity : identity;
        if (!sameIdentity(reply, expected)) throw failure("identity_changed", http);
      }
      return reply;
    } catch (raw) {
      let error = raw;
      if (gen !== generation) error = failure("locked");
      else if (!error || typeof error !== "object" || typeof error.code !== "string") {
        error = error && error.name === "SyntaxError"
          ? failure("unexpected_response", http)
          : failure("network", 0);
      }
      if (!error.status && http >= 400) error.status = http;
      if (error.step === undefined) error.step = step;
      if (error.http === undefined) error.http = http;
      if (error.box === undefined && typeof fields.account_id === "string") error.box = fields.account_id;
      if (delay !== undefined && (error.status === 429 || error.status >= 500) && error.delay === undefined) {
        error.delay = delay;
      }
      throw error;
    } finally {
      clearTimeout(timer);
      liveRequests.delete(controller);
      if (outer) outer.removeEventListener("abort", onOuterAbort);
    }
  }

  // Streams a binary reply into a store blob, checking the announced size and digest.
  async function receiveFile(response, file, gen, arm) {
    const http = response.status;
    const corrupt = () => failure("corrupt_file", 0, { http });
    const reader = response.body ? response.body.getReader() : null;
    try {
      if (mimeOf(response) !== "application/octet-stream" || !reader) throw corrupt();
      const revision = response.headers.get("X-LV-Revision");
      const digest = response.headers.get("X-LV-SHA256");
      const lengthText = response.headers.get("X-LV-Bytes");
      if (revision === null || revision !== String(file.revision)) throw corrupt();
      if (digest === null || !/^[0-9a-f]{64}$/.test(digest)) throw corrupt();
      if (lengthText === null || !/^\d+$/.test(lengthText)) throw corrupt();
      const bytes = Number(lengthText);
      if (!Number.isSafeInteger(bytes)) throw corrupt();
      if (file.expect && (file.expect.sha256 !== digest || file.expect.bytes !== bytes)) throw corrupt();

      // The network hands over chunks far smaller than a store part: they are gathered into
      // full parts (fewer calls to the store), and a chunk that holds whole parts itself is
      // sent from where it lies. The first part starts the transfer and the last one ends
      // it, so a file of one part costs a single call. The part that completes the file
      // waits for the end of the stream: a byte more than announced must still fail before
      // anything is finished.
      let transfer = null;
      let offset = 0;
      let received = 0;
      const gathered = new Uint8Array(Math.min(PART_BYTES, bytes));
      let filled = 0;
      let finished = null;
      // The part is encoded at once, so its buffer may be refilled while the call is out.
      const storePart = async (part, last) => {
        arm();
        const at = offset;
        offset += part.length;
        const data = bytesToBase64(part);
        if (transfer === null) {
          const begun = await write("beginBlob", { ref: file.ref, bytes, sha256: digest, data, finish: last });
          if (last) finished = begun;
          else if (begun && begun.transfer != null) transfer = begun.transfer;
          else throw failure("storage");
        } else {
          const answer = await write("appendBlob", { transfer, offset: at, data, finish: last });
          if (last) finished = answer;
        }
        if (file.progress) {
          window.dispatchEvent(new CustomEvent("lv-part", { detail: { ...file.ref, offset: at + part.length, bytes } }));
        }
      };
      for (;;) {
        const { done, value } = await reader.read();
        if (gen !== generation) throw failure("locked");
        if (done) break;
        const chunk = value instanceof Uint8Array ? value : new Uint8Array(value);
        if (received + chunk.length > bytes) throw corrupt();
        received += chunk.length;
        let at = 0;
        while (at < chunk.length) {
          if (filled === 0 && chunk.length - at >= PART_BYTES && offset + PART_BYTES < bytes) {
            await storePart(chunk.subarray(at, at + PART_BYTES), false);
            at += PART_BYTES;
            continue;
          }
          const take = Math.min(gathered.length - filled, chunk.length - at);
          gathered.set(chunk.subarray(at, at + take), filled);
          filled += take;
          at += take;
          if (filled === gathered.length && offset + filled < bytes) {
            await storePart(gathered, false);
            filled = 0;
          }
        }
      }
      if (offset + filled !== bytes) throw corrupt();
      // Every byte is here: the request no longer holds a place while the store writes.
      if (file.arrived) file.arrived();
      await storePart(gathered.subarray(0, filled), true);
      if (!finished || finished.sha256 !== digest) throw corrupt();
      return { sha256: digest, bytes };
    } finally {
      if (reader) reader.cancel().catch(() => {});
    }
  }

  async function openSession() {
    const reply = await request("session", {});
    if (!isNonEmptyString(reply.csrf)) throw failure("unexpected_response", 0, { step: "session", http: 200 });
    const mismatch = (onlineUser != null && reply.user_id !== onlineUser) ||
      (profile && !sameIdentity(reply, profile.identity));
    if (mismatch) throw failure("identity_changed", 0, { step: "session", http: 200 });
    csrf = reply.csrf;
    sessionIdentity = { tenant_id: reply.tenant_id, user_id: reply.user_id };
    return reply;
  }

  async function accountInfo() {
    const reply = await request("info", {});
    if (!validAccountList(reply.accounts)) throw failure("unexpected_response", 0, { step: "info", http: 200 });
    return reply;
  }

  // A validated session and account list (`lvLocal.setup`).
  async function setup() {
    const gen = generation;
    await openSession();
    const info = await accountInfo();
    if (gen !== generation) throw failure("locked");
    return info;
  }

  // ---------------------------------------------------------------------------------------
  // Configuration and enrolment
  // ---------------------------------------------------------------------------------------

  const automatic = () => !!caps && caps.automaticScopes === 1;

  async function configure(settings, first = false) {
    const gen = generation;
    await openSession();
    const info = await accountInfo();
    if (gen !== generation) throw failure("locked");
    const accounts = info.accounts;
    let chosen = settings && typeof settings === "object" ? { ...settings } : {};
    if (first) {
      if (profile) return;
      chosen = { days: 0, maxBytes: 0, files: true, selection: { excluded: [], partial: [] } };
    }
    if (automatic()) chosen.scopes = selectedScopes(accounts, chosen.selection || { excluded: [], partial: [] });
    const scopes = Array.isArray(chosen.scopes) ? chosen.scopes : [];
    const byId = new Map(accounts.map((account) => [account.id, new Set(folderIdsOf(account))]));
    for (const scope of scopes) {
      const folders = scope && byId.get(scope.account);
      const listed = scope && Array.isArray(scope.folders) ? scope.folders : null;
      if (!folders || !listed || !listed.every((id) => folders.has(id))) throw failure("folder_changed");
    }
    chosen.scopes = scopes;
    if (profile) {
      await store("configure", { settings: chosen, accounts });
    } else {
      const args = { identity: { ...sessionIdentity }, settings: chosen, accounts };
      if (first) args.automatic = true;
      const answer = await guarded(rpc("enroll", args, LONG_CALL_TIMEOUT_MS), gen);
      if (first && answer && answer.disabled === true) {
        setState({ status: "disabled" });
        return;
      }
      if (!answer || answer.handle == null || answer.handle === "") throw failure("locked");
      profile = { handle: answer.handle, identity: answer.identity };
      if (!answer.identity || !sameIdentity(answer.identity, sessionIdentity)) {
        await lock();
        throw failure("identity_changed");
      }
    }
    await refreshState("offline");
    post("changed");
    if (!first) sync({ reason: "manual" });
  }

  // ---------------------------------------------------------------------------------------
  // Start-up
  // ---------------------------------------------------------------------------------------

  function capabilitiesAccepted(value) {
    return !!value && value.version === 1 && value.secureStorage === true && value.persistentShell === true &&
      (value.platform === "windows" || value.platform === "android");
  }

  function showOfflineElements() {
    for (const element of document.querySelectorAll("[data-lv-offline]")) element.hidden = false;
  }

  function waitForStorage() {
    return new Promise((resolve) => {
      const timer = setTimeout(() => { storageWake = null; resolve(); }, STORAGE_WAIT_MS);
      storageWake = () => { clearTimeout(timer); storageWake = null; resolve(); };
    });
  }

  function retryStorage() {
    if (storageWake) storageWake();
  }

  async function openProfile() {
    for (;;) {
      try {
        const offered = await rpc("capabilities");
        if (!capabilitiesAccepted(offered)) throw failure("unsupported");
        caps = offered;
        showOfflineElements();
        const answer = await rpc("unlock", { user_id: onlineUser, interactive: true }, LONG_CALL_TIMEOUT_MS);
        if (answer === null || answer === undefined || (answer && answer.disabled === true)) {
          setState({ status: "disabled" });
          canEnroll = answer == null && caps.automaticScopes === 1 && !isDetail && !messageWindowQuery;
          if (canEnroll) {
            try {
              await configure(null, true);
            } catch (error) {
              if (error.code === "locked" || error.code === "identity_changed") invalidate();
              else await failed(error);
            }
          }
          return;
        }
        if (answer.handle == null || answer.handle === "" || !answer.identity) throw failure("locked");
        profile = { handle: answer.handle, identity: answer.identity };
        if (onlineUser != null && onlineUser !== answer.identity.user_id) {
          await lock();
          return;
        }
        await refreshState("offline");
        return;
      } catch (error) {
        if (error && error.code === "location" && !profile && !canEnroll) {
          if (!locationShown) {
            locationShown = true;
            setState({ status: "location" });
            releaseStartup();
          }
          await waitForStorage();
          continue;
        }
        if (profile) setState({ status: storagePaused() ? "location" : "locked" });
        else setState({ status: error && error.code === "unsupported" ? "unavailable" : "locked" });
        return;
      }
    }
  }

  const init = openProfile().finally(() => {
    starting = false;
    releaseStartup();
  });

  // Reopening after an outside lock: a few tries a minute at most, so a store that keeps
  // failing does not keep the page busy.
  let reopenTimer = 0;
  let reopenWanted = false; // the profile was lost from outside and is not open again yet
  const reopenTimes = [];

  // The store refused the open profile: the status says "locked" until it is open again.
  function lostFromOutside() {
    invalidate("locked");
    reopenWanted = true;
    scheduleReopen();
  }

  function stopReopen() {
    reopenWanted = false;
    if (reopenTimer) clearTimeout(reopenTimer);
    reopenTimer = 0;
  }

  function scheduleReopen() {
    const now = Date.now();
    while (reopenTimes.length && now - reopenTimes[0] > REOPEN_WINDOW_MS) reopenTimes.shift();
    if (reopenTimer || reopenTimes.length >= REOPEN_TRIES) return;
    reopenTimes.push(now);
    reopenTimer = setTimeout(async () => {
      reopenTimer = 0;
      // While the data disk is away the wait goes on: the channel's "reconnect" comes back
      // through `sync`, which schedules the reopening again.
      if (profile || starting || !reopenWanted || storagePaused()) return;
      const seen = generation;
      starting = true;
      try {
        await openProfile();
      } finally {
        starting = false;
      }
      if (!profile || generation !== seen) return;
      reopenWanted = false;
      post("changed");
      window.dispatchEvent(new Event("lorivan-reopened"));
      if (!isDetail) sync({ reason: "startup" });
    }, REOPEN_DELAY_MS);
  }

  // ---------------------------------------------------------------------------------------
  // Cycles
  // ---------------------------------------------------------------------------------------

  function sync(options = {}) {
    const reason = (options && options.reason) || "manual";
    const priority = options && isNonEmptyString(options.priorityAccount) ? options.priorityAccount : null;
    if (priority) urgent = priority;
    // A profile lost from outside whose reopening ran out of tries is tried again.
    if (!profile && reopenWanted && !starting && !storagePaused()) scheduleReopen();
    if (storagePaused() || starting || (!profile && !canEnroll) || Date.now() < backoffUntil) {
      return Promise.resolve({ status: "deferred" });
    }
    if (active) {
      if (running && AGAIN_REASONS.has(reason) && !priority) again = true;
      return active;
    }
    clearRetry();
    refreshDue = Date.now() + REFRESH_DUE_MS;
    active = runCycles().finally(() => { active = null; });
    return active;
  }

  async function runCycles() {
    try {
      if (canEnroll && !profile) {
        await configure(null, true);
        window.dispatchEvent(new Event("lorivan-changed"));
        if (!profile) return { status: "deferred" };
      }
      for (;;) {
        again = false;
        running = true;
        let status;
        try {
          status = await cycle();
        } finally {
          running = false;
        }
        if (status === "ok" && again && profile) continue;
        return { status };
      }
    } catch (error) {
      return { status: await failed(error) };
    }
  }

  async function cycle() {
    const granted = await store("acquire");
    if (!granted || typeof granted !== "object" || granted.lease == null || granted.lease === "") {
      scheduleRetry(LEASE_BUSY_RETRY_MS);
      return "deferred";
    }
    lease = granted.lease;
    const controller = new AbortController();
    cycleAbort = controller;
    let renewalFailure = null;
    const renewal = setInterval(() => {
      write("renew").catch((error) => {
        if (!renewalFailure) renewalFailure = error && error.code ? error : failure("storage");
        controller.abort();
      });
    }, LEASE_RENEW_MS);
    const checkAbort = () => {
      if (controller.signal.aborted) throw renewalFailure || failure("network");
    };
    try {
      return await cycleBody(checkAbort);
    } catch (raw) {
      const error = renewalFailure || raw;
      if (!profile) return "deferred";
      if (error.code === "account_revoked" && isNonEmptyString(error.account)) {
        await write("revoke", { account: error.account });
        changedLocally();
        throw error;
      }
      if (error.code === "mail_revoked") {
        const handle = profile.handle;
        invalidate();
        post("lock");
        try {
          await rpc("revokeAll", { profile: handle });
        } catch {
          // the profile is gone from this page either way; the store retries on its side
        }
        return "auth_required";
      }
      if (error.code === "identity_changed") {
        await lock();
        return "auth_required";
      }
      throw error;
    } finally {
      clearInterval(renewal);
      if (profile && lease) {
        try {
          await write("release");
        } catch {
          // an unreleased lease expires in the store
        }
      }
      lease = null;
      if (cycleAbort === controller) cycleAbort = null;
    }
  }

  async function cycleBody(checkAbort) {
    setState({ status: "syncing", progress: 0 });
    await openSession();
    const info = await accountInfo();
    checkAbort();
    const accounts = info.accounts;
    const writable = new Map(accounts.map((account) => [account.id, account.write === true]));

    let plan = null;
    if (automatic()) {
      const saved = await store("settings");
      const selection = selectionFor(accounts, saved);
      plan = {
        selection,
        scopes: selectedScopes(accounts, selection),
        selectionRevision: saved && typeof saved === "object" ? saved.selectionRevision : undefined,
      };
    }
    const reconciled = await write("reconcile", plan ? { accounts, ...plan } : { accounts });
    checkAbort();
    const scopes = reconciled && Array.isArray(reconciled.scopes) ? reconciled.scopes : [];
    if (plan) {
      const allowed = new Map(plan.scopes.map((scope) => [scope.account, new Set(scope.folders)]));
      for (const scope of scopes) {
        const folders = scope && allowed.get(scope.account);
        if (!folders || !(Array.isArray(scope.folders) ? scope.folders : []).every((id) => folders.has(id))) {
          throw failure("selection_changed");
        }
      }
    }
    const revoked = reconciled && Array.isArray(reconciled.revoked) ? reconciled.revoked : [];
    if (revoked.length || (reconciled && reconciled.changed === true)) changedLocally();

    const withFolders = scopes.filter((scope) => scope && isNonEmptyString(scope.account) &&
      Array.isArray(scope.folders) && scope.folders.length > 0);
    const priorityStep = async () => {
      if (!urgent) return;
      const account = urgent;
      urgent = null;
      if (!withFolders.some((scope) => scope.account === account)) return;
      await downloads(account, 8, true);
      changedLocally();
    };

    await priorityStep();
    let unfinished = false;
    const pendingAccounts = [];
    for (const scope of withFolders) {
      checkAbort();
      if (await pull(scope)) unfinished = true;
      await priorityStep();
      if (writable.get(scope.account)) {
        if (await replay(scope.account)) {
          if (await pull(scope)) unfinished = true;
        }
        await syncDrafts(scope.account);
        await priorityStep();
      }
      pendingAccounts.push(scope.account);
      if (!again) await downloads(scope.account, 2, false);
    }

    const deadline = Date.now() + (unfinished ? SHORT_DEADLINE_MS : LONG_DEADLINE_MS);
    await refreshState();
    // Batches of 8 for each pending account in turn, asked for while the last batch's
    // requests still run; an account leaves the pass when a batch brings fewer than 8 and no
    // priority account or user trigger waits. No batch is asked for at the deadline or on
    // `again`; a priority account stops the run at the next job boundary, and its step runs
    // before the run goes on.
    const remaining = pendingAccounts.slice();
    let turn = 0;
    const nextAccount = () => {
      if (!remaining.length || again || Date.now() >= deadline) return null;
      const at = turn % remaining.length;
      turn = at + 1;
      return remaining[at];
    };
    const figures = figureFeed();
    const batchDone = (account, fresh) => {
      if (fresh > 0) figures.soon();
      if (fresh < 8 && !urgent && !again) {
        const at = remaining.indexOf(account);
        if (at >= 0) {
          remaining.splice(at, 1);
          if (at < turn) turn--;
        }
      }
    };
    try {
      while (remaining.length && !again && Date.now() < deadline) {
        checkAbort();
        await priorityStep();
        await downloadRun(8, false, nextAccount, batchDone);
      }
    } finally {
      await figures.settled();
    }
    await priorityStep();

    authSince = 0;
    authRequested = false;
    failures = 0;
    if (again) return "ok";
    if (unfinished || remaining.length) {
      await refreshState("syncing");
      scheduleRetry(PARTIAL_RETRY_MS);
      return "partial";
    }
    await write("complete", { at: new Date().toISOString() });
    await refreshState("ok");
    post("changed");
    return "ok";
  }

  // The figures shown while downloads run: asked for after batches, one `stats` call at a
  // time and none sooner than FIGURES_MS after the last, never awaited by the download loop
  // (the store answers one page's calls in order, so a figure asked for after a batch
  // counts it). `settled` cancels what waits and lets the call out finish.
  function figureFeed() {
    let out = null;
    let timer = 0;
    let last = -Infinity;
    let wanted = false;
    let ended = false;
    const soon = () => {
      wanted = true;
      if (ended || timer || out) return;
      const wait = last + FIGURES_MS - Date.now();
      if (wait <= 0) start();
      else timer = setTimeout(start, wait);
    };
    const start = () => {
      timer = 0;
      if (ended || !wanted) return;
      wanted = false;
      last = Date.now();
      out = refreshState().catch(() => {}).finally(() => {
        out = null;
        if (wanted) soon();
      });
    };
    return {
      soon,
      async settled() {
        ended = true;
        clearTimeout(timer);
        timer = 0;
        if (out) await out;
      },
    };
  }

  // Message pages of one account: at most three per call. True when work is left over.
  async function pull(scope) {
    const account = scope.account;
    const position = await store("position", { account });
    let cursor = position && typeof position.cursor === "string" ? position.cursor : null;
    let reset = false;
    let restarted = false;
    let pages = 0;
    for (;;) {
      const fields = {
        account_id: account,
        folder_ids: scope.folders,
        days: Number.isFinite(scope.days) ? scope.days : 0,
        limit: PAGE_LIMIT,
        counts: true,
      };
      if (cursor) fields.cursor = cursor;
      let batch;
      try {
        batch = await request("sync", fields);
      } catch (error) {
        // An expired cursor, also that of a rebuild left unfinished by an earlier cycle,
        // starts the listing again from no cursor. Once per call: a cursor that expires
        // again in the same call fails the cycle instead of looping.
        if (error.code === "cursor_expired" && cursor && !restarted) {
          cursor = null;
          reset = true;
          restarted = true;
          continue;
        }
        throw error;
      }
      if (typeof batch.next_cursor !== "string" || batch.account_id !== account) {
        throw failure("unexpected_response", 0, { step: "sync", http: 200, box: account });
      }
      await write("page", { account, batch, reset, previous: cursor });
      reset = false;
      const added = Array.isArray(batch.upserts) ? batch.upserts.length : 0;
      const removed = Array.isArray(batch.removed) ? batch.removed.length : 0;
      if (added) setState({ progress: state.progress + added });
      if (added || removed) paintNotice();
      pages++;
      if (batch.has_more !== true) return false;
      if (pages >= PAGES_PER_CYCLE || again || urgent) return true;
      cursor = batch.next_cursor;
      await downloads(account, 2, false);
    }
  }

  function jobFields(account, job) {
    const fields = { account_id: account, message_id: job.message_id, body_revision: job.body_revision };
    if (job.attachment_id != null) fields.attachment_id = job.attachment_id;
    return fields;
  }

  // At most `count` of the works given to the returned runner run at once. A work is handed
  // a `release` that gives its place to the next one before the work ends (a file whose
  // bytes have all arrived no longer holds a request while the store writes it).
  function limiter(count) {
    let free = count;
    const waiting = [];
    return async (work) => {
      if (free > 0) free--;
      else await new Promise((resolve) => waiting.push(resolve));
      let held = true;
      const release = () => {
        if (!held) return;
        held = false;
        const next = waiting.shift();
        if (next) next();
        else free++;
      };
      try {
        return await work(release);
      } finally {
        release();
      }
    };
  }

  // A job as the store hands it out again and again until it is stored or marked missing.
  const jobKey = (account, job) => JSON.stringify([account, job.message_id, job.attachment_id ?? null, job.body_revision]);
  const NOT_STARTED = Symbol("not started");

  // Bodies and files the store wants, in batches of `limit` asked for one after another:
  // `nextAccount()` names the account of the next batch (null: no more), `batchDone(account,
  // fresh)` hears how many new jobs it brought. Up to CONTENT_REQUESTS requests are out at
  // once, and they stay out across batch boundaries: the next batch is asked for while the
  // last one's jobs still wait for requests or run, never more than one batch ahead. One lane per
  // message: a message's own jobs go one after another, also when a batch boundary splits
  // them, so its "content_changed" skips the rest of it for the whole run. No job starts
  // and no batch is asked for once a user trigger or a priority account waits (the next job
  // boundary) or the cycle aborts; a failure that ends the cycle lets the jobs in flight
  // finish, starts no others, and is thrown when they have. Returns the jobs started.
  async function downloadRun(limit, priorityOnly, nextAccount, batchDone = () => {}) {
    const requestsOut = limiter(CONTENT_REQUESTS);
    const lanes = new Map(); // account + message -> { account, jobs: [{ job, key }] }
    const unsettled = new Set(); // jobs handed out in this run and not yet stored or given up
    const passedOver = new Set(); // jobs of a message that went stale in this run
    const stale = new Set();
    let waiting = 0; // jobs handed out and not yet started
    let asking = false;
    let exhausted = false;
    let stopped = null;
    let attempted = 0;
    let lanesOut = 0;
    let finish;
    const finished = new Promise((resolve) => { finish = resolve; });
    const halted = () => stopped !== null || (!priorityOnly && (again || urgent)) ||
      !!(cycleAbort && cycleAbort.signal.aborted);
    const settleIfIdle = () => {
      if (lanesOut === 0 && !asking && (exhausted || halted())) finish();
    };
    // The next batch is asked for once the newest one has begun to start: its answer crosses
    // the store's queue while up to a batch of jobs still waits for a request, so a request
    // that comes free finds a job.
    const left = () => {
      waiting--;
      if (waiting < limit) ask();
    };

    const runLane = async (lane, laneKey) => {
      lanesOut++;
      try {
        while (lane.jobs.length) {
          const { job, key } = lane.jobs.shift();
          if (halted()) {
            unsettled.delete(key);
            waiting--;
            continue;
          }
          if (stale.has(laneKey)) {
            unsettled.delete(key);
            passedOver.add(key);
            left();
            continue;
          }
          let outcome;
          try {
            outcome = await downloadJob(lane.account, job, (work) => requestsOut((release) => {
              if (halted()) throw NOT_STARTED;
              attempted++;
              left();
              return work(release);
            }));
          } catch (error) {
            if (error === NOT_STARTED) waiting--;
            else if (stopped === null) stopped = error;
            outcome = "ended";
          } finally {
            unsettled.delete(key);
          }
          if (outcome === "stale") stale.add(laneKey);
        }
      } finally {
        lanes.delete(laneKey);
        lanesOut--;
        settleIfIdle();
      }
    };

    const take = (account, job, key) => {
      unsettled.add(key);
      waiting++;
      const laneKey = JSON.stringify([account, job.message_id]);
      const lane = lanes.get(laneKey);
      if (lane) {
        lane.jobs.push({ job, key });
        return;
      }
      const fresh = { account, jobs: [{ job, key }] };
      lanes.set(laneKey, fresh);
      runLane(fresh, laneKey);
    };

    // Jobs already handed out in this run are left out of the answer: the store still has
    // them queued while their requests run. What the run settled before the call was sent
    // the store has already taken, so it does not come back.
    const ask = async () => {
      if (asking || exhausted || halted()) {
        settleIfIdle();
        return;
      }
      const account = nextAccount();
      if (account === null) {
        exhausted = true;
        settleIfIdle();
        return;
      }
      asking = true;
      let fresh = 0;
      try {
        const prefix = JSON.stringify([account]).slice(0, -1) + ",";
        const skip = new Set([...unsettled, ...passedOver].filter((key) => key.startsWith(prefix)));
        const jobs = await store("downloads", { account, limit: limit + skip.size, priorityOnly });
        for (const job of Array.isArray(jobs) ? jobs : []) {
          if (fresh >= limit) break;
          if (!job || typeof job !== "object") continue;
          const key = jobKey(account, job);
          if (skip.has(key) || passedOver.has(key) || unsettled.has(key)) continue;
          fresh++;
          take(account, job, key);
        }
        batchDone(account, fresh);
      } catch (error) {
        if (stopped === null) stopped = error;
      } finally {
        asking = false;
      }
      if (fresh === 0 || waiting < limit) ask();
      else settleIfIdle();
    };

    ask();
    await finished;
    if (stopped !== null) throw stopped;
    return attempted;
  }

  // One batch of up to `limit` jobs of one account.
  function downloads(account, limit, priorityOnly) {
    let asked = false;
    return downloadRun(limit, priorityOnly, () => {
      if (asked) return null;
      asked = true;
      return account;
    });
  }

  // One download job: "stale" when the message's body revision moved on the server. A file
  // streams into the store while its request is out; a body is stored after it.
  async function downloadJob(account, job, slot) {
    try {
      const fields = jobFields(account, job);
      if (job.attachment_id != null) {
        await slot((release) => request("content", fields, {
          file: {
            ref: { account, message_id: job.message_id, body_revision: job.body_revision, attachment_id: job.attachment_id },
            revision: job.body_revision,
            expect: null,
            progress: true,
            arrived: release,
          },
        }));
      } else {
        const reply = await slot(() => request("content", fields));
        if (reply.body_revision !== job.body_revision) {
          throw failure("content_changed", 409, { step: "body", http: 200, box: account });
        }
        await write("body", { account, job, text: reply.text, html: reply.html });
      }
      paintNotice();
      return "stored";
    } catch (error) {
      const http = error.http || 0;
      const serious = http === 429 || http === 401 || http === 403 || http >= 500;
      if (!ITEM_CODES.has(error.code) || serious) throw error;
      await write("missing", { account, job, code: error.code, http });
      return error.code === "content_changed" ? "stale" : "missing";
    }
  }

  async function syncDrafts(account) {
    let after;
    let first = true;
    for (;;) {
      const fields = { account_id: account, collection: "drafts" };
      if (after !== undefined) fields.after = after;
      const page = await request("sync", fields);
      if (page.account_id !== account || !Array.isArray(page.items)) {
        throw failure("unexpected_response", 0, { step: "drafts", http: 200, box: account });
      }
      const wanted = await write("drafts", { account, items: page.items, reset: first });
      first = false;
      for (const summary of Array.isArray(wanted) ? wanted : []) {
        const base = { account_id: account, draft_id: summary.draft_id, base_revision: summary.revision };
        const reply = await request("content", base);
        const draft = reply.draft;
        const matches = draft && typeof draft === "object" && draft.account_id === account &&
          draft.draft_id === summary.draft_id && draft.revision === summary.revision && Array.isArray(draft.files);
        if (!matches) throw failure("unexpected_response", 0, { step: "drafts", http: 200, box: account });
        for (const entry of draft.files) {
          await request("content", { ...base, attachment_id: entry.id }, {
            file: {
              ref: { account, draft_id: summary.draft_id, attachment_id: entry.id, base_revision: summary.revision },
              revision: summary.revision,
              expect: { sha256: entry.sha256, bytes: entry.bytes },
              progress: false,
            },
          });
        }
        await write("draft", { account, draft });
      }
      if (page.next_after === undefined || page.next_after === null) break;
      after = page.next_after;
    }
    await write("finishDrafts", { account });
  }

  // Reads a stored file back in parts and checks its digest before it goes to the server.
  async function readStoredFile(account, file) {
    const total = file.bytes;
    if (!Number.isSafeInteger(total) || total < 0) throw failure("corrupt_file");
    const bytes = new Uint8Array(total);
    let offset = 0;
    while (offset < total) {
      const length = Math.min(PART_BYTES, total - offset);
      const part = await store("readBlob", { account, sha256: file.sha256, offset, length });
      const data = part && typeof part.data === "string" ? base64ToBytes(part.data) : new Uint8Array(0);
      if (data.length === 0 || data.length > length) throw failure("corrupt_file");
      bytes.set(data, offset);
      offset += data.length;
    }
    if ((await sha256Hex(bytes)) !== file.sha256) throw failure("corrupt_file");
    return bytes;
  }

  // Applies the account's queued operations one by one. True when any was resolved.
  async function replay(account) {
    let resolvedAny = false;
    for (;;) {
      const claimed = await write("claim", { account });
      if (!claimed) return resolvedAny;
      const operation = claimed.operation;
      if (!operation || typeof operation !== "object") throw failure("storage");
      let result = null;
      if (claimed.attempted || claimed.waiting) {
        const answer = await request("status", { account_id: account, op_id: operation.op_id });
        result = answer.result && typeof answer.result === "object" ? answer.result : null;
        if (result && result.state === "unknown" && claimed.waiting) result = { ...result, state: "uncertain", ok: true };
      }
      if (!result || result.state === "unknown") {
        result = null;
        for (const file of Array.isArray(operation.files) ? operation.files : []) {
          const bytes = await readStoredFile(account, file);
          try {
            await request("upload", { account_id: account, sha256: file.sha256 }, { upload: bytes });
          } catch (error) {
            const status = error.http || error.status;
            if (status === 413 || (status === 422 && error.code === "invalid_file")) {
              result = { op_id: operation.op_id, state: "failed", ok: false, status, code: "invalid_file" };
              break;
            }
            throw error;
          }
        }
        if (!result) {
          const answer = await request("apply", { account_id: account, operations: [operation] });
          result = Array.isArray(answer.results) ? answer.results[0] : null;
        }
      }
      if (!result || typeof result !== "object" || result.op_id !== operation.op_id) {
        throw failure("unexpected_response", 0, { step: "apply", http: 200, box: account });
      }
      if (result.code === "draft_busy" || result.code === "upload_required") {
        throw failure(result.code, 503, { step: "apply", http: 200, box: account });
      }
      await write("resolve", { account, operation, result });
      resolvedAny = true;
      if (operation.kind === "send" && SEND_PENDING_STATES.has(result.state)) scheduleRetry(SEND_RETRY_MS);
    }
  }

  // Stores bytes from the local editor as a blob; returns their SHA-256 hex.
  async function saveBlob(data, ref) {
    let bytes;
    if (data instanceof Uint8Array) bytes = data;
    else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
    else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    else if (data && typeof data.arrayBuffer === "function") bytes = new Uint8Array(await data.arrayBuffer());
    else throw failure("corrupt_file");
    const sha256 = await sha256Hex(bytes);
    const begun = await store("beginBlob", { ref, bytes: bytes.length, sha256 });
    const transfer = begun && begun.transfer;
    if (transfer == null) throw failure("storage");
    for (let offset = 0; offset < bytes.length; offset += PART_BYTES) {
      await store("appendBlob", { transfer, offset, data: bytesToBase64(bytes.subarray(offset, offset + PART_BYTES)) });
    }
    const finished = await store("finishBlob", { transfer });
    if (!finished || finished.sha256 !== sha256) throw failure("corrupt_file");
    return sha256;
  }

  // ---------------------------------------------------------------------------------------
  // Failure handling
  // ---------------------------------------------------------------------------------------

  async function failed(raw) {
    const error = raw && typeof raw === "object" && typeof raw.code === "string" ? raw : failure("program_error");
    if (storagePaused() && profile) {
      setState({ status: "location" });
      return "deferred";
    }
    if (error.code === "locked") {
      // With the profile still open a lease call was refused: the lease expired or another
      // page took it. The profile is checked (a refused handle reopens it, see `store`)
      // and the cycle is tried again like a busy lease.
      if (profile) {
        try {
          await refreshState();
          scheduleRetry(LEASE_BUSY_RETRY_MS);
        } catch {
          // the profile was dropped and is being opened again
        }
      }
      return "deferred";
    }
    if (profile) {
      const step = isNonEmptyString(error.step) ? error.step
        : error.code === "native_timeout" || error.code === "storage" ? "storage" : "cycle";
      try {
        await store("diagnostic", {
          step,
          code: diagnosticCode(error.code),
          http: Number.isInteger(error.http) ? error.http : 0,
          account: isNonEmptyString(error.account) ? error.account : "",
        });
      } catch {
        // diagnostics are best effort
      }
    }
    const status = classifyFailure(error);
    const now = Date.now();
    if (status === "auth_required") {
      if (!authSince) authSince = now;
      if (!isDetail && !authRequested && navigator.onLine && caps && caps.sessionRenewal === 1) {
        authRequested = true;
        try {
          port.postMessage("SYNC_AUTH");
        } catch {
          // the host may be gone; the retry below asks again
          authRequested = false;
        }
      }
      scheduleRetry(now - authSince < AUTH_FAST_WINDOW_MS ? AUTH_FAST_RETRY_MS : AUTH_SLOW_RETRY_MS);
    } else if (status !== "full") {
      failures++;
      const wait = backoffDelay(failures, error.delay, Math.random());
      scheduleRetry(wait);
      if (error.delay !== undefined || error.status === 429 || error.http === 429) backoffUntil = now + wait;
    }
    setState({ status, authSince, failedAt: now });
    return status === "full" ? "error" : status;
  }

  // ---------------------------------------------------------------------------------------
  // Lock, clear, confirmation dialog
  // ---------------------------------------------------------------------------------------

  async function lock() {
    const handle = profile ? profile.handle : null;
    invalidate();
    post("lock");
    if (handle != null) await rpc("lock", { profile: handle });
  }

  async function clear() {
    const yes = await ask("Vymazat místní kopii včetně konceptů a neodeslaných položek? Tuto akci nelze vrátit.",
      "Vyčistit místní poštu", "Vymazat");
    if (!yes) return false;
    const handle = profile ? profile.handle : null;
    if (handle == null) {
      // Nothing open to clear (the profile was lost from outside): the copy stays locked
      // rather than being opened again by itself.
      stopReopen();
      throw failure("locked");
    }
    invalidate();
    post("lock");
    await rpc("clear", { profile: handle });
    return true;
  }

  function ask(question, title, yesLabel = "Potvrdit", noLabel = "Zpět") {
    return new Promise((resolve) => {
      const dialog = document.createElement("dialog");
      dialog.className = "lv-ask";
      const heading = document.createElement("h2");
      heading.textContent = title == null ? "" : String(title);
      const text = document.createElement("p");
      text.style.whiteSpace = "pre-line";
      text.textContent = question == null ? "" : String(question);
      const footer = document.createElement("footer");
      const no = document.createElement("button");
      no.type = "button";
      no.textContent = noLabel;
      const yes = document.createElement("button");
      yes.type = "button";
      yes.className = "primary";
      yes.textContent = yesLabel;
      footer.append(no, yes);
      dialog.append(heading, text, footer);
      let answer = false;
      const onLocked = () => dialog.close();
      no.addEventListener("click", () => dialog.close());
      yes.addEventListener("click", () => { answer = true; dialog.close(); });
      dialog.addEventListener("close", () => {
        window.removeEventListener("lorivan-locked", onLocked);
        dialog.remove();
        resolve(answer);
      });
      window.addEventListener("lorivan-locked", onLocked);
      (document.body || document.documentElement).append(dialog);
      dialog.showModal();
    });
  }

  // ---------------------------------------------------------------------------------------
  // Triggers
  // ---------------------------------------------------------------------------------------

  const quietly = (promise) => { Promise.resolve(promise).catch(() => {}); };

  if (!isDetail) {
    window.addEventListener("online", () => quietly(sync({ reason: "reconnect" })));
    window.addEventListener("focus", () => {
      if (!active && Date.now() >= refreshDue) quietly(sync({ reason: "app-resume" }));
    });
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") quietly(sync({ reason: "app-resume" }));
    });
    setInterval(() => {
      if ((profile || canEnroll) && !active && Date.now() >= refreshDue && state.status === "ok") {
        quietly(sync({ reason: "periodic" }));
      }
    }, PERIODIC_MS);
  }

  window.addEventListener("offline", () => {
    if (!profile || storagePaused()) return;
    abortRequests();
    setState({ status: "offline" });
  });

  window.addEventListener("lorivan-storage", (event) => {
    if (event.detail === true) {
      clearRetry();
      abortRequests();
      setState({ status: "location" });
    } else if (isDetail) {
      quietly(refreshState().then(() => window.dispatchEvent(new Event("lorivan-changed"))));
    }
  });

  window.addEventListener("pagehide", () => {
    abortRequests();
    clearRetry();
  });

  window.addEventListener("pageshow", (event) => {
    if (event.persisted) quietly(refreshState());
  });

  if (broadcast) {
    broadcast.onmessage = (event) => {
      const type = event && event.data && event.data.type;
      if (type === "lock") {
        invalidate();
      } else if (type === "changed") {
        refreshState().then(
          () => window.dispatchEvent(new Event("lorivan-changed")),
          (error) => {
            if (profile && !storagePaused() && error && error.code !== "native_timeout") invalidate();
          },
        );
      }
    };
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", () => {
      paintLabels();
      if (caps) showOfflineElements();
    }, { once: true });
  } else {
    paintLabels();
  }

  // ---------------------------------------------------------------------------------------
  // Page API
  // ---------------------------------------------------------------------------------------

  async function getState() {
    await startupSettled;
    return copyState();
  }

  const root = (window.Vantorelle = window.Vantorelle || {});
  root.offline = { version: 1, getState, sync, lock, clear };
  root.refreshMailbox = sync;

  window.lvLocal = {
    init,
    store,
    setup,
    configure: (settings) => configure(settings, false),
    saveBlob,
    labels: LABELS,
    uuid: () => crypto.randomUUID(),
    stats: () => refreshState(),
    ask,
    get automatic() { return automatic(); },
    selectionFor,
    selectedScopes,
    retryStorage,
    get waitingForStorage() { return state.status === "location"; },
    get sessionRenewal() { return !!caps && caps.sessionRenewal === 1; },
    get richDrafts() { return !!caps && caps.richDrafts === 1; },
    get autoEnrolling() { return canEnroll; },
    get nativeShell() { return !!caps && caps.nativeShell === true; },
    get desktopImages() { return !!caps && caps.desktopImages === 1; },
    get platform() { return caps ? caps.platform : ""; },
    changed: () => post("changed"),
  };

  if (window.__lvSyncTestHooks === true) {
    window.__lvSyncInternals = {
      ...pure,
      peek: () => ({ failures, backoffUntil, generation, retryPending: !!retryTimer, canEnroll, urgent, lease }),
    };
  }
})();
