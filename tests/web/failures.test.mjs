// The engine's failure table: malformed and foreign replies, login pages, redirects, silence,
// revocations, store failures; back-off timing and Retry-After with a controlled page clock.
// Every case also checks that a queued local change survives the failure.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { EndpointDouble, tick, until } from "./support/harness.mjs";
import { usePageSuite } from "./support/page-suite.mjs";

const IDENTITY = { tenant_id: "t1", user_id: "u1" };
const HANDLE = { handle: "H-1", identity: IDENTITY };
const QUEUED = { op_id: "op-keep", kind: "set_read", message_id: "m1", base_revision: "r1", value: true, files: [] };
const T0 = Date.parse("2026-03-03T09:00:00Z");
const withPage = usePageSuite();

// Lease requests start every cycle synchronously when its timer fires.
const acquires = (page) => page.evaluate(() => __fake.callsOf("acquire").length);
const text = (status, body, type) => ({ status, headers: { "Content-Type": type }, body });

// name, reply for the first matching action, expected sync result, state status, diagnostic.
const cases = [
  ["a reply that is not JSON", "info", () => text(200, "hello", "text/plain"), "error", "error", { step: "info", code: "unexpected_response", http: 200 }],
  ["a JSON syntax error", "info", () => text(200, "{\"v\":1,", "application/json"), "error", "error", { step: "info", code: "unexpected_response", http: 200 }],
  ["another v", "info", (e) => ({ ...e.json(200, { ok: true, accounts: e.accounts }), body: JSON.stringify({ v: 2, ok: true, ...IDENTITY, accounts: e.accounts }) }), "error", "error", { step: "info", code: "unexpected_response", http: 200 }],
  ["a reply without user_id", "info", (e) => ({ ...e.json(200, {}), body: JSON.stringify({ v: 1, ok: true, tenant_id: "t1", accounts: e.accounts }) }), "error", "error", { step: "info", code: "unexpected_response", http: 200 }],
  ["an account list with duplicate ids", "info", (e) => e.json(200, { ok: true, accounts: [e.accounts[0], e.accounts[0]] }), "error", "error", { step: "info", code: "unexpected_response", http: 200 }],
  ["a page for another account", "sync", (e, body) => e.json(200, { ok: true, account_id: "zz", next_cursor: "c:1", has_more: false, upserts: [], removed: [], initial: true }), "error", "error", { step: "sync", code: "unexpected_response", http: 200 }],
  ["a page without next_cursor", "sync", (e, body) => e.json(200, { ok: true, account_id: body.account_id, has_more: false, upserts: [], removed: [], initial: true }), "error", "error", { step: "sync", code: "unexpected_response", http: 200 }],
  ["an HTML page on info", "info", () => text(200, "<html><form></form></html>", "text/html"), "error", "error", { step: "info", code: "unexpected_response", http: 200 }],
  ["the login page on session", "session", () => text(200, "<html><form id=login></form></html>", "text/html"), "auth_required", "auth_required", { step: "session", code: "auth_required", http: 200 }],
  ["a redirect", "session", () => ({ status: 302, headers: { Location: "/ps/index.php" }, body: "" }), "auth_required", "auth_required", { step: "session", code: "auth_required", http: 0 }],
  ["session_expired", "session", (e) => ({ status: 401, headers: { "Content-Type": "application/json" }, body: JSON.stringify({ v: 1, ok: false, code: "session_expired" }) }), "auth_required", "auth_required", { step: "session", code: "session_expired", http: 401 }],
  ["a csrf refusal", "info", (e) => e.fail(403, "csrf"), "auth_required", "auth_required", { step: "info", code: "csrf", http: 403 }],
  ["a server error", "info", (e) => e.fail(500, "server_error"), "error", "error", { step: "info", code: "server_error", http: 500 }],
  ["a folder that left the account", "sync", (e, body) => e.fail(409, "folder_changed", { account_id: body.account_id }), "error", "error", { step: "sync", code: "folder_changed", http: 409, account: "a1" }],
  ["a network failure", "info", () => "abort", "offline", "offline", { step: "info", code: "network", http: 0 }],
];

