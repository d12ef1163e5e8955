// A store process that dies and is started again under an open page: the real store over
// real pipes and the substitute web mail server, in Debian's Chromium. The new process
// knows none of the page's handles and sends no "locked" event; the page must notice by
// itself, show it, open its profile again and synchronise on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, until } from "./support/harness.mjs";
import { bindStore } from "./support/store-bridge.mjs";
import { syncUntilReady, useRealWorld } from "./support/real-world.mjs";

const world = useRealWorld(["--messages", "40"]);

const stats = (page) => page.evaluate(() => window.lvLocal.store("stats"));
const state = (page) => page.evaluate(() => window.Vantorelle.offline.getState());
const unlocks = (page) => page.evaluate(() => __fake.calls.filter((call) => call.method === "unlock").length);

async function openSyncedPage() {
  const context = await world.browser.newContext();
  await world.webmail.login(context);
  await bindStore(context, world.store, world.webmail.ready.origin);
  const env = await openPage(world.browser, null, {
    context, origin: world.webmail.ready.origin, noEndpoint: true, clock: Date.now(), config: { realStore: true },
  });
  await syncUntilReady(env.page);
  // Every status the page shows from here on, and each reopening.
  await env.page.evaluate(() => {
    window.__shown = [];
    addEventListener("vantorelle:offline-state", (event) => window.__shown.push({ status: event.detail.status, enabled: event.detail.enabled }));
    addEventListener("lorivan-reopened", () => { window.__reopened = (window.__reopened || 0) + 1; });
  });
  return env;
}

test("a restarted store: the next cycle finds the handle refused, the page shows it is locked, reopens and syncs on", async () => {
  const { page, context, errors } = await openSyncedPage();
  try {
    assert.equal(await unlocks(page), 1);
    await world.store.restart();

    // The cycle's first call is refused: it cannot run, and the page does not pretend it did.
    assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" })), { status: "deferred" });
    const shown = await page.evaluate(() => window.__shown);
    assert.deepEqual(shown[0], { status: "locked", enabled: false }, "the status says the copy is locked while the profile is gone");

    await until(page, () => window.__reopened === 1, undefined, { timeout: 30000, message: "the profile opened again" });
    assert.equal(await unlocks(page), 2);
    const reopened = await state(page);
    assert.equal(reopened.enabled, true);
    const settled = await syncUntilReady(page);
    assert.equal(settled.stats.ready, true);
    assert.equal(settled.stats.failed, 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a restarted store under the interface's own call: the refused read reopens the profile too", async () => {
  const { page, context, errors } = await openSyncedPage();
  try {
    await world.store.restart();
    // The local mail interface reads the store (no cycle runs): the refusal reaches it as
    // "locked", and the engine recovers by itself without any further trigger.
    const outcome = await page.evaluate(() => window.lvLocal.store("stats").then(() => "ok", (error) => error.code));
    assert.equal(outcome, "locked");
    await until(page, () => window.__reopened === 1, undefined, { timeout: 30000, message: "the profile opened again" });
    const after = await stats(page);
    assert.equal(after.ready, true, "the reopened profile reads the same copy");
    // It starts a cycle of its own after reopening; it ends in "ok".
    await until(page, () => window.__shown.some((s) => s.status === "ok" && s.enabled), undefined,
      { timeout: 60000, message: "the cycle after reopening" });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
