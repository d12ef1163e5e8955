// The sync engine's cycles against the channel double and the endpoint double: enrolment,
// pulling with the page limit and rebuilds, downloads with item-level failures, drafts,
// replay of queued operations, priority downloads, the lease, selection and the data disk.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { EndpointDouble, tick, until } from "./support/harness.mjs";
import { usePageSuite } from "./support/page-suite.mjs";

const IDENTITY = { tenant_id: "t1", user_id: "u1" };
const HANDLE = { handle: "H-1", identity: IDENTITY };
const T0 = Date.parse("2026-03-02T08:00:00Z");
const withPage = usePageSuite();

const db = (page, expression) => page.evaluate(expression);
const syncNow = (page, options = { reason: "manual" }) => page.evaluate((o) => window.Vantorelle.offline.sync(o), options);
const sha = (buffer) => createHash("sha256").update(buffer).digest("hex");

describe("enrolment and a complete cycle", () => {
  test("automatic enrolment at start-up, then a cycle stores pages, bodies and files and completes", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 4, { attachments: 1, bytes: 150000 });
    await withPage({ endpoint }, async ({ page }) => {
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.status, "offline");
      const enroll = (await db(page, () => __fake.callsOf("enroll")))[0].args;
      assert.equal(enroll.automatic, true);
      assert.deepEqual(enroll.identity, IDENTITY);
      assert.deepEqual(enroll.settings, {
        days: 0, maxBytes: 0, files: true, selection: { excluded: [], partial: [] },
        scopes: [{ account: "a1", folders: ["inbox", "sent"] }],
      });
      assert.deepEqual(enroll.accounts, endpoint.accounts);

      assert.deepEqual(await syncNow(page), { status: "ok" });
      const store = await db(page, () => ({
        pages: __fake.db.pages, jobs: __fake.db.jobs.length, bodies: Object.keys(__fake.db.bodies).length,
        blobs: Object.keys(__fake.db.blobs), completed: __fake.db.completed, lease: __fake.db.lease,
        parts: __fake.events.filter((e) => e.type === "lv-part").map((e) => e.detail),
      }));
      assert.deepEqual(store.pages, [{ account: "a1", reset: false, previous: null, next_cursor: "c:4", upserts: 4 }]);
      assert.equal(store.jobs, 0);
      assert.equal(store.bodies, 4);
      assert.deepEqual(store.blobs.sort(), [...endpoint.files.values()].map(sha).sort());
      assert.equal(store.completed.length, 1);
      assert.match(store.completed[0], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.equal(store.lease, null, "the lease is released");
      const first = store.parts.filter((p) => p.message_id === "m1");
      assert.deepEqual(first.map((p) => p.offset), [98304, 150000]);
      assert.deepEqual(first[0], { account: "a1", message_id: "m1", body_revision: "b1", attachment_id: "f1", offset: 98304, bytes: 150000 });

      const state2 = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state2.status, "ok");
      assert.equal(state2.ready, true);
      assert.equal(state2.progress, 4);
      assert.equal(await page.evaluate(() => document.getElementById("state").textContent), "Aktuální");
    });
  });

  test("requests carry the endpoint headers, the identity and the action's fields", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 1, { attachments: 1, bytes: 10 });
    await withPage({ endpoint, config: { unlock: HANDLE, settings: { scopes: [{ account: "a1", folders: ["inbox"] }] }, caps: { automaticScopes: 0 } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await syncNow(page), { status: "ok" });
      for (const call of endpoint.log) {
        assert.equal(call.method, "POST");
        assert.equal(call.headers["x-lorivan-offline"], "1");
        assert.equal(call.headers["x-lorivan-desktop"], "1");
        assert.equal(call.headers["content-type"], "application/json");
        assert.equal(call.body.v, 1);
        if (call.action === "session") {
          assert.equal(call.headers["x-csrf-token"], undefined);
          assert.deepEqual(call.body, { v: 1 });
        } else {
          assert.equal(call.headers["x-csrf-token"], endpoint.csrf);
          assert.equal(call.body.tenant_id, "t1");
          assert.equal(call.body.user_id, "u1");
        }
      }
      const sync = endpoint.calls("sync")[0].body;
      assert.deepEqual(sync, { v: 1, account_id: "a1", folder_ids: ["inbox"], days: 0, limit: 100, counts: true, tenant_id: "t1", user_id: "u1" });
      const content = endpoint.calls("content").map((c) => c.body);
      assert.deepEqual(content.find((b) => !b.attachment_id), { v: 1, account_id: "a1", message_id: "m1", body_revision: "b1", tenant_id: "t1", user_id: "u1" });
      assert.deepEqual(content.find((b) => b.attachment_id), { v: 1, account_id: "a1", message_id: "m1", body_revision: "b1", attachment_id: "f1", tenant_id: "t1", user_id: "u1" });
      const reconcile = (await db(page, () => __fake.callsOf("reconcile")))[0].args;
      assert.deepEqual(Object.keys(reconcile).sort(), ["accounts", "lease", "profile"], "no automatic plan outside automatic mode");
    });
  });

  test("a disabled answer to the automatic enrolment sets disabled", async () => {
    await withPage({ config: { enrollAnswer: { disabled: true } } }, async ({ page }) => {
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.status, "disabled");
      assert.equal(state.enabled, false);
      assert.equal(await page.evaluate(() => document.getElementById("state").textContent), "Offline režim není zapnutý");
    });
  });

  test("a message window or detail window never enrols automatically", async () => {
    for (const extra of [{ query: "?ek_okno_zpravy=1" }, { hash: "#detail/a1/m1" }]) {
      await withPage(extra, async ({ page }) => {
        assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "disabled");
        assert.equal(await db(page, () => __fake.callsOf("enroll").length), 0);
        assert.deepEqual(await syncNow(page), { status: "deferred" });
      });
    }
  });
});

