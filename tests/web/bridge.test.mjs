// The page bridge of the sync script: request envelopes, reply matching, time-outs, the
// generation guard, profile and lease modes, the "locked" event and the broadcast channel.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { tick, until } from "./support/harness.mjs";
import { usePageSuite } from "./support/page-suite.mjs";

const HANDLE = { handle: "H-1", identity: { tenant_id: "t1", user_id: "u1" } };
const T0 = Date.parse("2026-12-20T10:00:00Z");
const withPage = usePageSuite();

// Starts a profile-mode `stats` call that the double holds back; resolves to its id.
async function heldStats(page) {
  await page.evaluate(() => {
    __fake.hold("stats");
    __fake.held.delete("stats");
    window.__outcome = null;
    window.lvLocal.store("stats").then(
      (result) => { window.__outcome = { ok: true, result }; },
      (error) => { window.__outcome = { ok: false, code: error.code, status: error.status }; },
    );
  });
  return until(page, () => __fake.heldIds("stats")[0], undefined, { message: "held stats call" });
}

describe("request envelopes", () => {
  test("a profile call carries v 1, a fresh UUID, the method and the handle after the caller's arguments", async () => {
    await withPage({ config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(async () => {
        await window.lvLocal.store("stats", { profile: "forged", extra: 5 });
        await window.lvLocal.store("stats");
      });
      const sent = await page.evaluate(() => __fake.sent.filter((text) => text.includes('"stats"')).map((text) => JSON.parse(text)));
      assert.ok(sent.length >= 2);
      const [first, second] = sent.slice(-2);
      assert.deepEqual(Object.keys(first), ["v", "id", "method", "args"]);
      assert.equal(first.v, 1);
      assert.match(first.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.notEqual(first.id, second.id);
      assert.deepEqual(first.args, { profile: "H-1", extra: 5 });
      assert.deepEqual(second.args, { profile: "H-1" });
    });
  });

  test("start-up asks for capabilities, then unlock with a null user and interactive true", async () => {
    await withPage({ config: { unlock: HANDLE } }, async ({ page }) => {
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.status, "offline");
      assert.equal(state.enabled, true);
      const calls = await page.evaluate(() => __fake.calls.slice(0, 2));
      assert.equal(calls[0].method, "capabilities");
      assert.deepEqual(calls[0].args, {});
      assert.equal(calls[1].method, "unlock");
      assert.deepEqual(calls[1].args, { user_id: null, interactive: true });
      assert.equal(await page.evaluate(() => document.getElementById("offline").hidden), false);
      assert.equal(await page.evaluate(() => document.getElementById("state").textContent), "Bez připojení");
    });
  });
});

describe("replies that match no call", () => {
  test("an unknown id, v 2, non-JSON and a reply after the time-out are ignored", async () => {
    await withPage({ config: { unlock: HANDLE }, clock: Date.parse("2026-03-01T10:00:00Z"), pausedAt: Date.parse("2026-03-01T10:01:00Z") }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const id = await heldStats(page);
      await page.evaluate((id) => {
        __fake.deliver(JSON.stringify({ v: 1, id: crypto.randomUUID(), ok: true, result: { ready: true } }));
        __fake.deliver(JSON.stringify({ v: 2, id, ok: true, result: { ready: true } }));
        __fake.deliver("not json {");
        __fake.deliver("null");
      }, id);
      await tick(page);
      await page.clock.runFor(29999);
      assert.equal(await page.evaluate(() => window.__outcome), null, "still pending before 30,000 ms");
      await page.clock.runFor(1);
      const outcome = await until(page, () => window.__outcome);
      assert.deepEqual(outcome, { ok: false, code: "native_timeout", status: 0 });
      // The held reply arriving now finds no registration.
      await page.evaluate(() => __fake.releaseHeld("stats"));
      await tick(page);
      assert.equal((await page.evaluate(() => window.__outcome)).code, "native_timeout");
    });
  });

  test("unlock waits 120,000 ms before it counts as silent; start-up then ends locked", async () => {
    await withPage({ config: { hold: ["unlock"] }, clock: Date.parse("2026-03-01T10:00:00Z"), pausedAt: Date.parse("2026-03-01T10:00:01Z") }, async ({ page }) => {
      await until(page, () => __fake.heldIds("unlock").length === 1);
      await page.clock.runFor(119000);
      const early = await page.evaluate(() => Promise.race([
        window.Vantorelle.offline.getState().then(() => "settled"),
        Promise.resolve().then(() => "pending"),
      ]));
      assert.equal(early, "pending");
      await page.clock.runFor(1000);
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.status, "locked");
      assert.equal(state.enabled, false);
    });
  });
});

