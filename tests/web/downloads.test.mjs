// The download loop's lanes: several content requests in flight at once, never two of one
// message, batches asked for while the last batch's requests still run, a priority account
// that overtakes a long queue and a user trigger that starts no further job at the next job
// boundary, and a failure that ends the cycle while other requests are still out.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { EndpointDouble, until } from "./support/harness.mjs";
import { usePageSuite } from "./support/page-suite.mjs";

const withPage = usePageSuite();
const LANES = 6;

const syncNow = (page, options = { reason: "manual" }) => page.evaluate((o) => window.Vantorelle.offline.sync(o), options);

// Content requests held by the test until it lets them go, with the number out at once.
class ContentGate {
  constructor(endpoint, hold) {
    this.hold = hold;
    this.held = [];
    this.out = new Map(); // message id -> requests of it out now
    this.inFlight = 0;
    this.most = 0;
    this.overlaps = [];
    endpoint.override = (action, body) => {
      if (action !== "content") return undefined;
      const id = body.message_id;
      if (this.out.get(id)) this.overlaps.push(id);
      this.out.set(id, (this.out.get(id) || 0) + 1);
      this.inFlight++;
      this.most = Math.max(this.most, this.inFlight);
      const done = () => {
        this.inFlight--;
        this.out.set(id, this.out.get(id) - 1);
      };
      if (!this.hold(body, this)) {
        done();
        return undefined;
      }
      return new Promise((resolve) => this.held.push({ id, go: () => { done(); resolve(undefined); } }));
    };
  }

  release() {
    const waiting = this.held.splice(0);
    for (const go of waiting) go.go();
  }

  // Lets the held requests of the given messages go.
  releaseOf(ids) {
    const going = this.held.filter((entry) => ids.includes(entry.id));
    this.held = this.held.filter((entry) => !ids.includes(entry.id));
    for (const entry of going) entry.go();
  }

  heldIds() {
    return this.held.map((entry) => entry.id);
  }
}

