// The real components of a page test file, started once for the whole file: the substitute
// web mail server, the store process behind a bridge, and Debian's Chromium trusting the
// server. Their fields are set before the file's first test. Also the loop that syncs such a
// page until its copy is ready.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { StoreBridge } from "./store-bridge.mjs";
import { startWebmail } from "./webmail-server.mjs";

export function useRealWorld(serverArgs = []) {
  const world = { webmail: null, store: null, browser: null };
  before(async () => {
    const binDir = process.env.LORIVAN_BIN_DIR;
    assert.ok(binDir, "LORIVAN_BIN_DIR is set");
    world.webmail = await startWebmail(binDir, serverArgs);
    world.store = new StoreBridge(binDir);
    world.browser = await launchBrowser(world.webmail.browserArgs);
  });
  after(async () => {
    await world.browser?.close();
    world.store?.close();
    world.webmail?.stop();
  });
  return world;
}

// Cycles until the real store reports the copy ready with nothing missing and the engine is
// at rest. `syncOnce` runs one cycle (a manual sync by default); a cycle that failed is
// followed by the back-off time on the page's clock, so the next one is due at once.
export async function syncUntilReady(page, { limit = 150, syncOnce } = {}) {
  const cycle = syncOnce ?? ((p) => p.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" })));
  const seen = [];
  for (let round = 0; round < limit; round++) {
    const result = await cycle(page);
    seen.push(result.status);
    const stats = await page.evaluate(() => window.lvLocal.store("stats")).catch(() => null);
    const state = await page.evaluate(() => window.Vantorelle.offline.getState());
    if (stats && stats.ready && stats.missing === 0 && state.status === "ok") return { seen, stats };
    if (!["ok", "partial", "deferred"].includes(result.status)) await page.clock.fastForward(6000);
    else await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("not ready: " + seen.slice(-10).join(","));
}