describe("no channel and refused texts", () => {
  test("without the channel every call fails unsupported and the status is unavailable", async () => {
    await withPage({ config: { noChannel: true } }, async ({ page }) => {
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.status, "unavailable");
      assert.equal(await page.evaluate(() => document.getElementById("state").textContent), "Offline režim vyžaduje podporu Lorivanu");
      assert.equal(await page.evaluate(() => window.lvLocal.store("stats").catch((e) => e.code)), "locked");
      assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync()), { status: "deferred" });
      assert.equal(await page.evaluate(() => document.getElementById("offline").hidden), true);
    });
  });

  test("a channel that throws fails the call with that error and leaves nothing pending", async () => {
    await withPage({ config: { unlock: HANDLE, throwOn: ["stats"] } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const outcome = await page.evaluate(() => window.lvLocal.store("stats").then(() => "resolved", (e) => [e.message, e.code]));
      assert.deepEqual(outcome, ["unsupported", "unsupported"]);
    });
  });

  for (const [name, caps] of [["version 2", { version: 2 }], ["platform linux", { platform: "linux" }],
    ["no secure storage", { secureStorage: false }], ["no persistent shell", { persistentShell: false }]]) {
    test(`capabilities with ${name} make the page unsupported without unlocking`, async () => {
      await withPage({ config: { unlock: HANDLE, caps } }, async ({ page }) => {
        const state = await page.evaluate(() => window.Vantorelle.offline.getState());
        assert.equal(state.status, "unavailable");
        assert.deepEqual(await page.evaluate(() => __fake.calls.map((call) => call.method)), ["capabilities"]);
        assert.equal(await page.evaluate(() => document.getElementById("offline").hidden), true);
      });
    });
  }
});

describe("generation guard", () => {
  test("a profile call without an open profile fails locked and sends nothing", async () => {
    await withPage({ config: { unlock: { disabled: true } } }, async ({ page }) => {
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.status, "disabled");
      const before = await page.evaluate(() => __fake.sent.length);
      assert.equal(await page.evaluate(() => window.lvLocal.store("stats").catch((e) => e.code)), "locked");
      assert.equal(await page.evaluate(() => __fake.sent.length), before);
      assert.equal(await page.evaluate(() => window.lvLocal.autoEnrolling), false, "a disabled answer allows no enrolment");
    });
  });

  test("a reply after a locked event fails locked although it says ok", async () => {
    // A paused clock keeps the reopening (below) from running during the look at the state.
    await withPage({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await heldStats(page);
      await page.evaluate(() => __fake.deliver(JSON.stringify({ v: 1, event: "locked" })));
      await until(page, () => __fake.events.some((e) => e.type === "lorivan-locked"));
      await page.evaluate(() => __fake.releaseHeld("stats"));
      const outcome = await until(page, () => window.__outcome);
      assert.deepEqual(outcome, { ok: false, code: "locked", status: 0 });
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.enabled, false);
      assert.equal(state.status, "locked");
      assert.equal(await page.evaluate(() => document.getElementById("state").textContent), "Místní pošta je uzamčená");
    });
  });

  test("a locked event that carries an id invalidates and completes no call", async () => {
    await withPage({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const id = await heldStats(page);
      await page.evaluate((id) => __fake.deliver(JSON.stringify({ v: 1, event: "locked", id, ok: true, result: { ready: true } })), id);
      await until(page, () => __fake.events.some((e) => e.type === "lorivan-locked"));
      assert.equal(await page.evaluate(() => window.__outcome), null, "the call is still open");
      await page.evaluate(() => __fake.releaseHeld("stats"));
      assert.equal((await until(page, () => window.__outcome)).code, "locked");
    });
  });

  test("a lock from outside (a restarted store) reopens the profile once; the page's own lock does not", async () => {
    await withPage({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => addEventListener("lorivan-reopened", () => { window.__reopened = (window.__reopened || 0) + 1; }));
      const unlocks = () => page.evaluate(() => __fake.calls.filter((call) => call.method === "unlock").length);
      assert.equal(await unlocks(), 1);
      await page.evaluate(() => __fake.deliver(JSON.stringify({ v: 1, event: "locked" })));
      await until(page, () => __fake.events.some((e) => e.type === "lorivan-locked"));
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).enabled, false);
      await page.clock.runFor(1000);
      await until(page, () => window.__reopened === 1, null, { message: "the profile reopened" });
      assert.equal(await unlocks(), 2);
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).enabled, true);
      // The page's own lock: the store's "locked" event that follows finds no profile open.
      await page.evaluate(() => window.Vantorelle.offline.lock());
      await page.evaluate(() => __fake.deliver(JSON.stringify({ v: 1, event: "locked" })));
      await page.clock.runFor(5000);
      await tick(page);
      assert.equal(await unlocks(), 2);
      assert.equal(await page.evaluate(() => window.__reopened), 1);
    });
  });

  test("an error reply keeps its code; a failure without code is storage", async () => {
    await withPage({ config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const id = await heldStats(page);
      await page.evaluate((id) => __fake.deliver(JSON.stringify({ v: 1, id, ok: false, code: "busy" })), id);
      assert.equal((await until(page, () => window.__outcome)).code, "busy");
      const id2 = await heldStats(page);
      await page.evaluate((id) => __fake.deliver(JSON.stringify({ v: 1, id, ok: false })), id2);
      assert.equal((await until(page, () => window.__outcome)).code, "storage");
    });
  });
});

