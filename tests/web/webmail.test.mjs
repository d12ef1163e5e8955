// The sync script in Debian's Chromium against the real substitute web mail server over
// HTTPS on 127.0.0.1 (tools/webmail): the wire format both sides wrote must agree. The
// store behind the channel is the in-page double; the session comes from the real login form.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "./support/harness.mjs";
import { startWebmail } from "./support/webmail-server.mjs";

let webmail;
let ready;
let browser;

before(async () => {
  assert.ok(process.env.LORIVAN_BIN_DIR, "LORIVAN_BIN_DIR is set");
  webmail = await startWebmail(process.env.LORIVAN_BIN_DIR, ["--messages", "160", "--large-attachment", "250000"]);
  ready = webmail.ready;
  browser = await launchBrowser(webmail.browserArgs);
});

after(async () => {
  await browser?.close();
  webmail?.stop();
});

// Runs cycles until the store double has nothing left to download and the status is ok.
// Retry timers of failed cycles are brought forward with the page clock.
async function syncUntilSettled(page, limit = 120) {
  const results = [];
  for (let round = 0; round < limit; round++) {
    const result = await page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" }));
    results.push(result.status);
    const done = await page.evaluate(async () => {
      const state = await window.Vantorelle.offline.getState();
      return state.status === "ok" && __fake.db.jobs.length === 0;
    });
    if (done) return results;
    if (result.status !== "partial" && result.status !== "ok") await page.clock.fastForward(6000);
    else await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("sync did not settle: " + results.slice(-10).join(","));
}

test("enrols, syncs several accounts to completion, replays a flag change and recovers from faults", async () => {
  const context = await browser.newContext();
  await webmail.login(context);

  const env = await openPage(browser, null, { context, origin: ready.origin, noEndpoint: true, clock: Date.now() });
  const { page } = env;
  try {
    const start = await page.evaluate(() => window.Vantorelle.offline.getState());
    assert.equal(start.status, "offline", "enrolled automatically");
    const enroll = (await page.evaluate(() => __fake.callsOf("enroll")))[0].args;
    assert.equal(enroll.automatic, true);
    assert.deepEqual(enroll.identity, { tenant_id: "vantorelle", user_id: "u1001" });
    assert.deepEqual(enroll.settings.scopes.map((s) => s.account), ["a1", "a2", "a3"]);

    await syncUntilSettled(page);
    const first = await page.evaluate(() => ({
      counts: Object.fromEntries(Object.entries(__fake.db.messages).map(([a, box]) => [a, Object.keys(box).length])),
      bodies: Object.keys(__fake.db.bodies).length,
      blobs: Object.keys(__fake.db.blobs).length,
      missing: __fake.db.missing,
      completed: __fake.db.completed.length,
    }));
    assert.equal(first.counts.a1, 160);
    assert.ok(first.counts.a2 >= 24 && first.counts.a3 === 40, JSON.stringify(first.counts));
    const messages = first.counts.a1 + first.counts.a2 + first.counts.a3;
    assert.equal(first.bodies, messages, "every body is stored");
    assert.deepEqual(first.missing, [], "no item had to be given up");
    assert.ok(first.blobs > 0, "attachment files were stored with matching digests");
    assert.ok(first.completed >= 1);

    // A queued flag change of the writable main account reaches the server.
    const op = await page.evaluate(() => {
      const message = Object.values(__fake.db.messages.a1)[0];
      const operation = { op_id: crypto.randomUUID(), kind: "set_read", message_id: message.id, base_revision: message.revision, value: !message.read, files: [] };
      (__fake.db.queue.a1 ||= []).push(operation);
      return { operation, read: message.read };
    });
    await syncUntilSettled(page);
    const resolved = await page.evaluate((id) => __fake.db.resolved.find((r) => r.op_id === id), op.operation.op_id);
    assert.equal(resolved.result.ok, true);
    assert.equal(resolved.result.state, "applied");
    assert.equal(await page.evaluate((id) => __fake.db.messages.a1[id].read, op.operation.message_id), !op.read, "the next page brought the new flag");

    // Injected faults: maintenance with Retry-After, an expired cursor, a dropped connection.
    for (const fault of [{ kind: "unavailable", target: "info", retry_after: 1 }, { kind: "cursor_expired", target: "sync", account: "a1" },
      { kind: "drop", target: "info" }]) {
      await webmail.control("POST", "/faults", fault);
      const results = await syncUntilSettled(page);
      assert.ok(results.length >= 1);
    }
    const last = await page.evaluate(() => ({
      resets: __fake.db.pages.filter((p) => p.reset).map((p) => p.account),
      diagnostics: __fake.db.diagnostics.map((d) => `${d.step}:${d.code}:${d.http}`),
      counts: Object.fromEntries(Object.entries(__fake.db.messages).map(([a, box]) => [a, Object.keys(box).length])),
      queue: (__fake.db.queue.a1 || []).length,
    }));
    assert.deepEqual(last.resets, ["a1"], "the expired cursor rebuilt the account from scratch");
    assert.ok(last.diagnostics.includes("info:unavailable:503"), last.diagnostics.join());
    // The dropped connection ends the JSON body early: a network failure after status 200.
    assert.ok(last.diagnostics.some((d) => d.startsWith("info:network:")), last.diagnostics.join());
    assert.equal(last.diagnostics.length, 2, "the rebuild after the expired cursor is no failure");
    assert.deepEqual(last.counts, first.counts, "nothing lost");
    assert.equal(last.queue, 0);
    assert.deepEqual(env.errors, []);
  } finally {
    await context.close();
  }
});