// Waits in the test process for a condition of the gate, with a generous bound.
async function waitFor(condition, message) {
  const end = Date.now() + 15000;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// Bodies only: the first two come from the step after the account's pages, the next batch of
// eight (m3 to m10) is the first that can fill every lane.
const FIRST_BATCH = ["m3", "m4", "m5", "m6", "m7", "m8"];
const WHOLE_FIRST_BATCH = [...FIRST_BATCH, "m9", "m10"];
const contentIds = (entries) => entries.filter((entry) => entry.action === "content").map((entry) => entry.body.message_id);

describe("content requests in lanes", () => {
  test("six content requests are in flight at once", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 20);
    let holding = true;
    const gate = new ContentGate(endpoint, (body) => holding && FIRST_BATCH.includes(body.message_id));
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const cycle = syncNow(page);
      await waitFor(() => gate.held.length === LANES, "six requests out together");
      assert.equal(gate.inFlight, LANES);
      holding = false;
      gate.release();
      assert.deepEqual(await cycle, { status: "ok" });
      assert.equal(await page.evaluate(() => Object.keys(__fake.db.bodies).length), 20);
    });
    assert.equal(gate.most, LANES, "never more than six");
    assert.equal(endpoint.calls("content").length, 20, "every job requested once");
  });

  test("a message's body and files go one after another while other messages run beside them", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 12, { attachments: 2, bytes: 300 });
    // A little server time per request, so that requests that may overlap do.
    const gate = new ContentGate(endpoint, () => true);
    const answering = setInterval(() => gate.release(), 15);
    try {
      await withPage({ endpoint }, async ({ page }) => {
        await page.evaluate(() => window.lvLocal.init);
        assert.deepEqual(await syncNow(page), { status: "ok" });
        const stored = await page.evaluate(() => ({
          bodies: Object.keys(__fake.db.bodies).length, blobs: Object.keys(__fake.db.blobs).length, jobs: __fake.db.jobs.length,
        }));
        const contents = new Set([...endpoint.files.values()].map((data) => data.toString("hex")));
        assert.deepEqual(stored, { bodies: 12, blobs: contents.size, jobs: 0 });
      });
    } finally {
      clearInterval(answering);
    }
    assert.deepEqual(gate.overlaps, [], "never two requests of one message at once");
    assert.ok(gate.most > 1, "messages ran side by side");
    assert.equal(endpoint.calls("content").length, 36, "every job requested once");
  });

  test("the next batch is asked for while the last one's requests run, and its jobs use the free requests", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 30);
    let holding = true;
    const gate = new ContentGate(endpoint, (body) => holding && FIRST_BATCH.includes(body.message_id));
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const cycle = syncNow(page);
      await waitFor(() => gate.held.length === LANES, "the first batch's six requests");
      // Two requests come free: the batch's last two jobs take them, and with every job of
      // the batch started the next batch is asked for while four requests are still out.
      gate.releaseOf(["m3", "m4"]);
      await waitFor(() => contentIds(endpoint.log).includes("m11"), "a job of the next batch while the first runs");
      assert.deepEqual(gate.heldIds().sort(), ["m5", "m6", "m7", "m8"]);
      // The two free requests go on through the later batches beside the four held ones.
      await waitFor(() => contentIds(endpoint.log).includes("m30"), "the last batch beside the held requests");
      assert.deepEqual(gate.heldIds().sort(), ["m5", "m6", "m7", "m8"]);
      holding = false;
      gate.release();
      assert.deepEqual(await cycle, { status: "ok" });
      assert.equal(await page.evaluate(() => Object.keys(__fake.db.bodies).length), 30);
    });
    assert.equal(gate.most, LANES, "never more than six");
    assert.equal(endpoint.calls("content").length, 30, "every job requested once");
  });

  test("a user trigger starts no further job, also none of a batch already asked for", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 40);
    let holding = true;
    const gate = new ContentGate(endpoint, (body) => holding && WHOLE_FIRST_BATCH.includes(body.message_id));
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const cycle = syncNow(page);
      await waitFor(() => gate.held.length === LANES, "the first batch's six requests");
      // The pass has asked for its next batch while the first one's last two jobs still
      // wait for a request: those ten jobs wait when the user trigger comes.
      await until(page, () => __fake.callsOf("downloads").filter((c) => c.args.limit > 2).length >= 2, undefined,
        { message: "the next batch asked for" });
      const mark = endpoint.log.length;
      await page.evaluate(() => { window.__joined = window.Vantorelle.offline.sync({ reason: "manual" }); });
      holding = false;
      gate.release();
      assert.deepEqual(await cycle, { status: "ok" });
      assert.deepEqual(await page.evaluate(() => window.__joined), { status: "ok" });
      // Between the trigger and the next cycle's session no content request started.
      const after = endpoint.log.slice(mark);
      const nextCycle = after.findIndex((entry) => entry.action === "session");
      assert.ok(nextCycle >= 0, "another cycle ran");
      assert.deepEqual(contentIds(after.slice(0, nextCycle)), []);
      assert.equal(await page.evaluate(() => Object.keys(__fake.db.bodies).length), 40, "the next cycle fetched the rest");
    });
    assert.equal(endpoint.calls("content").length, 40, "every job requested once");
  });

  test("a priority account overtakes a long queue at the next job boundary", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 60);
    let holding = true;
    const gate = new ContentGate(endpoint, (body) => holding && FIRST_BATCH.includes(body.message_id));
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const cycle = syncNow(page);
      await waitFor(() => gate.held.length === LANES, "the first full batch");
      const before = endpoint.calls("content").length;
      endpoint.files.set("a1/m1/x", Buffer.from("wanted now"));
      // The user asks for an item while six bulk requests are out and 52 jobs wait.
      await page.evaluate(() => {
        __fake.db.jobs.push({ account: "a1", message_id: "m1", body_revision: "b1", attachment_id: "x" });
        __fake.db.wanted.push("a1/m1/x");
        window.__joined = window.Vantorelle.offline.sync({ reason: "manual", priorityAccount: "a1" });
      });
      holding = false;
      gate.release();
      assert.deepEqual(await cycle, { status: "ok" });
      assert.deepEqual(await page.evaluate(() => window.__joined), { status: "ok" });
      const after = endpoint.calls("content").slice(before).map((c) => c.body.attachment_id || c.body.message_id);
      assert.equal(after[0], "x", "no bulk job starts between the request out and the wanted file");
      assert.equal(before, 8, "m1, m2 and the six held ones");
      const store = await page.evaluate(() => ({
        bodies: Object.keys(__fake.db.bodies).length,
        priority: __fake.callsOf("downloads").filter((c) => c.args.priorityOnly).length,
      }));
      assert.equal(store.bodies, 60, "the queue goes on after the priority step");
      assert.ok(store.priority >= 1);
    });
  });
});