describe("pulling", () => {
  test("at most three pages per cycle, then a partial result and a restart after 450 ms", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 350);
    await withPage({ endpoint, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await syncNow(page), { status: "partial" });
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "syncing");
      assert.deepEqual((await db(page, () => __fake.db.pages)).map((p) => [p.previous, p.next_cursor]),
        [[null, "c:100"], ["c:100", "c:200"], ["c:200", "c:300"]]);
      const acquired = await db(page, () => __fake.callsOf("acquire").length);
      await page.clock.runFor(449);
      assert.equal(await db(page, () => __fake.callsOf("acquire").length), acquired, "no restart before 450 ms");
      await page.clock.runFor(1);
      await until(page, () => window.Vantorelle && __fake.db.completed.length === 1, undefined, { message: "second cycle" });
      assert.deepEqual((await db(page, () => __fake.db.pages)).slice(3).map((p) => [p.previous, p.next_cursor]), [["c:300", "c:350"]]);
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "ok");
    });
  });

  test("cursor_expired with a cursor rebuilds from no cursor with reset true", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 3);
    endpoint.override = (action, body) => (action === "sync" && body.cursor === "c:old"
      ? endpoint.fail(410, "cursor_expired", { account_id: "a1" }) : undefined);
    await withPage({ endpoint, config: { positions: { a1: { cursor: "c:old", rebuilding: false } } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await syncNow(page), { status: "ok" });
      assert.deepEqual(endpoint.calls("sync").filter((c) => !c.body.collection).map((c) => c.body.cursor), ["c:old", undefined]);
      assert.deepEqual(await db(page, () => __fake.db.pages), [{ account: "a1", reset: true, previous: null, next_cursor: "c:3", upserts: 3 }]);
    });
  });

  test("cursor_expired of a rebuild left unfinished restarts it from no cursor; the first page fails the cycle", async () => {
    // A rebuild longer than one cycle whose cursor expired: restarted with reset, never wedged.
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 3);
    endpoint.override = (action, body) => (action === "sync" && !body.collection && body.cursor === "c:old"
      ? endpoint.fail(410, "cursor_expired", { account_id: "a1" }) : undefined);
    await withPage({ endpoint, config: { positions: { a1: { cursor: "c:old", rebuilding: true } } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await syncNow(page), { status: "ok" });
      assert.deepEqual(endpoint.calls("sync").filter((c) => !c.body.collection).map((c) => c.body.cursor), ["c:old", undefined]);
      assert.deepEqual(await db(page, () => __fake.db.pages), [{ account: "a1", reset: true, previous: null, next_cursor: "c:3", upserts: 3 }]);
      assert.deepEqual(await db(page, () => __fake.db.diagnostics), []);
    });
    // Expired on the very first page (no cursor): nothing to restart from.
    const first = new EndpointDouble();
    first.override = (action, body) => (action === "sync" && !body.collection
      ? first.fail(410, "cursor_expired", { account_id: "a1" }) : undefined);
    await withPage({ endpoint: first }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await syncNow(page), { status: "error" });
      assert.equal(first.calls("sync").length, 1);
      assert.deepEqual(await db(page, () => __fake.db.pages), []);
      assert.deepEqual(await db(page, () => __fake.db.diagnostics), [{ step: "sync", code: "cursor_expired", http: 410, account: "a1" }]);
    });
  });

  test("a cursor that expires again in the same call fails the cycle instead of restarting twice", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 250);
    // Every cursor expires at once: the restart's own next page fails too.
    endpoint.override = (action, body) => (action === "sync" && !body.collection && body.cursor
      ? endpoint.fail(410, "cursor_expired", { account_id: "a1" }) : undefined);
    await withPage({ endpoint, config: { positions: { a1: { cursor: "c:old", rebuilding: true } } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await syncNow(page), { status: "error" });
      assert.deepEqual(endpoint.calls("sync").filter((c) => !c.body.collection).map((c) => c.body.cursor), ["c:old", undefined, "c:100"]);
      assert.deepEqual((await db(page, () => __fake.db.pages)).map((p) => [p.reset, p.previous, p.next_cursor]), [[true, null, "c:100"]]);
      assert.deepEqual(await db(page, () => __fake.db.diagnostics), [{ step: "sync", code: "cursor_expired", http: 410, account: "a1" }]);
    });
  });
});

