// The real components of a page test file, started once for the whole file: the substitute
// web mail server, the store process behind a bridge, and Debian's Chromium trusting the
// server. Their fields are set before the file's first test.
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
