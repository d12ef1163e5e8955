// A rebuild longer than one cycle whose own cursor expires: the sync script with the real
// store process over real pipes and the real substitute web mail server, in Debian's
// Chromium. The server's compaction ("expire_cursors") ends every cursor it handed out.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support/harness.mjs";
import { bindStore } from "./support/store-bridge.mjs";
import { syncUntilReady, useRealWorld } from "./support/real-world.mjs";

// More messages in the main account than one cycle's three pages of 100 hold.
const world = useRealWorld(["--messages", "450"]);

const stats = (page) => page.evaluate(() => window.lvLocal.store("stats"));
const position = (page) => page.evaluate(() => window.lvLocal.store("position", { account: "a1" }));
const syncOnce = (page) => page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" }));

test("a rebuild whose own cursor expired starts again from no cursor and completes; the account is never wedged", async () => {
  const context = await world.browser.newContext();
  await world.webmail.login(context);
  await bindStore(context, world.store, world.webmail.ready.origin);
  const { page, errors } = await openPage(world.browser, null, {
    context, origin: world.webmail.ready.origin, noEndpoint: true, clock: Date.now(), config: { realStore: true },
  });
  try {
    await syncUntilReady(page);
    // From here the page's own timers stand still: only the test starts cycles.
    await page.clock.pauseAt(Date.now() + 60000);

    // A compaction: the stored cursor expires and the next cycle rebuilds the listing, which
    // needs more than this one cycle.
    await world.webmail.control("POST", "/mutate", { op: "expire_cursors" });
    assert.deepEqual(await syncOnce(page), { status: "partial" });
    const rebuilding = await position(page);
    assert.equal(rebuilding.rebuilding, true, "the rebuild is left unfinished by the cycle");
    assert.equal((await stats(page)).ready, false);

    // Another compaction during the rebuild: its own cursor expires.
    await world.webmail.control("POST", "/mutate", { op: "expire_cursors" });
    assert.deepEqual(await syncOnce(page), { status: "partial" }, "the rebuild starts again instead of failing");

    const done = await syncUntilReady(page);
    assert.ok(!done.seen.includes("error"), done.seen.join(","));
    const settled = await position(page);
    assert.equal(settled.rebuilding, false);
    assert.equal(typeof settled.cursor, "string");
    assert.equal(done.stats.failed, 0);
    const tree = await page.evaluate(() => window.lvLocal.store("deskTree"));
    const main = tree.find((account) => account.id === "a1");
    const total = main.counts.reduce((sum, folder) => sum + folder.total, 0);
    assert.ok(total >= 450, `every message is listed again (${total})`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