describe("downloads", () => {
  test("content_changed is recorded as missing and skips the message's other jobs", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 2, { attachments: 1, bytes: 10 });
    endpoint.override = (action, body) => (action === "content" && body.message_id === "m1"
      ? endpoint.fail(409, "content_changed") : undefined);
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const result = await syncNow(page);
      assert.equal(result.status, "ok");
      const m1 = endpoint.calls("content").filter((c) => c.body.message_id === "m1");
      assert.equal(m1.length, 1, "one request for m1, its other jobs skipped in the same call");
      assert.equal(endpoint.calls("content").filter((c) => c.body.message_id === "m2").length, 2);
      const missing = await db(page, () => __fake.db.missing);
      assert.deepEqual(missing[0], { key: "a1/m1/", code: "content_changed", http: 409 });
    });
  });

  test("a body whose revision moved is content_changed and nothing is stored for it", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 1);
    endpoint.override = (action, body) => (action === "content" ? endpoint.json(200, {
      ok: true, account_id: "a1", message_id: body.message_id, body_revision: "b2", text: "new", html: "",
    }) : undefined);
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await syncNow(page);
      assert.deepEqual(await db(page, () => __fake.db.bodies), {});
      assert.equal((await db(page, () => __fake.db.missing))[0].code, "content_changed");
    });
  });

  const badFiles = [
    ["one byte more than announced", (data) => ({ bytes: data.length - 1 })],
    ["a wrong digest", () => ({ sha: "0".repeat(64) })],
    ["an upper-case digest", (data) => ({ sha: sha(data).toUpperCase() })],
    ["another revision", () => ({ revision: "b9" })],
    ["an unreadable length", () => ({ bytesText: "12x" })],
    ["another content type", () => ({ type: "application/pdf" })],
  ];
  for (const [name, shape] of badFiles) {
    test(`a file with ${name} is corrupt_file, recorded as missing, never stored`, async () => {
      const endpoint = new EndpointDouble();
      endpoint.addMessages("a1", 1, { attachments: 1, bytes: 200000 });
      endpoint.override = (action, body) => {
        if (action !== "content" || !body.attachment_id) return undefined;
        const data = endpoint.files.get("a1/m1/f1");
        const s = shape(data);
        const reply = endpoint.binary(data, s.revision || body.body_revision, { sha: s.sha || sha(data), bytes: s.bytes ?? data.length });
        if (s.bytesText) reply.headers["X-LV-Bytes"] = s.bytesText;
        if (s.type) reply.headers["Content-Type"] = s.type;
        return reply;
      };
      await withPage({ endpoint }, async ({ page }) => {
        await page.evaluate(() => window.lvLocal.init);
        assert.equal((await syncNow(page)).status, "ok");
        const store = await db(page, () => ({
          missing: __fake.db.missing, blobs: Object.keys(__fake.db.blobs).length,
          appended: __fake.calls.filter((c) => c.method === "appendBlob").reduce((n, c) => n + atob(c.args.data).length, 0),
          begun: __fake.calls.filter((c) => c.method === "beginBlob").map((c) => c.args.bytes),
        }));
        assert.deepEqual(store.missing, [{ key: "a1/m1/f1", code: "corrupt_file", http: 200 }]);
        assert.equal(store.blobs, 0);
        for (const announced of store.begun) assert.ok(store.appended <= announced, "nothing beyond the announced length is stored");
      });
    });
  }

  test("a missing file (404 file_missing) is item-level; a 503 on a download fails the cycle", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 2, { attachments: 1, bytes: 10 });
    endpoint.override = (action, body) => (action === "content" && body.message_id === "m1" && body.attachment_id
      ? endpoint.fail(404, "file_missing") : undefined);
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "ok");
      assert.deepEqual(await db(page, () => __fake.db.missing), [{ key: "a1/m1/f1", code: "file_missing", http: 404 }]);
    });
    const failing = new EndpointDouble();
    failing.addMessages("a1", 1);
    failing.override = (action) => (action === "content" ? failing.fail(503, "file_unavailable") : undefined);
    await withPage({ endpoint: failing }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "error");
      assert.deepEqual(await db(page, () => __fake.db.missing), []);
      assert.equal(await db(page, () => __fake.db.jobs.length), 1, "the job stays for the next cycle");
    });
  });

  test("a priority account's wanted items are fetched first with priorityOnly", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 3);
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await syncNow(page);
      endpoint.messages.a1.push({ ...endpoint.messages.a1[0], id: "m9", body_revision: "b1" });
      await page.evaluate(() => {
        __fake.db.jobs.push({ account: "a1", message_id: "m1", body_revision: "b1", attachment_id: "x" });
        __fake.db.wanted.push("a1/m1/x");
        __fake.calls.length = 0;
      });
      endpoint.files.set("a1/m1/x", Buffer.from("wanted"));
      await syncNow(page, { reason: "manual", priorityAccount: "a1" });
      const downloads = await db(page, () => __fake.callsOf("downloads").map((c) => [c.args.limit, c.args.priorityOnly]));
      assert.deepEqual(downloads[0], [8, true]);
      const contents = endpoint.calls("content");
      assert.ok(contents.findIndex((c) => c.body.attachment_id === "x") < contents.findIndex((c) => c.body.message_id === "m9"));
    });
  });
});