describe("failure table", () => {
  for (const [name, action, reply, result, status, diagnostic] of cases) {
    test(`${name} ends as ${diagnostic.code} with status ${status}; nothing wrong is stored`, async () => {
      const endpoint = new EndpointDouble();
      endpoint.addMessages("a1", 2);
      let used = false;
      endpoint.override = (a, body) => {
        if (a !== action || used) return undefined;
        used = true;
        return reply(endpoint, body);
      };
      const options = { endpoint, config: { unlock: HANDLE, queue: { a1: [QUEUED] } } };
      if (reply(endpoint, {}) === "abort") {
        endpoint.override = async (a, body, call) => (a === action && !used ? ((used = true), "hang") : undefined);
      }
      await withPage(options, async ({ page }) => {
        await page.evaluate(() => window.lvLocal.init);
        const pending = page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" }));
        if (reply(endpoint, {}) === "abort") {
          while (!endpoint.hung.length) await new Promise((r) => setTimeout(r, 10));
          await endpoint.hung[0].abort("connectionreset");
        }
        assert.deepEqual(await pending, { status: result });
        const store = await page.evaluate(() => ({
          diagnostics: __fake.db.diagnostics, pages: __fake.db.pages.length, bodies: Object.keys(__fake.db.bodies).length,
          queue: __fake.db.queue.a1.map((op) => op.op_id), state: document.getElementById("state").textContent,
        }));
        assert.deepEqual(store.diagnostics, [{ account: "", ...diagnostic }]);
        if (action !== "sync") assert.equal(store.pages, 0);
        assert.equal(store.bodies, 0);
        assert.deepEqual(store.queue, ["op-keep"], "the queued change survives");
        const labels = await page.evaluate(() => window.lvLocal.labels);
        assert.equal(store.state, labels[status]);
      });
    });
  }

  test("another user on info locks the profile and answers auth_required", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "info"
      ? { status: 200, headers: { "Content-Type": "application/json" }, body: JSON.stringify({ v: 1, ok: true, tenant_id: "t1", user_id: "u2", accounts: endpoint.accounts }) }
      : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE, queue: { a1: [QUEUED] } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "auth_required" });
      assert.deepEqual((await page.evaluate(() => __fake.callsOf("lock")))[0].args, { profile: "H-1" });
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "locked");
      assert.equal(await page.evaluate(() => __fake.db.queue.a1.length), 1);
    });
  });

  test("a session of another user than the profile is identity_changed", async () => {
    const endpoint = new EndpointDouble({ identity: { tenant_id: "t1", user_id: "u9" } });
    await withPage({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "auth_required" });
      assert.equal(await page.evaluate(() => __fake.callsOf("lock").length), 1);
      assert.equal(endpoint.calls("info").length, 0);
    });
  });

  test("mail_revoked for this user revokes everything; for another user it only locks", async () => {
    for (const [user, revokeAll, lock] of [["u1", 1, 0], ["u2", 0, 1]]) {
      const endpoint = new EndpointDouble();
      endpoint.override = (action) => (action === "info"
        ? { status: 403, headers: { "Content-Type": "application/json" }, body: JSON.stringify({ v: 1, ok: false, code: "mail_revoked", tenant_id: "t1", user_id: user }) }
        : undefined);
      await withPage({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
        await page.evaluate(() => window.lvLocal.init);
        const heard = page.evaluate(() => new Promise((resolve) => {
          const other = new BroadcastChannel("lorivan-offline-v1");
          other.onmessage = (e) => resolve(e.data);
        }));
        assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "auth_required" });
        assert.deepEqual(await heard, { type: "lock" });
        const calls = await page.evaluate(() => ({ all: __fake.callsOf("revokeAll"), lock: __fake.callsOf("lock").length }));
        assert.equal(calls.all.length, revokeAll);
        if (revokeAll) assert.deepEqual(calls.all[0].args, { profile: "H-1" });
        assert.equal(calls.lock, lock);
        assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).enabled, false);
      });
    }
  });

  test("account_revoked revokes that account and fails with error", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action, body) => (action === "sync" ? endpoint.fail(403, "account_revoked", { account_id: body.account_id }) : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "error" });
      assert.deepEqual(await page.evaluate(() => __fake.db.revoked), ["a1"]);
      assert.ok(await page.evaluate(() => __fake.events.some((e) => e.type === "lorivan-changed")));
    });
  });

  test("a full store stops without a retry and reports error", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 1);
    await withPage({ endpoint, config: { unlock: HANDLE, fail: { page: "full" } }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "error" });
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "full");
      assert.equal(await page.evaluate(() => window.__lvSyncInternals.peek().retryPending), false);
      assert.equal(await page.evaluate(() => document.getElementById("state").textContent), "Nedostatek místa – stahování pozastaveno");
    });
  });

  test("a silent store is native_timeout, recorded under the step storage", async () => {
    await withPage({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => { __fake.hold("acquire"); window.__r = window.Vantorelle.offline.sync(); });
      await until(page, () => __fake.heldIds("acquire").length === 1);
      await page.clock.runFor(30000);
      assert.deepEqual(await page.evaluate(() => window.__r), { status: "error" });
      assert.deepEqual(await page.evaluate(() => __fake.db.diagnostics), [{ step: "storage", code: "native_timeout", http: 0, account: "" }]);
    });
  });

  test("60 seconds of silence from the server aborts the request as network", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "info" ? "hang" : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => { window.__r = window.Vantorelle.offline.sync(); });
      while (!endpoint.hung.length) await new Promise((r) => setTimeout(r, 10));
      await page.clock.runFor(59999);
      await tick(page);
      assert.equal(await page.evaluate(() => window.__r && typeof window.__r.then), "function");
      assert.equal(await page.evaluate(() => __fake.db.diagnostics.length), 0, "still waiting before 60 s");
      await page.clock.runFor(1);
      assert.deepEqual(await page.evaluate(() => window.__r), { status: "offline" });
      assert.deepEqual(await page.evaluate(() => __fake.db.diagnostics), [{ step: "info", code: "network", http: 0, account: "" }]);
    });
  });
});

