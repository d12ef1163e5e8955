// The two adapters the host puts around a sync script, composed byte for byte as the host
// composes them: the request timing adapter and the startup gate.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { EndpointDouble, tick, until } from "./support/harness.mjs";
import { usePageSuite } from "./support/page-suite.mjs";

const HANDLE = { handle: "H-1", identity: { tenant_id: "t1", user_id: "u1" } };
const ENDPOINT = "/ps/ajax-email-klient-lorivan?akce=offline_";
const T0 = Date.parse("2026-03-04T07:00:00Z");
const withPage = usePageSuite();

const reports = (page) => page.evaluate(() => __fake.control.filter((t) => t.startsWith("SYNC_TIMING/")).map((t) => JSON.parse(t.slice(12))));
const clearReports = (page) => page.evaluate(() => { __fake.control.length = 0; });

// The measured request function, handed out by a tiny script run under the timing adapter.
const PROBE_SCRIPT = "window.__measured = fetch; window.__launches = (window.__launches || 0) + 1;";

describe("request timing adapter", () => {
  test("JSON outcomes: success, the reply's code, http_error and invalid_json", async () => {
    const endpoint = new EndpointDouble();
    const replies = {
      success: () => endpoint.json(200, { ok: true }),
      coded: () => endpoint.fail(409, "folder_changed"),
      uncoded: () => ({ status: 500, headers: { "Content-Type": "application/json" }, body: JSON.stringify({ v: 1, ok: false }) }),
      okFalse200: () => ({ status: 200, headers: { "Content-Type": "application/json" }, body: JSON.stringify({ v: 1, ok: false }) }),
      broken: () => ({ status: 200, headers: { "Content-Type": "application/json; charset=utf-8" }, body: "{broken" }),
    };
    endpoint.override = (action, body) => replies[body.kind]();
    await withPage({ endpoint, script: PROBE_SCRIPT, wrap: "timing", noEndpoint: false }, async ({ page }) => {
      assert.equal(await page.evaluate(() => window.__launches), 1);
      const outcomes = await page.evaluate(async (endpointPrefix) => {
        const out = [];
        for (const kind of ["success", "coded", "uncoded", "okFalse200", "broken"]) {
          const response = await window.__measured(endpointPrefix + "info", { method: "POST", body: JSON.stringify({ kind, account_id: "acc-1" }) });
          try {
            out.push((await response.json()).ok);
          } catch (error) {
            out.push(error.name);
          }
        }
        return out;
      }, ENDPOINT);
      assert.deepEqual(outcomes, [true, false, false, false, "SyntaxError"], "replies pass through unchanged");
      const got = await reports(page);
      assert.deepEqual(got.map((r) => Object.keys(r)), Array(5).fill(["step", "account", "http", "ms", "code"]));
      assert.deepEqual(got.map((r) => [r.step, r.account, r.http, r.code]), [
        ["info", "acc-1", 200, "success"], ["info", "acc-1", 409, "folder_changed"], ["info", "acc-1", 500, "http_error"],
        ["info", "acc-1", 200, "http_error"], ["info", "acc-1", 200, "invalid_json"],
      ]);
      for (const r of got) assert.ok(Number.isInteger(r.ms) && r.ms >= 1);
    });
  });

  test("steps come from the address and the body; bad account ids are sent empty", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = () => endpoint.json(200, { ok: true });
    await withPage({ endpoint, script: PROBE_SCRIPT, wrap: "timing" }, async ({ page }) => {
      const cases = [
        ["content", { account_id: "a1", draft_id: "d", attachment_id: "x" }, "drafts", "a1"],
        ["content", { account_id: "a1", message_id: "m", attachment_id: "x" }, "attachment", "a1"],
        ["content", { account_id: "a1", message_id: "m" }, "body", "a1"],
        ["sync", { account_id: "a1", collection: "drafts" }, "drafts", "a1"],
        ["sync", { account_id: "a1" }, "sync", "a1"],
        ["status", { account_id: "x".repeat(80) }, "status", "x".repeat(80)],
        ["apply", { account_id: "x".repeat(81) }, "apply", ""],
        ["session", { account_id: "bad id!" }, "session", ""],
      ];
      await page.evaluate(async ([prefix, cases]) => {
        for (const [action, body] of cases) {
          const response = await window.__measured(prefix + action, { method: "POST", body: JSON.stringify(body) });
          await response.json();
        }
        const form = new FormData();
        form.append("account_id", "a1");
        await (await window.__measured(prefix + "upload", { method: "POST", body: form })).json();
      }, [ENDPOINT, cases]);
      const got = await reports(page);
      assert.deepEqual(got.map((r) => [r.step, r.account]), [...cases.map(([, , step, account]) => [step, account]), ["upload", ""]]);
    });
  });

  test("other outcomes: html_response, auth_required, unexpected_response, network, interrupted", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action, body) => {
      if (body.kind === "html") return { status: 200, headers: { "Content-Type": "text/html" }, body: "<p>" };
      if (body.kind === "redirect") return { status: 302, headers: { Location: "/ps/index.php" }, body: "" };
      if (body.kind === "text") return { status: 200, headers: { "Content-Type": "text/plain" }, body: "x" };
      if (body.kind === "binary-failure") return { status: 404, headers: { "Content-Type": "application/octet-stream" }, body: "x" };
      if (body.kind === "hang") return "hang";
      return undefined;
    };
    await withPage({ endpoint, script: PROBE_SCRIPT, wrap: "timing" }, async ({ page }) => {
      const kinds = ["html", "redirect", "text", "binary-failure"];
      await page.evaluate(async ([prefix, kinds]) => {
        for (const kind of kinds) {
          await window.__measured(prefix + "sync", { method: "POST", redirect: "manual", body: JSON.stringify({ kind }) });
        }
        const controller = new AbortController();
        const pending = window.__measured(prefix + "sync", { method: "POST", body: JSON.stringify({ kind: "hang" }), signal: controller.signal });
        setTimeout(() => controller.abort(), 50);
        window.__abortName = await pending.then(() => "resolved", (e) => e.name);
      }, [ENDPOINT, kinds]);
      assert.equal(await page.evaluate(() => window.__abortName), "AbortError");
      while (endpoint.hung.length < 1) await new Promise((r) => setTimeout(r, 10));
      // A second hung request whose connection drops.
      await page.evaluate((prefix) => {
        window.__drop = window.__measured(prefix + "sync", { method: "POST", body: JSON.stringify({ kind: "hang" }) }).then(() => "resolved", (e) => e.name);
      }, ENDPOINT);
      while (endpoint.hung.length < 2) await new Promise((r) => setTimeout(r, 10));
      await endpoint.hung[1].abort("connectionreset");
      assert.equal(await page.evaluate(() => window.__drop), "TypeError");
      const got = await reports(page);
      assert.deepEqual(got.map((r) => [r.code, r.http]), [
        ["html_response", 200], ["auth_required", 0], ["unexpected_response", 200], ["unexpected_response", 404],
        ["interrupted", 0], ["network", 0],
      ]);
    });
  });

  test("file streams: the end reports success, a cancel interrupted, each request once", async () => {
    const endpoint = new EndpointDouble();
    const data = Buffer.alloc(300000, 9);
    endpoint.override = () => endpoint.binary(data, "b1");
    await withPage({ endpoint, script: PROBE_SCRIPT, wrap: "timing" }, async ({ page }) => {
      const sizes = await page.evaluate(async (prefix) => {
        const body = JSON.stringify({ account_id: "a1", message_id: "m", attachment_id: "f" });
        const full = await window.__measured(prefix + "content", { method: "POST", body });
        const reader = full.body.getReader();
        let size = 0;
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          size += value.length;
        }
        await reader.cancel();
        const partial = await window.__measured(prefix + "content", { method: "POST", body });
        const second = partial.body.getReader();
        const first = await second.read();
        await second.cancel();
        return [size, first.value.length > 0];
      }, ENDPOINT);
      assert.deepEqual(sizes, [300000, true], "stream contents pass through");
      assert.deepEqual((await reports(page)).map((r) => [r.step, r.code]), [["attachment", "success"], ["attachment", "interrupted"]]);
    });
  });

  test("only POSTs to the exact string address are measured", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = () => endpoint.json(200, { ok: true });
    await withPage({ endpoint, script: PROBE_SCRIPT, wrap: "timing" }, async ({ page }) => {
      await page.evaluate(async (prefix) => {
        await window.__measured(prefix + "info", { method: "GET" });
        await window.__measured(prefix + "info");
        await window.__measured(new URL(prefix + "info", location.href), { method: "POST", body: "{}" });
        await window.__measured(prefix + "info&x=1", { method: "POST", body: "{}" });
        await window.__measured(prefix + "unknown", { method: "POST", body: "{}" });
      }, ENDPOINT);
      assert.deepEqual(await reports(page), []);
      assert.equal(endpoint.log.length, 5, "unmeasured calls still reach the page's own request function");
    });
  });

  test("durations are whole milliseconds between 1 and 3,600,000", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "status" ? "hang" : endpoint.json(200, { ok: true }));
    await withPage({ endpoint, script: PROBE_SCRIPT, wrap: "timing", clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(async (prefix) => {
        await (await window.__measured(prefix + "info", { method: "POST", body: "{}" })).json();
        window.__slow = window.__measured(prefix + "status", { method: "POST", body: "{}" }).then((r) => r.json());
      }, ENDPOINT);
      while (!endpoint.hung.length) await new Promise((r) => setTimeout(r, 10));
      await page.clock.runFor(2 * 3600 * 1000);
      await endpoint.hung[0].fulfill(endpoint.json(200, { ok: true }));
      await page.evaluate(() => window.__slow);
      assert.deepEqual((await reports(page)).map((r) => [r.step, r.ms]), [["info", 1], ["status", 3600000]]);
    });
  });

  test("the wrapped sync engine reports every request of a cycle, a rejected file as interrupted", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 1, { attachments: 1, bytes: 200000 });
    endpoint.override = (action, body) => (action === "content" && body.attachment_id
      ? endpoint.binary(endpoint.files.get("a1/m1/f1"), "b1", { sha: "A".repeat(64) }) : undefined);
    await withPage({ endpoint, wrap: "timing", config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "ok" });
      const got = await reports(page);
      assert.deepEqual(got.map((r) => [r.step, r.account, r.code]), [
        ["session", "", "success"], ["info", "", "success"], ["sync", "a1", "success"], ["drafts", "a1", "success"],
        ["body", "a1", "success"], ["attachment", "a1", "interrupted"],
      ]);
      assert.equal((await page.evaluate(() => __fake.db.missing))[0].code, "corrupt_file");
      assert.equal(await page.evaluate(() => __fake.control.every((t) => t.length <= 384)), true);
    });
  });
});