describe("drafts and queued operations", () => {
  test("drafts are paged, fetched with their files and finished", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addDraft("a1", "d1", [120000]);
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "ok");
      const store = await db(page, () => ({ drafts: __fake.db.drafts, finished: __fake.db.finishedDrafts, blobs: Object.keys(__fake.db.blobs),
        refs: __fake.callsOf("beginBlob").map((c) => c.args.ref) }));
      assert.equal(store.drafts.a1.d1.revision, "dr1");
      assert.deepEqual(store.finished, ["a1"]);
      assert.deepEqual(store.blobs, [endpoint.drafts.a1[0].files[0].sha256]);
      assert.deepEqual(store.refs, [{ account: "a1", draft_id: "d1", attachment_id: "d1", base_revision: "dr1" }]);
      const fileRequest = endpoint.calls("content").find((c) => c.body.attachment_id);
      assert.equal(fileRequest.body.base_revision, "dr1");
      assert.equal(endpoint.calls("sync").find((c) => c.body.collection).body.after, undefined);
    });
  });

  test("draft pages continue with after; only the first page resets", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addDraft("a1", "d1");
    endpoint.addDraft("a1", "d2");
    endpoint.override = (action, body) => {
      if (action !== "sync" || body.collection !== "drafts") return undefined;
      const [d1, d2] = endpoint.drafts.a1;
      const item = (d) => ({ draft_id: d.draft_id, revision: d.revision });
      return body.after === undefined
        ? endpoint.json(200, { ok: true, account_id: "a1", items: [item(d1)], next_after: "d1" })
        : endpoint.json(200, { ok: true, account_id: "a1", items: [item(d2)] });
    };
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "ok");
      assert.deepEqual(endpoint.calls("sync").filter((c) => c.body.collection).map((c) => c.body.after), [undefined, "d1"]);
      assert.deepEqual(await db(page, () => __fake.callsOf("drafts").map((c) => [c.args.items.map((i) => i.draft_id), c.args.reset])),
        [[["d1"], true], [["d2"], false]]);
      assert.deepEqual(await db(page, () => Object.keys(__fake.db.drafts.a1).sort()), ["d1", "d2"]);
      assert.equal(await db(page, () => __fake.callsOf("finishDrafts").length), 1);
    });
  });

  test("a draft reply for another revision is unexpected_response and nothing is stored", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addDraft("a1", "d1");
    endpoint.override = (action, body) => (action === "content" && body.draft_id
      ? endpoint.json(200, { ok: true, draft: { ...endpoint.drafts.a1[0], revision: "dr2" } }) : undefined);
    await withPage({ endpoint }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "error");
      assert.deepEqual(await db(page, () => Object.keys(__fake.db.drafts.a1 || {})), []);
      assert.equal((await db(page, () => __fake.db.diagnostics))[0].code, "unexpected_response");
    });
  });

  test("a queued flag change is applied alone and resolved; a resolved queue pulls once more", async () => {
    const op = { op_id: "op-1", kind: "set_read", message_id: "m1", base_revision: "r1", value: true, files: [] };
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 1);
    await withPage({ endpoint, config: { queue: { a1: [op] } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).pendingCount, 1);
      assert.equal((await syncNow(page)).status, "ok");
      assert.deepEqual(endpoint.applied, [op]);
      const resolved = await db(page, () => __fake.db.resolved);
      assert.deepEqual(resolved, [{ account: "a1", op_id: "op-1", result: { op_id: "op-1", ok: true, state: "applied", code: "" } }]);
      assert.equal(endpoint.calls("sync").filter((c) => !c.body.collection).length, 2);
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).pendingCount, 0);
    });
  });

  test("files are uploaded as multipart with their digest before the apply", async () => {
    const data = Buffer.alloc(150000, 3);
    const file = { sha256: sha(data), bytes: data.length, name: "a.bin", type: "application/octet-stream" };
    const op = { op_id: "op-2", kind: "save_draft", draft: { local_id: "w1", subject: "s" }, files: [file] };
    const endpoint = new EndpointDouble();
    endpoint.applyResult = (o) => ({ op_id: o.op_id, ok: true, state: "saved", code: "", draft_id: "d5" });
    await withPage({ endpoint, config: { queue: { a1: [op] }, blobs: { [file.sha256]: data.toString("base64") } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "ok");
      const upload = endpoint.calls("upload")[0];
      assert.match(upload.headers["content-type"], /^multipart\/form-data; boundary=/);
      assert.equal(upload.headers["x-csrf-token"], endpoint.csrf);
      assert.deepEqual(upload.body, {
        v: "1", account_id: "a1", sha256: file.sha256, tenant_id: "t1", user_id: "u1",
        fileBytes: data.length, fileSha: file.sha256, fileName: "attachment",
      });
      const reads = await db(page, () => __fake.callsOf("readBlob").map((c) => [c.args.offset, c.args.length]));
      assert.deepEqual(reads, [[0, 98304], [98304, 150000 - 98304]]);
      assert.equal(endpoint.applied.length, 1);
      assert.ok(endpoint.log.indexOf(upload) < endpoint.log.indexOf(endpoint.calls("apply")[0]));
    });
  });

  test("a file refused with 413 resolves the operation as invalid_file without an apply", async () => {
    const data = Buffer.alloc(1000, 4);
    const file = { sha256: sha(data), bytes: data.length };
    const op = { op_id: "op-3", kind: "send", draft: { local_id: "w1" }, files: [file], send_id: "s1" };
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "upload" ? endpoint.fail(413, "invalid_file") : undefined);
    await withPage({ endpoint, config: { queue: { a1: [op] }, blobs: { [file.sha256]: data.toString("base64") } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "ok");
      assert.equal(endpoint.applied.length, 0);
      const [resolved] = await db(page, () => __fake.db.resolved);
      assert.deepEqual(resolved.result, { op_id: "op-3", state: "failed", ok: false, status: 413, code: "invalid_file" });
    });
  });

  test("an apply result for another op_id fails the cycle and the operation is claimed again", async () => {
    const op = { op_id: "op-4", kind: "set_starred", message_id: "m1", base_revision: "r1", value: true, files: [] };
    const endpoint = new EndpointDouble();
    let wrong = true;
    endpoint.applyResult = (o) => ({ op_id: wrong ? "op-other" : o.op_id, ok: true, state: "applied", code: "" });
    endpoint.statusResults["op-4"] = { op_id: "op-4", ok: false, state: "unknown" };
    await withPage({ endpoint, config: { queue: { a1: [op] } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "error");
      assert.deepEqual(await db(page, () => [__fake.db.resolved.length, __fake.db.queue.a1.length]), [0, 1]);
      assert.equal((await db(page, () => __fake.db.diagnostics))[0].code, "unexpected_response");
      wrong = false;
      await page.evaluate(() => window.lvLocal.init);
      // The failure refused no cycles (no Retry-After), so a manual sync may run at once.
      assert.equal((await syncNow(page)).status, "ok");
      assert.equal(endpoint.calls("status").length, 1, "the re-claimed operation is looked up first");
      assert.deepEqual(await db(page, () => __fake.db.resolved.map((r) => r.op_id)), ["op-4"]);
    });
  });

  test("a waiting operation with an unknown state resolves as uncertain without an apply", async () => {
    const op = { op_id: "op-5", kind: "send", files: [], send_id: "s5" };
    const endpoint = new EndpointDouble();
    await withPage({ endpoint, config: { queue: { a1: [op] }, waiting: ["op-5"] } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "ok");
      assert.equal(endpoint.applied.length, 0);
      assert.deepEqual((await db(page, () => __fake.db.resolved))[0].result, { op_id: "op-5", ok: true, state: "uncertain" });
    });
  });

  test("draft_busy fails the cycle with status 503 and keeps the operation", async () => {
    const op = { op_id: "op-6", kind: "save_draft", files: [] };
    const endpoint = new EndpointDouble();
    endpoint.applyResult = (o) => ({ op_id: o.op_id, ok: false, state: "busy", code: "draft_busy" });
    await withPage({ endpoint, config: { queue: { a1: [op] } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "error");
      assert.deepEqual(await db(page, () => __fake.db.diagnostics), [{ step: "apply", code: "draft_busy", http: 200, account: "" }]);
      assert.equal(await db(page, () => __fake.db.queue.a1.length), 1);
    });
  });
});

