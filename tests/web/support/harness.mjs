// Browser-test harness: Debian's Chromium through playwright-core, a local HTTPS server on
// 127.0.0.1 that serves the local mail page with the sync script (optionally wrapped with an
// adapter exactly as the host wraps it), the in-page channel double, and a scripted double of
// the synchronisation endpoint answered through request interception.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.LORIVAN_SOURCE_DIR || path.resolve(here, "../../..");
const fakeStorePath = path.join(here, "fake-store.js");

function chromiumPath() {
  const debian = "/usr/lib/chromium/chromium";
  if (fs.existsSync(debian)) return debian;
  try {
    return fs.realpathSync(execFileSync("which", ["chromium"]).toString().trim());
  } catch {
    return debian;
  }
}

export async function launchBrowser(extraArgs = []) {
  const args = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", ...extraArgs,
  ];
  // Chromium's own background services still try to reach their hosts: no name resolves
  // here unless a test maps it, so no test traffic leaves this computer.
  if (!extraArgs.some((arg) => arg.startsWith("--host-resolver-rules="))) {
    args.push("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1");
  }
  if (typeof process.geteuid === "function" && process.geteuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: chromiumPath(), args, headless: true });
}

// The host's composition of an adapter around a script: adapter, CR LF, the launcher head,
// CR LF, the script, CR LF, "});".
export function wrapSyncScript(adapter, script, withFetch) {
  return adapter + "\r\n" + (withFetch ? "((fetch)=>{" : "(()=>{") + "\r\n" + script + "\r\n" + "});";
}

export const readSource = (relative) => fs.readFileSync(path.join(sourceDir, relative), "utf8");

const PAGE_HTML = `<!doctype html>
<html lang="cs"><head><meta charset="utf-8"><title>test</title></head>
<body><p id="state" data-lv-state></p><div id="offline" data-lv-offline hidden>offline</div>
<script src="sync.js"></script></body></html>`;

let tlsMaterial = null;
function tls() {
  if (tlsMaterial) return tlsMaterial;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "lorivan-web-tls-"));
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
  ], { stdio: "ignore" });
  tlsMaterial = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  fs.rmSync(dir, { recursive: true, force: true });
  return tlsMaterial;
}