// A stand-in sync script for the gate: counts its launches and installs a real-looking API.
const GATED_SCRIPT = `
  window.__launches = (window.__launches || 0) + 1;
  window.Vantorelle = window.Vantorelle || {};
  window.Vantorelle.offline = { version: 1, real: true,
    getState: async () => ({ status: "ok", enabled: true, ready: true, real: true }),
    sync: async () => ({ status: "ok" }) };
`;

describe("startup gate", () => {
  test("while the disk is missing: deferred sync, location state, one event, probes every 2 s", async () => {
    await withPage({ script: GATED_SCRIPT, wrap: "gate", clock: T0, pausedAt: T0 + 1000, config: { hold: ["capabilities"], fail: { capabilities: ["location", "location", "location"] } } }, async ({ page }) => {
      await until(page, () => __fake.heldIds("capabilities").length === 1);
      await page.evaluate(() => __fake.releaseHeld("capabilities"));
      await until(page, () => __fake.events.some((e) => e.type === "vantorelle:offline-state"));
      const waiting = await page.evaluate(async () => ({
        state: await window.Vantorelle.offline.getState(),
        sync: await window.Vantorelle.offline.sync(),
        version: window.Vantorelle.offline.version,
        launches: window.__launches || 0,
      }));
      assert.deepEqual(waiting, { state: { status: "location", enabled: false, ready: false }, sync: { status: "deferred" }, version: 1, launches: 0 });
      for (let probe = 2; probe <= 4; probe++) {
        await page.clock.runFor(1999);
        await tick(page);
        assert.equal(await page.evaluate(() => __fake.callsOf("capabilities").length), probe - 1);
        await page.clock.runFor(1);
        await until(page, (n) => __fake.callsOf("capabilities").length === n, probe);
      }
      // The fourth probe is answered: the script starts once and takes over.
      await until(page, () => window.__launches === 1);
      const events = await page.evaluate(() => __fake.events.filter((e) => e.type === "vantorelle:offline-state"));
      assert.deepEqual(events, [{ type: "vantorelle:offline-state", detail: { status: "location", enabled: false, ready: false } }]);
      assert.equal(await page.evaluate(() => window.Vantorelle.offline.real), true);
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).real, true);
      assert.equal(await page.evaluate(() => window.VantorelleLorivanOffline.onmessage), null, "onmessage is given back");
      // A later loss does not start the script again: nothing probes any more.
      await page.evaluate(() => { __fake.failures.capabilities = "location"; });
      await page.clock.runFor(30000);
      await tick(page);
      assert.equal(await page.evaluate(() => [window.__launches, __fake.callsOf("capabilities").length].join()), "1,4");
    });
  });

  test("getState called before the first answer waits and then returns the real state", async () => {
    await withPage({ script: GATED_SCRIPT, wrap: "gate", config: { hold: ["capabilities"] } }, async ({ page }) => {
      await page.evaluate(() => { window.__early = window.Vantorelle.offline.getState(); });
      await until(page, () => __fake.heldIds("capabilities").length === 1);
      assert.equal(await page.evaluate(() => Promise.race([window.__early.then(() => "settled"), Promise.resolve("pending")])), "pending");
      await page.evaluate(() => __fake.releaseHeld("capabilities"));
      assert.equal((await page.evaluate(() => window.__early)).real, true);
    });
  });

  test("an unanswered probe is sent again after 10 s; foreign and non-JSON answers are ignored", async () => {
    await withPage({ script: GATED_SCRIPT, wrap: "gate", clock: T0, pausedAt: T0 + 1000, config: { hold: ["capabilities"] } }, async ({ page }) => {
      const first = await until(page, () => __fake.heldIds("capabilities")[0]);
      await page.evaluate((id) => {
        __fake.deliver("not json");
        __fake.deliver(JSON.stringify({ v: 1, id: crypto.randomUUID(), ok: true, result: {} }));
        __fake.deliver(JSON.stringify({ v: 1, id: id + "x", ok: true, result: {} }));
      }, first);
      await tick(page);
      assert.equal(await page.evaluate(() => window.__launches || 0), 0);
      await page.clock.runFor(9999);
      await tick(page);
      assert.equal(await page.evaluate(() => __fake.heldIds("capabilities").length), 1);
      await page.clock.runFor(1);
      await until(page, () => __fake.heldIds("capabilities").length === 2);
      // The answer to the first, abandoned probe no longer counts.
      await page.evaluate((id) => __fake.deliver(JSON.stringify({ v: 1, id, ok: true, result: {} })), first);
      await tick(page);
      assert.equal(await page.evaluate(() => window.__launches || 0), 0);
      const second = await page.evaluate(() => __fake.heldIds("capabilities")[1]);
      await page.evaluate((id) => __fake.deliver(JSON.stringify({ v: 1, id, ok: false, code: "unsupported" })), second);
      await until(page, () => window.__launches === 1);
    });
  });

  test("without a channel the script runs at once; with an existing API the gate does nothing", async () => {
    await withPage({ script: GATED_SCRIPT, wrap: "gate", config: { noChannel: true } }, async ({ page }) => {
      assert.equal(await page.evaluate(() => window.__launches), 1);
    });
    const preset = () => { window.Vantorelle = { offline: { version: 1, preset: true } }; };
    await withPage({ script: GATED_SCRIPT, wrap: "gate", init: preset }, async ({ page }) => {
      await tick(page);
      assert.deepEqual(await page.evaluate(() => [window.__launches || 0, window.Vantorelle.offline.preset, __fake.calls.length]), [0, true, 0]);
    });
  });

  test("the real sync engine behind the gate starts once the disk is back", async () => {
    await withPage({ wrap: "gate", config: { unlock: HANDLE, fail: { capabilities: ["location"] } } }, async ({ page }) => {
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "location");
      await until(page, () => window.lvLocal !== undefined, undefined, { timeout: 5000 });
      await page.evaluate(() => window.lvLocal.init);
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.status, "offline");
      assert.equal(state.enabled, true);
    });
  });
});