describe("lease, selection, triggers", () => {
  test("without the lease the cycle is deferred and retried after 1,800 ms", async () => {
    await withPage({ config: { unlock: HANDLE, leaseBusy: true }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      await page.clock.runFor(1799);
      await tick(page);
      assert.equal(await db(page, () => __fake.callsOf("acquire").length), 1);
      await page.clock.runFor(1);
      await until(page, () => __fake.callsOf("acquire").length === 2);
    });
  });

  test("a lease call refused while the profile stays valid keeps the profile and retries after 1,800 ms", async () => {
    // The lease expired or another page took it: the handle still opens the copy.
    await withPage({ config: { unlock: HANDLE, fail: { reconcile: ["locked"] } }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.enabled, true, "the profile stays open");
      assert.equal(await db(page, () => __fake.callsOf("unlock").length), 1, "nothing is reopened");
      await page.clock.runFor(1799);
      await tick(page);
      assert.equal(await db(page, () => __fake.callsOf("acquire").length), 1);
      await page.clock.runFor(1);
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "the retried cycle" });
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "ok");
    });
  });

  test("a profile call refused (the store forgot the handle) drops and reopens the profile, also with no event", async () => {
    await withPage({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => addEventListener("lorivan-reopened", () => { window.__reopened = (window.__reopened || 0) + 1; }));
      // A store started again: the old handle is unknown, unlock hands out a new one.
      await page.evaluate(() => { __fake.db.handle = "H-2"; __fake.db.unlock = { handle: "H-2", identity: __fake.db.identity }; });
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.deepEqual([state.enabled, state.status], [false, "locked"]);
      assert.equal(await page.evaluate(() => document.getElementById("state").textContent), "Místní pošta je uzamčená");
      await page.clock.runFor(1000);
      await until(page, () => window.__reopened === 1, undefined, { message: "reopened" });
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "the cycle after reopening" });
      assert.equal(await db(page, () => __fake.callsOf("unlock").length), 2);
      assert.equal((await db(page, () => __fake.callsOf("acquire"))).at(-1).args.profile, "H-2");
    });
  });

  // Each kind of lock as it reaches this page while the reopening waits out its second:
  // another page's note, this page's own call, the host's event after the store ended the
  // handles (the copy removed in the storage settings), and an erasing logout on the online
  // page (the host's event of the clear it asked for, then its note). The user's lock stays:
  // nothing opens or enrols the copy again by itself, also at a later trigger.
  const lockedEvents = (page) => page.evaluate(() => __fake.events.filter((e) => e.type === "lorivan-locked").length);
  const heard = (page, count) => until(page, (n) => __fake.events.filter((e) => e.type === "lorivan-locked").length >= n,
    count, { message: "the lock heard" });
  const otherPageLocks = (page) => page.evaluate(() => new BroadcastChannel("lorivan-offline-v1").postMessage({ type: "lock" }));
  const hostLocked = (page) => page.evaluate(() => __fake.deliver(JSON.stringify({ v: 1, event: "locked" })));
  const interventions = [
    { what: "nothing intervenes: the profile opens again", act: null },
    { what: "another page locks the copy", act: async (page) => {
      const seen = await lockedEvents(page);
      await otherPageLocks(page);
      await heard(page, seen + 1);
    } },
    { what: "this page locks the copy", act: (page) => page.evaluate(() => window.Vantorelle.offline.lock()) },
    { what: "this page's clear is confirmed", gone: true, act: async (page) => {
      const cleared = page.evaluate(() => window.Vantorelle.offline.clear().then(() => "cleared", (error) => error.code));
      await page.click("dialog.lv-ask button.primary");
      assert.equal(await cleared, "locked", "no profile open to clear");
    } },
    { what: "the storage settings remove the copy", gone: true, act: async (page) => {
      const seen = await lockedEvents(page);
      await hostLocked(page);
      await heard(page, seen + 1);
    } },
    { what: "the online page logs out and erases the copy", gone: true, act: async (page) => {
      const seen = await lockedEvents(page);
      await hostLocked(page);
      await otherPageLocks(page);
      await heard(page, seen + 2);
    } },
  ];
  for (const { what, act, gone } of interventions) {
    test(`a profile lost from outside, then within the second before it reopens: ${what}`, async () => {
      await withPage({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
        await page.evaluate(() => window.lvLocal.init);
        await page.evaluate(() => addEventListener("lorivan-reopened", () => { window.__reopened = (window.__reopened || 0) + 1; }));
        await page.evaluate(() => { __fake.db.handle = "H-2"; __fake.db.unlock = { handle: "H-2", identity: __fake.db.identity }; });
        assert.deepEqual(await syncNow(page), { status: "deferred" });
        assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "locked");
        if (!act) {
          await page.clock.runFor(1000);
          await until(page, () => window.__reopened === 1, undefined, { message: "reopened" });
          assert.equal(await db(page, () => __fake.callsOf("unlock").length), 2);
          assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).enabled, true);
          return;
        }
        // A copy that is gone would be enrolled afresh by a wrongful reopening.
        if (gone) await page.evaluate(() => { __fake.db.handle = null; __fake.db.unlock = null; });
        await act(page);
        await page.clock.runFor(5000);
        await tick(page, 5);
        assert.deepEqual(await syncNow(page, { reason: "app-resume" }), { status: "deferred" });
        await page.clock.runFor(5000);
        await tick(page, 5);
        const after = await db(page, () => ({
          unlock: __fake.callsOf("unlock").length, enroll: __fake.callsOf("enroll").length, reopened: window.__reopened || 0,
        }));
        assert.deepEqual(after, { unlock: 1, enroll: 0, reopened: 0 }, "nothing opened or enrolled afterwards");
        const state = await page.evaluate(() => window.Vantorelle.offline.getState());
        assert.deepEqual([state.enabled, state.status], [false, "locked"]);
      });
    });
  }

  test("a profile lost while the data disk is away is opened again after the channel's reconnect, not before", async () => {
    await withPage({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => addEventListener("lorivan-reopened", () => { window.__reopened = (window.__reopened || 0) + 1; }));
      await page.evaluate(() => { __fake.db.handle = "H-2"; __fake.db.unlock = { handle: "H-2", identity: __fake.db.identity }; });
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      await page.evaluate(() => __fake.loseDisk());
      await page.clock.runFor(1000);
      await tick(page, 5);
      assert.equal(await db(page, () => __fake.callsOf("unlock").length), 1, "no unlock while the disk is away");
      await page.evaluate(() => __fake.restoreDisk());
      await page.clock.runFor(1000);
      await until(page, () => window.__reopened === 1, undefined, { message: "reopened after the reconnect" });
      assert.equal(await db(page, () => __fake.callsOf("unlock").length), 2);
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).enabled, true);
    });
  });

  test("a failed renewal aborts the cycle", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "info" ? "hang" : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => { window.__result = window.Vantorelle.offline.sync({ reason: "manual" }); });
      // The cycle sits on its held "info" call when the renewal comes due.
      while (!endpoint.hung.length) await new Promise((r) => setTimeout(r, 10));
      await page.evaluate(() => { __fake.db.renewFails = true; });
      await page.clock.runFor(10000);
      const result = await page.evaluate(() => window.__result);
      assert.notEqual(result.status, "ok");
      assert.equal(await db(page, () => __fake.callsOf("renew").length), 1);
      assert.equal(await db(page, () => __fake.callsOf("reconcile").length), 0, "nothing after the abort");
    });
  });

  test("saved selections restrict the scopes; a reconciled scope outside them is selection_changed", async () => {
    const endpoint = new EndpointDouble({ accounts: [
      { id: "a1", write: true, folders: [{ id: "inbox" }, { id: "sent" }] },
      { id: "a2", write: false, folders: [{ id: "inbox" }] },
      { id: "a3", write: true, folders: [{ id: "x" }, { id: "y" }] },
    ] });
    const settings = { days: 30, selection: { excluded: ["a2"], partial: [{ account: "a3", folders: ["y"] }] }, selectionRevision: "rev-7" };
    await withPage({ endpoint, config: { unlock: HANDLE, settings } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await syncNow(page)).status, "ok");
      const args = (await db(page, () => __fake.callsOf("reconcile")))[0].args;
      assert.deepEqual(args.scopes, [{ account: "a1", folders: ["inbox", "sent"] }, { account: "a3", folders: ["y"] }]);
      assert.equal(args.selectionRevision, "rev-7");
      assert.deepEqual(args.selection, settings.selection);
      assert.deepEqual(endpoint.calls("sync").filter((c) => !c.body.collection).map((c) => c.body.account_id), ["a1", "a3"]);
      await page.evaluate(() => { __fake.db.reconcileOverride = { scopes: [{ account: "a2", folders: ["inbox"] }], revoked: [], changed: false }; });
      assert.equal((await syncNow(page)).status, "error");
      assert.equal((await db(page, () => __fake.db.diagnostics))[0].code, "selection_changed");
    });
  });

  test("periodic cycles start every 5 s once the status is ok and 20 s passed; never in a detail window", async () => {
    for (const hash of ["", "#detail/a1/m1"]) {
      await withPage({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000, hash }, async ({ page }) => {
        await page.evaluate(() => window.lvLocal.init);
        assert.equal((await syncNow(page)).status, "ok");
        const acquired = await db(page, () => __fake.callsOf("acquire").length);
        await page.clock.runFor(19000);
        await tick(page);
        assert.equal(await db(page, () => __fake.callsOf("acquire").length), acquired, "nothing before refreshDue");
        await page.clock.runFor(6000);
        if (hash) {
          await tick(page, 10);
          assert.equal(await db(page, () => __fake.callsOf("acquire").length), acquired);
        } else {
          await until(page, (n) => __fake.callsOf("acquire").length === n + 1, acquired);
        }
      });
    }
  });

  test("a trigger during a running cycle runs one more cycle", async () => {
    const endpoint = new EndpointDouble();
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    endpoint.override = (action) => (action === "info" && endpoint.calls("info").length === 1 ? gate.then(() => undefined) : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => { window.__first = window.Vantorelle.offline.sync({ reason: "manual" }); });
      await until(page, () => true);
      while (endpoint.calls("info").length < 1) await new Promise((r) => setTimeout(r, 10));
      const joined = await page.evaluate(() => Promise.race([window.Vantorelle.offline.sync({ reason: "local" }), Promise.resolve("pending")]));
      assert.equal(joined, "pending", "the trigger joins the running cycle");
      release();
      assert.deepEqual(await page.evaluate(() => window.__first), { status: "ok" });
      assert.equal(await db(page, () => __fake.callsOf("acquire").length), 2);
      assert.equal(await db(page, () => __fake.db.completed.length), 1, "the first cycle returned early");
    });
  });
});