describe("lock, clear and the broadcast channel", () => {
  test("lock invalidates, broadcasts lock and closes the profile in the store", async () => {
    await withPage({ config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const heard = await page.evaluate(async () => {
        const other = new BroadcastChannel("lorivan-offline-v1");
        const got = new Promise((resolve) => { other.onmessage = (e) => resolve(e.data); });
        await window.Vantorelle.offline.lock();
        return got;
      });
      assert.deepEqual(heard, { type: "lock" });
      const lock = await page.evaluate(() => __fake.callsOf("lock"));
      assert.equal(lock.length, 1);
      assert.deepEqual(lock[0].args, { profile: "H-1" });
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "locked");
    });
  });

  test("a lock from another page invalidates; changed refreshes the state", async () => {
    await withPage({ config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const statsBefore = await page.evaluate(() => __fake.callsOf("stats").length);
      await page.evaluate(() => new BroadcastChannel("lorivan-offline-v1").postMessage({ type: "changed" }));
      await until(page, (n) => __fake.callsOf("stats").length > n && __fake.events.some((e) => e.type === "lorivan-changed"), statsBefore);
      await page.evaluate(() => new BroadcastChannel("lorivan-offline-v1").postMessage({ type: "lock" }));
      await until(page, () => __fake.events.some((e) => e.type === "lorivan-locked"));
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).enabled, false);
      assert.equal(await page.evaluate(() => __fake.callsOf("lock").length), 0, "the other page closed the profile");
    });
  });

  test("clear asks first; no keeps the profile, yes deletes the local copy", async () => {
    await withPage({ config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => { window.__cleared = window.Vantorelle.offline.clear(); });
      const dialog = await until(page, () => {
        const d = document.querySelector("dialog[open]");
        return d && {
          title: d.querySelector("h2").textContent, text: d.querySelector("p").textContent,
          buttons: [...d.querySelectorAll("footer button")].map((b) => [b.textContent, b.className]),
        };
      });
      assert.deepEqual(dialog, {
        title: "Vyčistit místní poštu",
        text: "Vymazat místní kopii včetně konceptů a neodeslaných položek? Tuto akci nelze vrátit.",
        buttons: [["Zpět", ""], ["Vymazat", "primary"]],
      });
      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => window.__cleared), false);
      assert.equal(await page.evaluate(() => __fake.callsOf("clear").length), 0);
      await page.evaluate(() => { window.__cleared = window.Vantorelle.offline.clear(); });
      await page.click("dialog[open] button.primary");
      assert.equal(await page.evaluate(() => window.__cleared), true);
      assert.deepEqual((await page.evaluate(() => __fake.callsOf("clear")))[0].args, { profile: "H-1" });
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "locked");
    });
  });

  test("ask keeps line breaks, defaults its labels and closes with no on lorivan-locked", async () => {
    await withPage({ config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => { window.__answer = window.lvLocal.ask("Řádek 1\nŘádek 2", "Nadpis"); });
      const shown = await until(page, () => {
        const d = document.querySelector("dialog[open]");
        return d && { text: d.querySelector("p").innerText, buttons: [...d.querySelectorAll("button")].map((b) => b.textContent) };
      });
      assert.deepEqual(shown, { text: "Řádek 1\nŘádek 2", buttons: ["Zpět", "Potvrdit"] });
      await page.evaluate(() => window.dispatchEvent(new Event("lorivan-locked")));
      assert.equal(await page.evaluate(() => window.__answer), false);
      assert.equal(await page.evaluate(() => document.querySelectorAll("dialog").length), 0);
    });
  });
});