// Serves /ps/posta-offline/index.html and sync.js; `files` can replace or add paths.
export async function startPageServer() {
  const files = new Map();
  const server = https.createServer(tls(), (req, res) => {
    const url = new URL(req.url, "https://127.0.0.1");
    const entry = files.get(url.pathname);
    if (!entry) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    res.writeHead(200, { "Content-Type": entry.type, "Cache-Control": "no-store" });
    res.end(entry.body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `https://127.0.0.1:${server.address().port}`;
  return {
    origin,
    files,
    set(pathname, body, type = "text/javascript") { files.set(pathname, { body, type }); },
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

const sha256 = (buffer) => createHash("sha256").update(buffer).digest("hex");

// A scripted double of the synchronisation endpoint. Its default answers follow the wire
// format; `override(action, body, call)` may return a reply of its own, "hang" or undefined.
export class EndpointDouble {
  constructor(options = {}) {
    this.identity = options.identity || { tenant_id: "t1", user_id: "u1" };
    this.csrf = "csrf-token-0123456789";
    this.accounts = options.accounts || [
      { id: "a1", write: true, label: "Pošta", folders: [{ id: "inbox" }, { id: "sent" }] },
    ];
    this.messages = options.messages || {}; // account -> [message]
    this.files = new Map(); // "account/message/attachment" -> Buffer
    this.drafts = options.drafts || {}; // account -> [draft object with files]
    this.draftFiles = new Map(); // sha -> Buffer
    this.uploads = [];
    this.applied = [];
    this.statusResults = options.statusResults || {};
    this.applyResult = options.applyResult || null;
    this.log = [];
    this.override = null;
    this.hung = [];
  }

  addMessages(account, count, { attachments = 0, bytes = 1000, prefix = "m" } = {}) {
    const list = (this.messages[account] ||= []);
    for (let i = 0; i < count; i++) {
      const id = `${prefix}${list.length + 1}`;
      const files = [];
      for (let a = 0; a < attachments; a++) {
        const data = Buffer.alloc(bytes, (i + a) % 251);
        this.files.set(`${account}/${id}/f${a + 1}`, data);
        files.push({ id: `f${a + 1}`, name: `file${a + 1}.bin`, type: "application/octet-stream", bytes, inline: false, cid: "" });
      }
      list.push({ id, account_id: account, folder_id: "inbox", revision: "r1", body_revision: "b1", subject: `Zpráva ${id}`, attachments: files });
    }
  }

  addDraft(account, draftId, fileBytes = []) {
    const files = fileBytes.map((n, i) => {
      const data = Buffer.alloc(n, 7 + i);
      const digest = sha256(data);
      this.draftFiles.set(digest, data);
      return { id: `d${i + 1}`, sha256: digest, bytes: n, name: `d${i + 1}.bin`, type: "application/octet-stream" };
    });
    (this.drafts[account] ||= []).push({ account_id: account, draft_id: draftId, revision: "dr1", subject: "Koncept", text: "x", html: "", files });
  }

  json(status, fields, extraHeaders = {}) {
    return {
      status,
      headers: { "Content-Type": "application/json; charset=utf-8", ...extraHeaders },
      body: JSON.stringify({ v: 1, ...this.identity, ...fields }),
    };
  }

  fail(status, code, extra = {}, headers = {}) {
    return this.json(status, { ok: false, code, ...extra }, headers);
  }

  binary(data, revision, { sha = sha256(data), bytes = data.length } = {}) {
    return {
      status: 200,
      headers: {
        "Content-Type": "application/octet-stream",
        "X-LV-SHA256": sha,
        "X-LV-Bytes": String(bytes),
        "X-LV-Revision": revision,
      },
      body: data,
    };
  }

  answer(action, body) {
    const accountId = body && body.account_id;
    switch (action) {
      case "session":
        return this.json(200, { ok: true, csrf: this.csrf });
      case "info":
        return this.json(200, { ok: true, accounts: this.accounts });
      case "sync": {
        if (body.collection === "drafts") {
          const items = (this.drafts[accountId] || []).map((d) => ({ draft_id: d.draft_id, revision: d.revision, subject: d.subject }));
          return this.json(200, { ok: true, account_id: accountId, items });
        }
        const list = this.messages[accountId] || [];
        const start = body.cursor ? Number(String(body.cursor).slice(2)) : 0;
        const end = Math.min(list.length, start + (body.limit || 100));
        return this.json(200, {
          ok: true, account_id: accountId, next_cursor: `c:${end}`, has_more: end < list.length,
          initial: !body.cursor, upserts: list.slice(start, end), removed: [],
        });
      }
      case "content": {
        if (body.draft_id) {
          const draft = (this.drafts[accountId] || []).find((d) => d.draft_id === body.draft_id);
          if (!draft) return this.fail(404, "draft_missing");
          if (body.attachment_id) {
            const file = draft.files.find((f) => f.id === body.attachment_id);
            return this.binary(this.draftFiles.get(file.sha256), body.base_revision);
          }
          return this.json(200, { ok: true, draft });
        }
        if (body.attachment_id) {
          const data = this.files.get(`${accountId}/${body.message_id}/${body.attachment_id}`);
          if (!data) return this.fail(404, "file_missing");
          return this.binary(data, body.body_revision);
        }
        return this.json(200, {
          ok: true, account_id: accountId, message_id: body.message_id, body_revision: body.body_revision,
          text: `Text ${body.message_id}`, html: "",
        });
      }
      case "status": {
        const result = this.statusResults[body.op_id] || { op_id: body.op_id, ok: false, state: "unknown" };
        return this.json(200, { ok: true, result });
      }
      case "apply": {
        const op = body.operations[0];
        this.applied.push(op);
        const result = this.applyResult ? this.applyResult(op) : { op_id: op.op_id, ok: true, state: "applied", code: "" };
        return this.json(200, { ok: true, results: [result] });
      }
      case "upload":
        this.uploads.push(body);
        return this.json(200, { ok: true, account_id: body.account_id, sha256: body.sha256, bytes: body.fileBytes });
      default:
        return this.fail(404, "unknown_action");
    }
  }

  calls(action) {
    return this.log.filter((entry) => entry.action === action);
  }
}

function parseMultipart(buffer, contentType) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(contentType || "");
  const fields = {};
  if (!boundary) return fields;
  const text = buffer.toString("latin1");
  for (const part of text.split("--" + (boundary[1] || boundary[2]))) {
    const name = /name="([^"]+)"/.exec(part);
    if (!name) continue;
    const split = part.indexOf("\r\n\r\n");
    const value = part.slice(split + 4).replace(/\r\n$/, "");
    if (name[1] === "file") {
      fields.fileBytes = Buffer.from(value, "latin1").length;
      fields.fileSha = sha256(Buffer.from(value, "latin1"));
      fields.fileName = (/filename="([^"]*)"/.exec(part) || [])[1];
    } else {
      fields[name[1]] = value;
    }
  }
  return fields;
}

export async function routeEndpoint(page, endpoint) {
  await page.route((url) => url.pathname === "/ps/ajax-email-klient-lorivan", async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const action = (url.searchParams.get("akce") || "").replace(/^offline_/, "");
    const headers = request.headers();
    const raw = request.postDataBuffer() || Buffer.alloc(0);
    let body = {};
    if ((headers["content-type"] || "").startsWith("multipart/form-data")) body = parseMultipart(raw, headers["content-type"]);
    else {
      try {
        body = JSON.parse(raw.toString("utf8"));
      } catch {
        body = {};
      }
    }
    const call = { action, body, headers, method: request.method(), url: request.url() };
    endpoint.log.push(call);
    let reply = endpoint.override ? endpoint.override(action, body, call) : undefined;
    if (reply && typeof reply.then === "function") reply = await reply;
    if (reply === "hang") {
      endpoint.hung.push(route);
      return;
    }
    if (!reply) reply = endpoint.answer(action, body);
    try {
      await route.fulfill(reply);
    } catch {
      // the page gave up on the request (abort); nothing to deliver
    }
  });
}

