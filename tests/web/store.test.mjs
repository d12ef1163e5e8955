// The sync script with the real store process over real pipes and the real substitute web
// mail server, in Debian's Chromium. The channel double only carries texts between the page
// and the store (as the host does, including the data-disk pause and its probe).
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openPage } from "./support/harness.mjs";
import { bindStore } from "./support/store-bridge.mjs";
import { syncUntilReady, useRealWorld } from "./support/real-world.mjs";

const world = useRealWorld(["--messages", "150", "--large-attachment", "200000"]);

const stats = (page) => page.evaluate(() => window.lvLocal.store("stats"));
const state = (page) => page.evaluate(() => window.Vantorelle.offline.getState());

// The first message of the main account's inbox, read straight from the server.
function serverMessage(page) {
  return page.evaluate(async () => {
    const endpoint = "/ps/ajax-email-klient-lorivan?akce=offline_";
    const headers = { "X-Lorivan-Offline": "1", "Content-Type": "application/json" };
    const session = await (await fetch(endpoint + "session", { method: "POST", headers, body: "{\"v\":1}" })).json();
    const body = { v: 1, tenant_id: session.tenant_id, user_id: session.user_id, account_id: "a1", folder_ids: ["f-inbox"], days: 0, limit: 1 };
    const reply = await (await fetch(endpoint + "sync", { method: "POST", headers: { ...headers, "X-CSRF-Token": session.csrf }, body: JSON.stringify(body) })).json();
    return reply.upserts[0];
  });
}

test("real store: enrols, syncs to ready, replays a flag change, survives faults and a lost data folder", async () => {
  const context = await world.browser.newContext();
  await world.webmail.login(context);
  await bindStore(context, world.store, world.webmail.ready.origin);
  const env = await openPage(world.browser, null, {
    context, origin: world.webmail.ready.origin, noEndpoint: true, clock: Date.now(), config: { realStore: true },
  });
  const { page } = env;
  try {
    const start = await state(page);
    assert.equal(start.status, "offline", "automatic enrolment opened a profile");
    assert.equal(start.enabled, true);

    const first = await syncUntilReady(page);
    assert.equal(first.stats.failed, 0);
    assert.ok(first.stats.usedBytes > 0);
    assert.ok((await page.evaluate(() => __fake.actions)).some((head) => head.startsWith("SYNC_META/")), "stats answers carry SYNC_META");

    // The copy moves to another folder (as the options dialog does); that ends the page's
    // handle, so the page is loaded again and opens the moved copy.
    const parent = fs.mkdtempSync(path.join(world.store.root, "moved-"));
    const moveReply = await world.store.send("MAINT_MOVE", parent, { origin: world.webmail.ready.origin });
    assert.match(moveReply, /^\|.*"state":"ready"/);
    const movedFolder = path.join(parent, "Lorivan-" + world.store.scope.slice(0, 16));
    assert.ok(fs.existsSync(movedFolder));
    await page.reload();
    await page.evaluate(() => window.lvLocal.init);
    assert.equal((await state(page)).status, "offline");
    await syncUntilReady(page);

    // A flag change made locally waits in the queue and is applied by the next cycle.
    const message = await serverMessage(page);
    await page.evaluate(([m]) => window.lvLocal.store("flag", {
      account: "a1",
      operation: { op_id: crypto.randomUUID(), message_id: m.id, base_revision: m.revision, kind: "set_read", value: !m.read },
    }), [message]);
    assert.equal((await stats(page)).pendingCount, 1);
    await syncUntilReady(page);
    assert.equal((await stats(page)).pendingCount, 0);
    const changed = await serverMessage(page);
    assert.equal(changed.id, message.id);
    assert.equal(changed.read, !message.read, "the server applied the queued change");

    // Injected faults: maintenance, an expired cursor, a dropped connection.
    for (const fault of [{ kind: "unavailable", target: "info", retry_after: 1 }, { kind: "cursor_expired", target: "sync", account: "a1" },
      { kind: "drop", target: "info" }]) {
      await world.webmail.control("POST", "/faults", fault);
      await syncUntilReady(page);
    }
    const settled = await stats(page);
    assert.equal(settled.missing, 0, "nothing lost");
    assert.equal(settled.failed, 0);
    assert.equal(settled.ready, true);
    const position = await page.evaluate(() => window.lvLocal.store("position", { account: "a1" }));
    assert.equal(position.rebuilding, false, "the rebuild after the expired cursor finished");
    assert.equal(typeof position.cursor, "string");

    // The data folder goes away: the status turns to location, cycles wait, and resume when it is back.
    fs.renameSync(movedFolder, movedFolder + ".away");
    await page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" }));
    assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "location");
    assert.equal(await page.evaluate(() => window.VantorelleLorivanOffline.storagePaused), true);
    assert.deepEqual(await page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" })), { status: "deferred" });
    fs.renameSync(movedFolder + ".away", movedFolder);
    for (let i = 0; i < 100 && (await state(page)).status !== "ok"; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal((await state(page)).status, "ok", "the reconnect cycle ran after the folder came back");
    assert.deepEqual(env.errors, []);
  } finally {
    await context.close();
  }
});