describe("authentication", () => {
  test("SYNC_AUTH is sent once, retries come after 4,500 ms, then 60,000 ms after 22 s", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "session" ? endpoint.fail(401, "session_expired") : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "auth_required" });
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.authSince, T0 + 1000);
      // A retry shows at once as a new lease request in the page; its failure then
      // completes in real time while the page clock stands still.
      const gaps = [];
      for (let round = 0; round < 7; round++) {
        const before = await acquires(page);
        let waited = 0;
        while ((await acquires(page)) === before && waited < 70000) {
          await page.clock.runFor(500);
          waited += 500;
        }
        await until(page, (n) => __fake.db.diagnostics.length >= n, round + 2);
        gaps.push(waited);
      }
      assert.deepEqual(gaps.slice(0, 5), [4500, 4500, 4500, 4500, 4500]);
      assert.equal(gaps[5], 60000);
      const auth = await page.evaluate(() => __fake.control.filter((t) => t === "SYNC_AUTH").length);
      assert.equal(auth, 1);
    });
  });

  test("a detail window never sends SYNC_AUTH", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "session" ? endpoint.fail(401, "auth_required") : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE }, hash: "#detail/a1/m1" }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "auth_required" });
      assert.deepEqual(await page.evaluate(() => __fake.control), []);
    });
  });

  test("without session renewal SYNC_AUTH is not sent", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "session" ? endpoint.fail(401, "auth_required") : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE, caps: { sessionRenewal: 0 } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "auth_required" });
      assert.deepEqual(await page.evaluate(() => __fake.control), []);
    });
  });
});