// Opens the local mail page with the channel double and the endpoint double.
// options: config (channel double set-up), endpoint, wrap ("timing" | "gate" | null),
// script (page script text instead of the sync engine), hash, query, clock (Date ms to install),
// hooks (expose internals), noEndpoint.
export async function openPage(browser, server, options = {}) {
  const context = options.context || await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const config = options.config || {};
  await page.addInitScript(({ config, hooks }) => {
    window.__fakeConfig = config;
    if (hooks) window.__lvSyncTestHooks = true;
  }, { config, hooks: options.hooks !== false });
  await page.addInitScript({ path: fakeStorePath });
  if (options.init) await page.addInitScript(options.init);

  let script = options.script !== undefined ? options.script : readSource("web/desktop/sync.js");
  if (options.wrap === "timing") script = wrapSyncScript(readSource("web/adapters/timing.js").trimEnd(), script, true);
  if (options.wrap === "gate") script = wrapSyncScript(readSource("web/adapters/gate.js").trimEnd(), script, false);
  const id = Math.random().toString(36).slice(2);
  const base = `/ps/posta-offline`;
  const pageUrl = `${base}/index.html`;
  const scriptUrl = `${base}/sync-${id}.js`;
  const origin = options.origin || server.origin;
  const html = PAGE_HTML.replace('src="sync.js"', `src="sync-${id}.js"`);
  if (options.origin) {
    // A foreign origin (the substitute web mail): page and script are answered here.
    await page.route((url) => url.pathname === scriptUrl, (route) =>
      route.fulfill({ status: 200, headers: { "Content-Type": "text/javascript" }, body: script }));
  } else {
    // Each page gets its own script path so parallel tests do not mix.
    server.set(scriptUrl, script);
  }
  await page.route((url) => url.pathname === pageUrl, (route) =>
    route.fulfill({ status: 200, headers: { "Content-Type": "text/html; charset=utf-8" }, body: html }));

  const endpoint = options.endpoint || new EndpointDouble();
  if (!options.noEndpoint) await routeEndpoint(page, endpoint);
  if (options.clock !== undefined) await page.clock.install({ time: options.clock });
  // Paused before the page loads: the page's first timers start at a known instant.
  if (options.pausedAt !== undefined) await page.clock.pauseAt(options.pausedAt);
  await page.goto(origin + pageUrl + (options.query || "") + (options.hash || ""));
  return {
    page, context, endpoint, errors,
    fake: (fn, arg) => page.evaluate(fn, arg),
    close: () => context.close(),
  };
}

// Polls a page condition with real time (independent of a paused page clock).
export async function until(page, fn, arg, { timeout = 10000, interval = 15, message = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Lets the channel double deliver what it has queued (it uses message tasks, not timers).
export async function tick(page, rounds = 3) {
  for (let i = 0; i < rounds; i++) {
    await page.evaluate(() => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(0);
    }));
  }
}