describe("data disk", () => {
  test("an unreachable disk at start-up shows location, releases getState and resumes on retryStorage", async () => {
    await withPage({ config: { unlock: HANDLE, fail: { capabilities: ["location", "location"] } } }, async ({ page }) => {
      const state = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(state.status, "location");
      assert.equal(await page.evaluate(() => document.getElementById("state").textContent), "Datový disk není dostupný. Čekám na jeho připojení.");
      assert.equal(await page.evaluate(() => window.lvLocal.waitingForStorage), true);
      await page.evaluate(() => window.lvLocal.retryStorage());
      await until(page, () => __fake.callsOf("capabilities").length >= 2);
      await page.evaluate(() => window.lvLocal.init);
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "offline");
      assert.equal(await db(page, () => __fake.callsOf("capabilities").length), 3);
    });
  });

  test("losing the disk during a cycle shows location, defers cycles, and the reconnect resumes", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 2);
    await withPage({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => { __fake.failures.page = "location"; });
      assert.equal((await syncNow(page)).status, "deferred");
      assert.equal((await page.evaluate(() => window.Vantorelle.offline.getState())).status, "location");
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      await page.evaluate(() => { delete __fake.failures.page; });
      await page.evaluate(() => __fake.restoreDisk(true));
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "reconnect cycle" });
      assert.equal(await db(page, () => Object.keys(__fake.db.bodies).length), 2);
      assert.equal(await db(page, () => __fake.db.diagnostics.length), 0, "a paused disk is not a recorded failure");
    });
  });
});

