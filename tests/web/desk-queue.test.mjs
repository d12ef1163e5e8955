// The local queue as the local mail lists show it, with the real sync script, the real store
// process and the real substitute web mail server in Debian's Chromium: a flag set without a
// cycle is in the "queue" mode at once, leaves it when a cycle applies it on the server, and a
// flag the server changed meanwhile becomes a conflict the user settles.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support/harness.mjs";
import { bindStore } from "./support/store-bridge.mjs";
import { useRealWorld } from "./support/real-world.mjs";

const world = useRealWorld(["--messages", "30"]);

const local = (page, method, args) => page.evaluate(([m, a]) => window.lvLocal.store(m, a), [method, args]);
const queueRows = async (page) => (await local(page, "deskPage", { account: "a1", mode: "queue", limit: 100 })).rows;
const detail = (page, id) => local(page, "detail", { account: "a1", id, mode: "mail" });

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

// Cycles until the store has nothing left to send or download and the copy is ready.
async function syncUntilSettled(page, limit = 150) {
  const seen = [];
  for (let round = 0; round < limit; round++) {
    const result = await page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" }));
    seen.push(result.status);
    const s = await local(page, "stats").catch(() => null);
    const status = (await page.evaluate(() => window.Vantorelle.offline.getState())).status;
    if (s && s.ready && s.missing === 0 && s.pendingCount === 0 && status === "ok") return s;
    if (!["ok", "partial", "deferred"].includes(result.status)) await page.clock.fastForward(6000);
    else await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("not settled: " + seen.slice(-10).join(","));
}

async function serverOperation(opId) {
  const state = (await world.webmail.control("GET", "/state")).result;
  return state.mail.accounts.a1.operations.find((op) => op.op_id === opId);
}

test("the queue mode shows a local flag at once; a cycle applies it, and a server-side change becomes a settled conflict", async () => {
  const context = await world.browser.newContext();
  await world.webmail.login(context);
  await bindStore(context, world.store, world.webmail.ready.origin);
  const env = await openPage(world.browser, null, {
    context, origin: world.webmail.ready.origin, noEndpoint: true, clock: Date.now(), config: { realStore: true },
  });
  const { page } = env;
  try {
    await syncUntilSettled(page);
    assert.deepEqual(await queueRows(page), []);

    // A flag set without a cycle: in the queue at once, and on the stored message.
    const message = await serverMessage(page);
    const readOp = await page.evaluate(() => crypto.randomUUID());
    await local(page, "flag", {
      account: "a1",
      operation: { op_id: readOp, message_id: message.id, base_revision: message.revision, kind: "set_read", value: !message.read },
    });
    const queued = await queueRows(page);
    assert.equal(queued.length, 1);
    assert.equal(queued[0].id, readOp);
    assert.equal(queued[0].action, "set_read");
    assert.equal(queued[0].target, "m:" + message.id);
    assert.equal(queued[0].subject, message.subject);
    assert.equal(queued[0].state, "pending");
    assert.equal((await detail(page, message.id)).read, !message.read);
    assert.equal(await serverOperation(readOp), undefined, "nothing reached the server yet");

    // A cycle applies it: the queue empties and the server has the change.
    await syncUntilSettled(page);
    assert.deepEqual(await queueRows(page), []);
    assert.equal((await serverOperation(readOp)).result.state, "applied");
    assert.equal((await serverMessage(page)).read, !message.read);

    // The star is changed locally while the message changes on the server (labels), and the
    // server unstars it meanwhile: the replay meets a conflict, shown on the message.
    const before = await serverMessage(page);
    const starOp = await page.evaluate(() => crypto.randomUUID());
    await local(page, "flag", {
      account: "a1",
      operation: { op_id: starOp, message_id: before.id, base_revision: before.revision, kind: "set_starred", value: true },
    });
    await world.webmail.control("POST", "/mutate", { op: "set_flags", account: "a1", id: before.id, starred: false, labels: ["online"] });
    await syncUntilSettled(page);
    assert.equal((await serverOperation(starOp)).result.state, "conflict");
    let shown = await detail(page, before.id);
    assert.ok(shown.conflict, "the conflict is on the message");
    assert.equal(shown.conflict.local.starred, true);
    assert.equal(shown.conflict.server.starred, false);
    assert.equal(shown.starred, false, "the server's state is shown until the user decides");

    // The user keeps the local change: queued again on the server's revision, then applied.
    const keepOp = await page.evaluate(() => crypto.randomUUID());
    await local(page, "resolveFlag", { account: "a1", id: before.id, keep: true, op_id: keepOp });
    assert.deepEqual((await queueRows(page)).map((row) => row.id), [keepOp]);
    shown = await detail(page, before.id);
    assert.equal(shown.conflict, null);
    assert.equal(shown.starred, true);
    await syncUntilSettled(page);
    assert.deepEqual(await queueRows(page), []);
    assert.equal((await serverOperation(keepOp)).result.state, "applied");
    const after = await serverMessage(page);
    assert.equal(after.starred, true);
    assert.deepEqual(after.labels, ["online"], "the server's own change stays");
    assert.deepEqual(env.errors, []);
  } finally {
    await context.close();
  }
});