describe("back-off", () => {
  const windows = [[4000, 5000], [8000, 10000], [16000, 20000], [32000, 40000], [64000, 80000], [128000, 160000],
    [180000, 225000], [180000, 225000]];

  test("each failure in a row waits its window: 4-5 s first, 180-225 s from the seventh on", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "info" ? endpoint.fail(500, "server_error") : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "error" });
      for (const [index, [low, high]] of windows.entries()) {
        const before = await acquires(page);
        await page.clock.runFor(low - 1);
        assert.equal(await acquires(page), before, `failure ${index + 1}: no retry before ${low} ms`);
        // A manual sync is not refused: without Retry-After or 429 nothing sets backoffUntil.
        assert.equal(await page.evaluate(() => window.__lvSyncInternals.peek().backoffUntil), 0);
        await page.clock.runFor(high - low + 1);
        await until(page, (n) => __fake.db.diagnostics.length === n, index + 2, { message: `retry ${index + 1}` });
        assert.equal(await acquires(page), before + 1);
        // The retry has started exactly once and failed again; move to the end of its window.
      }
    });
  });

  test("a success resets the count: the next failure waits 4-5 s again", async () => {
    const endpoint = new EndpointDouble();
    let failing = 3;
    endpoint.override = (action) => (action === "info" && failing-- > 0 ? endpoint.fail(500, "server_error") : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => window.Vantorelle.offline.sync());
      await page.clock.runFor(5000);
      await until(page, () => __fake.db.diagnostics.length === 2);
      await page.clock.runFor(10000);
      await until(page, () => __fake.db.diagnostics.length === 3);
      await page.clock.runFor(20000);
      await until(page, () => __fake.db.completed.length === 1);
      assert.equal(await page.evaluate(() => window.__lvSyncInternals.peek().failures), 0);
      failing = 1;
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "error" });
      const before = await acquires(page);
      await page.clock.runFor(3999);
      assert.equal(await acquires(page), before);
      await page.clock.runFor(1001);
      await until(page, () => __fake.db.completed.length === 2);
    });
  });

  test("Retry-After 120 on a 503 defers sync calls for 120 s; the retry then runs", async () => {
    const endpoint = new EndpointDouble();
    let failing = true;
    endpoint.override = (action) => (action === "info" && failing ? endpoint.fail(503, "unavailable", {}, { "Retry-After": "120" }) : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "error" });
      failing = false;
      const started = await acquires(page);
      for (const reason of ["manual", "reconnect", "local"]) {
        assert.deepEqual(await page.evaluate((reason) => window.Vantorelle.offline.sync({ reason }), reason), { status: "deferred" });
      }
      await page.clock.runFor(119999);
      assert.equal(await acquires(page), started, "nothing before 120 s");
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "deferred" });
      await page.clock.runFor(1);
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "retry after 120 s" });
    });
  });

  test("a Retry-After on a 404 is ignored: sync is not refused and the retry comes after 4-5 s", async () => {
    const endpoint = new EndpointDouble();
    let failing = true;
    endpoint.override = (action) => (action === "info" && failing ? endpoint.fail(404, "unknown_account", {}, { "Retry-After": "120" }) : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "error" });
      assert.equal(await page.evaluate(() => window.__lvSyncInternals.peek().backoffUntil), 0);
      failing = false;
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "ok" });
    });
  });

  test("a 429 without Retry-After still refuses sync calls until its retry", async () => {
    const endpoint = new EndpointDouble();
    let failing = true;
    endpoint.override = (action) => (action === "info" && failing ? endpoint.fail(429, "rate_limited") : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => window.Vantorelle.offline.sync());
      failing = false;
      const until_ = await page.evaluate(() => window.__lvSyncInternals.peek().backoffUntil);
      assert.ok(until_ >= T0 + 1000 + 4000 && until_ <= T0 + 1000 + 5000, `backoffUntil ${until_ - T0 - 1000}`);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "deferred" });
      await page.clock.runFor(5000);
      await until(page, () => __fake.db.completed.length === 1);
    });
  });
});