describe("interface calls", () => {
  test("saveBlob stores parts of at most 98,304 bytes and returns the digest", async () => {
    await withPage({ config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const result = await page.evaluate(async () => {
        const bytes = new Uint8Array(200000).map((_, i) => i % 253);
        const digest = await window.lvLocal.saveBlob(bytes, { account: "a1", local_id: "w1" });
        const expected = Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes))).map((b) => b.toString(16).padStart(2, "0")).join("");
        return {
          digest, expected, stored: Object.keys(__fake.db.blobs),
          parts: __fake.callsOf("appendBlob").map((c) => [c.args.offset, atob(c.args.data).length, "lease" in c.args]),
          begin: __fake.callsOf("beginBlob")[0].args,
        };
      });
      assert.equal(result.digest, result.expected);
      assert.deepEqual(result.stored, [result.expected]);
      assert.deepEqual(result.parts, [[0, 98304, false], [98304, 98304, false], [196608, 3392, false]]);
      assert.deepEqual(result.begin, { ref: { account: "a1", local_id: "w1" }, bytes: 200000, sha256: result.expected, profile: "H-1" });
    });
  });

  test("saveBlob fails corrupt_file when the store keeps other bytes", async () => {
    await withPage({ config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const code = await page.evaluate(async () => {
        const original = window.VantorelleLorivanOffline.postMessage.bind(window.VantorelleLorivanOffline);
        window.VantorelleLorivanOffline.postMessage = (text) => {
          const request = JSON.parse(text);
          if (request.method === "appendBlob") request.args.data = btoa("x".repeat(atob(request.args.data).length));
          original(JSON.stringify(request));
        };
        return window.lvLocal.saveBlob(new Uint8Array([1, 2, 3]), { account: "a1", local_id: "w2" }).then(() => "stored", (e) => e.code);
      });
      assert.equal(code, "corrupt_file");
    });
  });

  test("configure checks folders, saves settings, broadcasts changed and starts a manual cycle", async () => {
    const endpoint = new EndpointDouble();
    await withPage({ endpoint, config: { unlock: HANDLE, caps: { automaticScopes: 0 }, settings: { scopes: [] } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      assert.equal(await page.evaluate(() => window.lvLocal.automatic), false);
      const bad = await page.evaluate(() => window.lvLocal.configure({ scopes: [{ account: "a1", folders: ["gone"] }], days: 0, maxBytes: 0, files: false })
        .then(() => "saved", (e) => e.code));
      assert.equal(bad, "folder_changed");
      assert.equal(await page.evaluate(() => __fake.callsOf("configure").length), 0);
      const heard = page.evaluate(() => new Promise((resolve) => {
        const other = new BroadcastChannel("lorivan-offline-v1");
        other.onmessage = (e) => resolve(e.data);
      }));
      await page.evaluate(() => window.lvLocal.configure({ scopes: [{ account: "a1", folders: ["inbox"] }], days: 30, maxBytes: 0, files: false }));
      assert.deepEqual(await heard, { type: "changed" });
      const saved = (await page.evaluate(() => __fake.callsOf("configure")))[0].args;
      assert.deepEqual(saved.settings, { scopes: [{ account: "a1", folders: ["inbox"] }], days: 30, maxBytes: 0, files: false });
      assert.deepEqual(saved.accounts, endpoint.accounts);
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "the manual cycle" });
    });
  });

  test("setup returns the validated account list; the lvLocal capability tests follow the capabilities", async () => {
    const endpoint = new EndpointDouble();
    await withPage({ endpoint, config: { unlock: HANDLE, caps: { richDrafts: 0, desktopImages: 1, nativeShell: true, platform: "android" } } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const info = await page.evaluate(() => window.lvLocal.setup());
      assert.deepEqual(info.accounts, endpoint.accounts);
      const flags = await page.evaluate(() => {
        const l = window.lvLocal;
        return [l.automatic, l.sessionRenewal, l.richDrafts, l.nativeShell, l.desktopImages, l.platform, l.autoEnrolling, l.waitingForStorage,
          typeof l.uuid(), l.labels.ok, window.Vantorelle.offline.version, window.Vantorelle.refreshMailbox === window.Vantorelle.offline.sync];
      });
      assert.deepEqual(flags, [true, true, false, true, true, "android", false, false, "string", "Aktuální", 1, true]);
    });
  });

  test("a failed automatic enrolment is retried by sync, which then announces lorivan-changed", async () => {
    const endpoint = new EndpointDouble();
    let down = true;
    endpoint.override = (action) => (down && action === "session" ? endpoint.fail(503, "unavailable") : undefined);
    await withPage({ endpoint, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      const before = await page.evaluate(() => window.Vantorelle.offline.getState());
      assert.equal(before.status, "error");
      assert.equal(await page.evaluate(() => window.lvLocal.autoEnrolling), true);
      down = false;
      await page.evaluate(() => { __fake.events.length = 0; });
      assert.deepEqual(await syncNow(page), { status: "ok" });
      assert.equal(await db(page, () => __fake.callsOf("enroll").length), 1);
      assert.ok(await db(page, () => __fake.events.some((e) => e.type === "lorivan-changed")));
    });
  });

  test("going offline aborts the running request and shows offline", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "info" ? "hang" : undefined);
    await withPage({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
      await page.evaluate(() => window.lvLocal.init);
      await page.evaluate(() => { window.__r = window.Vantorelle.offline.sync(); });
      while (!endpoint.hung.length) await new Promise((r) => setTimeout(r, 10));
      await page.evaluate(() => window.dispatchEvent(new Event("offline")));
      assert.deepEqual(await page.evaluate(() => window.__r), { status: "offline" });
      assert.equal(await page.evaluate(() => document.getElementById("state").textContent), "Bez připojení");
    });
  });
});
