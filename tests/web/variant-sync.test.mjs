// The offline UI bundle's sync script where it differs from the desktop bundle's engine: on
// the online mail page (user from the server's script element, refresh joined with the
// server's, logout hold-back, hidden pages, the 60 s trigger) and in its cycle rules (no page
// limit, the download tail, its retry formula and codes, Retry-After only from refusals,
// redirects as lost connections, files off on first enrolment, counts only while rebuilding).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { EndpointDouble, launchBrowser, openPage, startPageServer, tick, until } from "./support/harness.mjs";
import { MAILBOX_PATH, openOnlinePage, variantScript } from "./support/online-page.mjs";

const IDENTITY = { tenant_id: "t1", user_id: "u1" };
const HANDLE = { handle: "H-1", identity: IDENTITY };
const QUEUED = { op_id: "op-keep", kind: "set_read", message_id: "m1", base_revision: "r1", value: true, files: [] };
const T0 = Date.parse("2026-04-07T10:00:00Z");

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startPageServer();
});
after(async () => {
  await server?.close();
  await browser?.close();
});

// The bundle's own local mail page (harness page) running this script.
async function withLocal(options, body) {
  const env = await openPage(browser, server, { ...options, script: variantScript() });
  try {
    await env.page.evaluate(() => window.lvLocal.init);
    await body(env);
    assert.deepEqual(env.errors, [], "no uncaught page errors");
  } finally {
    await env.close();
  }
}

async function withOnline(options, body) {
  const env = await openOnlinePage(browser, server, options);
  try {
    await body(env);
    assert.deepEqual(env.errors, [], "no uncaught page errors");
  } finally {
    await env.close();
  }
}

const db = (page, expression, arg) => page.evaluate(expression, arg);
const syncNow = (page, reason = "manual") => page.evaluate((reason) => window.Vantorelle.offline.sync({ reason }), reason);
const stateOf = (page) => page.evaluate(() => window.Vantorelle.offline.getState());
const peek = (page) => page.evaluate(() => window.__lvSyncInternals.peek());
const acquires = (page) => page.evaluate(() => __fake.callsOf("acquire").length);
const call = (page, name, ...args) => page.evaluate(([name, args]) => window.__lvSyncInternals[name](...args), [name, args]);

describe("online mail page: start-up", () => {
  test("without the server's user script element the status is locked after the capabilities and no profile opens", async () => {
    await withOnline({ userId: null, config: { unlock: HANDLE } }, async ({ page, sent }) => {
      const state = await stateOf(page);
      assert.equal(state.status, "locked");
      assert.equal(state.enabled, false);
      await tick(page);
      assert.deepEqual(sent().map((m) => m.method || m.control), ["capabilities"], "nothing else is asked of the store");
      assert.equal(await db(page, () => document.getElementById("offline").hidden), false, "accepted capabilities show the offline link");
      assert.equal(await db(page, () => document.getElementById("state").textContent), "Místní pošta je uzamčená");
      assert.deepEqual(await syncNow(page), { status: "deferred" });
    });
  });

  test("the user id of the script element goes to unlock without interaction; a startup cycle follows", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 3);
    await withOnline({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
      assert.deepEqual((await db(page, () => __fake.callsOf("unlock")))[0].args, { user_id: "u1", interactive: false });
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "the startup cycle" });
      assert.equal((await stateOf(page)).status, "ok");
      assert.equal(await db(page, () => Object.keys(__fake.db.bodies).length), 3);
      assert.equal(await db(page, () => window.lvLocal), undefined, "the online page has no local mail interface");
    });
  });

  test("a profile of another user is locked; the session of another user is identity_changed", async () => {
    await withOnline({ userId: "u2", config: { unlock: HANDLE } }, async ({ page }) => {
      assert.equal((await stateOf(page)).status, "locked");
      assert.equal(await db(page, () => __fake.db.locks), 1);
      assert.equal(await acquires(page), 0);
    });
    // The profile matches the page, but the server's session belongs to someone else.
    const endpoint = new EndpointDouble({ identity: { tenant_id: "t1", user_id: "u9" } });
    await withOnline({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
      await until(page, () => __fake.db.locks === 1, undefined, { message: "the profile locked" });
      assert.equal((await stateOf(page)).status, "locked");
      assert.equal(endpoint.calls("info").length, 0, "nothing beyond the foreign session");
    });
  });

  test("a message window of the online mail never enrols automatically", async () => {
    await withOnline({ query: "?ucet=a1&ek_okno_zpravy=m1" }, async ({ page }) => {
      assert.equal((await stateOf(page)).status, "disabled");
      assert.equal((await peek(page)).canEnroll, false);
      assert.equal(await db(page, () => __fake.callsOf("enroll").length), 0);
    });
  });

  test("behind the start-up gate the script starts once the store answers", async () => {
    await withOnline({ wrap: "gate", config: { unlock: HANDLE } }, async ({ page }) => {
      await until(page, () => __fake.db.completed.length === 1);
      assert.equal(await db(page, () => __fake.callsOf("capabilities").length), 2, "the gate's probe, then the script's own");
    });
  });
});

describe("online mail page: a hidden page", () => {
  test("enrols and starts its first cycle only once it becomes visible", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 2);
    await withOnline({ endpoint, hidden: true }, async ({ page }) => {
      assert.equal((await stateOf(page)).status, "disabled");
      assert.equal((await peek(page)).canEnroll, true, "enrolment stays allowed");
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      await tick(page, 5);
      assert.equal(await db(page, () => __fake.callsOf("enroll").length), 0);
      assert.equal(endpoint.log.length, 0, "nothing reached the server");
      await page.evaluate(() => window.__setHidden(false));
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "enrolment and cycle" });
      const enroll = (await db(page, () => __fake.callsOf("enroll")))[0].args;
      assert.equal(enroll.automatic, true);
      assert.equal(enroll.settings.files, false, "the first enrolment leaves files off");
    });
  });

  test("with an open profile no cycle runs until the page is shown", async () => {
    await withOnline({ hidden: true, config: { unlock: HANDLE } }, async ({ page }) => {
      assert.equal((await stateOf(page)).status, "offline");
      await tick(page, 5);
      assert.equal(await acquires(page), 0);
      await page.evaluate(() => window.__setHidden(false));
      await until(page, () => __fake.db.completed.length === 1);
    });
  });
});

describe("online mail page: refreshMailbox", () => {
  // The server's answer carries `from`, so the test sees whose answer came back.
  // server status, local side, expected answer.
  const cases = [
    ["ok", "open", { status: "ok" }],
    ["ok", "failing", { status: "error" }],
    ["ok", "locked", { status: "ok", from: "server" }],
    ["ok", "hidden", { status: "ok", from: "server" }],
    ["error", "open", { status: "error", from: "server" }],
    ["offline", "locked", { status: "offline", from: "server" }],
  ];
  for (const [serverStatus, local, expected] of cases) {
    test(`server ${serverStatus}, local page ${local}: ${JSON.stringify(expected)}`, async () => {
      const endpoint = new EndpointDouble();
      await withOnline({ endpoint, refresh: serverStatus, config: { unlock: HANDLE }, userId: local === "locked" ? "u2" : "u1" }, async ({ page }) => {
        if (local !== "locked") await until(page, () => __fake.db.completed.length === 1);
        else assert.equal((await stateOf(page)).status, "locked");
        if (local === "failing") endpoint.override = (action) => (action === "info" ? endpoint.fail(500, "server_error") : undefined);
        if (local === "hidden") await page.evaluate(() => window.__setHidden(true));
        const before = await acquires(page);
        const answer = await page.evaluate(() => window.Vantorelle.refreshMailbox({ reason: "app-resume" }));
        assert.deepEqual(answer, expected);
        assert.deepEqual(await page.evaluate(() => window.__refreshCalls), [{ reason: "app-resume" }], "the server's refresh ran with the host's options");
        assert.equal(await acquires(page), before + (local === "open" || local === "failing" ? 1 : 0), "a sync ran alongside when it could");
      });
    });
  }
});

describe("online mail page: logout", () => {
  const FIRST = "Máte neodeslané změny. Pokračovat v odhlášení?";
  const SECOND = "Odstranit místní poštu z tohoto zařízení včetně neodeslané práce? Při odmítnutí se místní kopie uzamkne.";
  // Pending work stays pending: another page holds the lease.
  const pendingConfig = { unlock: HANDLE, leaseBusy: true, queue: { a1: [QUEUED] } };
  const confirms = (page) => page.evaluate(() => window.__confirms);

  test("answering no to the pending-changes question keeps the user logged in and the profile open", async () => {
    await withOnline({ config: pendingConfig }, async ({ page, visits }) => {
      await stateOf(page);
      await page.click("#logout");
      await until(page, () => window.__confirms.length === 1);
      assert.deepEqual(await confirms(page), [{ question: FIRST, title: "Odhlášení" }]);
      await page.evaluate(() => window.__answer(false));
      await tick(page, 5);
      assert.deepEqual(visits, [MAILBOX_PATH], "the logout link was not followed");
      const state = await stateOf(page);
      assert.equal(state.enabled, true);
      assert.equal(state.pendingCount, 1);
      assert.deepEqual(await db(page, () => [__fake.db.locks, __fake.db.cleared, __fake.callsOf("lock").length]), [0, 0, 0]);
      assert.equal((await confirms(page)).length, 1, "no second question");
    });
  });

  // second answer, the store method it calls.
  for (const [answer, method] of [[true, "clear"], [false, "lock"]]) {
    test(`the second question answered ${answer ? "yes clears" : "no locks"} the local copy, then the link is followed`, async () => {
      await withOnline({ config: pendingConfig }, async ({ page, visits, sent, listener }) => {
        await stateOf(page);
        const other = await listener();
        await page.click("#logout");
        await until(page, () => window.__confirms.length === 1);
        await page.evaluate(() => window.__answer(true));
        await until(page, () => window.__confirms.length === 2);
        assert.deepEqual((await confirms(page))[1], { question: SECOND, title: "Odhlášení" });
        await page.evaluate((value) => window.__answer(value), answer);
        await page.waitForURL("**/ps/odhlasit.php");
        assert.deepEqual(visits, [MAILBOX_PATH, "/ps/odhlasit.php"]);
        const calls = sent().filter((m) => m.method === "clear" || m.method === "lock");
        assert.deepEqual(calls.map((m) => [m.method, m.args]), [[method, { profile: "H-1" }]]);
        await until(other, () => window.__heard.includes("lock"), undefined, { message: "the other pages hear of it" });
      });
    });
  }

  test("without pending changes only the second question is asked; the short logout address is held back too", async () => {
    await withOnline({ config: { unlock: HANDLE, leaseBusy: true } }, async ({ page, visits }) => {
      await stateOf(page);
      await page.click("#logout-short");
      await until(page, () => window.__confirms.length === 1);
      assert.equal((await confirms(page))[0].question, SECOND);
      await page.evaluate(() => window.__answer(false));
      await page.waitForURL("**/ps/odhlasit");
      assert.deepEqual(visits, [MAILBOX_PATH, "/ps/odhlasit"]);
    });
  });

  test("without a profile, or for another origin or address, the click is not held back", async () => {
    for (const [userId, selector, held] of [[null, "#logout", false], ["u1", "#elsewhere", false], ["u1", "#folder", false], ["u1", "#logout", true]]) {
      await withOnline({ userId, config: { unlock: HANDLE, leaseBusy: true } }, async ({ page }) => {
        await stateOf(page);
        // A later listener sees whether the script held the click back, and keeps the page.
        const prevented = await page.evaluate((selector) => {
          let seen = null;
          document.addEventListener("click", (event) => { seen = event.defaultPrevented; event.preventDefault(); }, { once: true });
          document.querySelector(selector).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
          return seen;
        }, selector);
        assert.equal(prevented, held, `${selector} with user ${userId}`);
      });
    }
  });

  test("a failing store on the way shows error and stays on the page", async () => {
    await withOnline({ config: { unlock: HANDLE, leaseBusy: true } }, async ({ page, visits }) => {
      await stateOf(page);
      await page.evaluate(() => { __fake.failures.clear = "storage"; });
      await page.click("#logout");
      await until(page, () => window.__confirms.length === 1);
      await page.evaluate(() => window.__answer(true));
      await until(page, () => document.getElementById("state").textContent === "Chyba synchronizace");
      assert.deepEqual(visits, [MAILBOX_PATH]);
    });
  });

  test("without bsConfirm the script's own dialog asks, with the labels of the logout", async () => {
    await withOnline({ confirm: false, config: { unlock: HANDLE, leaseBusy: true } }, async ({ page }) => {
      await stateOf(page);
      await page.click("#logout");
      await page.waitForSelector("dialog.lv-ask");
      const dialog = await page.evaluate(() => {
        const d = document.querySelector("dialog.lv-ask");
        return { title: d.querySelector("h2").textContent, text: d.querySelector("p").textContent,
          buttons: [...d.querySelectorAll("button")].map((b) => b.textContent) };
      });
      assert.deepEqual(dialog, { title: "Odhlášení", text: SECOND, buttons: ["Uzamknout", "Vymazat"] });
      await page.click("dialog.lv-ask button.primary");
      await page.waitForURL("**/ps/odhlasit.php");
    });
  });
});

describe("triggers", () => {
  test("the periodic trigger runs every 60 s on a visible page with status ok, never while hidden", async () => {
    await withOnline({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await until(page, () => __fake.db.completed.length === 1);
      const first = await acquires(page);
      await page.clock.runFor(59000);
      await tick(page, 5);
      assert.equal(await acquires(page), first, "nothing before 60 s");
      await page.clock.runFor(1000);
      await until(page, (n) => __fake.callsOf("acquire").length === n + 1, first);
      await until(page, () => __fake.db.completed.length === 2);
      await page.evaluate(() => window.__setHidden(true));
      await page.clock.runFor(120000);
      await tick(page, 5);
      assert.equal(await acquires(page), first + 1, "a hidden page waits");
    });
  });

  test("a trigger of any reason but retry during a running cycle runs one more cycle", async () => {
    for (const [reason, cycles] of [["periodic", 2], ["app-resume", 2], ["retry", 1]]) {
      const endpoint = new EndpointDouble();
      let release;
      const gate = new Promise((resolve) => { release = resolve; });
      endpoint.override = (action) => (action === "info" && endpoint.calls("info").length === 1 ? gate.then(() => undefined) : undefined);
      await withLocal({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
        await page.evaluate(() => { window.__first = window.Vantorelle.offline.sync({ reason: "manual" }); });
        while (endpoint.calls("info").length < 1) await new Promise((r) => setTimeout(r, 10));
        const joined = await page.evaluate((reason) => Promise.race([window.Vantorelle.offline.sync({ reason }), Promise.resolve("pending")]), reason);
        assert.equal(joined, "pending", "the trigger joins the running cycle");
        release();
        assert.deepEqual(await page.evaluate(() => window.__first), { status: "ok" });
        assert.equal(await acquires(page), cycles, reason);
      });
    }
  });

  test("without the lease the cycle is deferred and schedules nothing", async () => {
    await withLocal({ config: { unlock: HANDLE, leaseBusy: true } }, async ({ page }) => {
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      assert.equal((await peek(page)).retryPending, false);
    });
  });
});

describe("cycle rules", () => {
  test("pages run to the end in one cycle, with 5 downloads between pages and a tail of 16 per pass; no partial", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 350);
    await withLocal({ endpoint, config: { unlock: HANDLE } }, async ({ page }) => {
      assert.deepEqual(await syncNow(page), { status: "ok" });
      const store = await db(page, () => ({
        pages: __fake.db.pages.map((p) => p.next_cursor),
        limits: __fake.callsOf("downloads").map((c) => [c.args.limit, c.args.priorityOnly]),
        jobs: __fake.db.jobs.length, completed: __fake.db.completed.length,
      }));
      assert.deepEqual(store.pages, ["c:100", "c:200", "c:300", "c:350"]);
      const limits = store.limits.map(([limit]) => limit);
      assert.deepEqual(limits.slice(0, 4), [5, 5, 5, 2], "between pages, then the scope's two");
      assert.ok(limits.slice(4).every((limit) => limit === 16), limits.join());
      assert.ok(store.limits.every(([, only]) => only === false));
      // 350 bodies: 17 before the tail, then 333 in passes of 16 and a last empty pass.
      assert.equal(limits.length, 4 + Math.ceil(333 / 16) + 1);
      assert.equal(store.jobs, 0);
      assert.equal(store.completed, 1);
    });
  });

  test("requests carry only X-Lorivan-Offline; counts only while the position is rebuilding", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 3);
    let expired = false;
    endpoint.override = (action, body) => {
      if (action === "sync" && !body.collection && body.cursor === "c:1" && !expired) {
        expired = true;
        return endpoint.fail(410, "cursor_expired", { account_id: "a1" });
      }
      return undefined;
    };
    const positions = { a1: { cursor: "c:1", rebuilding: false } };
    await withLocal({ endpoint, config: { unlock: HANDLE, positions } }, async ({ page }) => {
      assert.deepEqual(await syncNow(page), { status: "ok" });
      for (const entry of endpoint.log) {
        assert.equal(entry.headers["x-lorivan-offline"], "1");
        assert.equal(entry.headers["x-lorivan-desktop"], undefined);
      }
      const pulls = endpoint.calls("sync").filter((c) => !c.body.collection).map((c) => [c.body.cursor ?? null, c.body.counts ?? null]);
      assert.deepEqual(pulls, [["c:1", null], [null, true]], "the rebuild after the expired cursor asks for counts");
    });
    await withLocal({ endpoint: new EndpointDouble(), config: { unlock: HANDLE, positions: { a1: { cursor: null, rebuilding: true } } } }, async ({ page, endpoint: e }) => {
      await syncNow(page);
      assert.equal(e.calls("sync").find((c) => !c.body.collection).body.counts, true);
    });
  });

  test("a rebuild left unfinished whose cursor expired starts again from no cursor; a second expiry fails the cycle", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 3);
    endpoint.override = (action, body) => (action === "sync" && !body.collection && body.cursor === "c:old"
      ? endpoint.fail(410, "cursor_expired", { account_id: "a1" }) : undefined);
    await withLocal({ endpoint, config: { unlock: HANDLE, positions: { a1: { cursor: "c:old", rebuilding: true } } } }, async ({ page }) => {
      assert.deepEqual(await syncNow(page), { status: "ok" });
      const pulls = endpoint.calls("sync").filter((c) => !c.body.collection).map((c) => c.body.cursor ?? null);
      assert.deepEqual(pulls, ["c:old", null]);
      assert.deepEqual((await page.evaluate(() => __fake.db.pages)).map((p) => [p.reset, p.previous]), [[true, null]]);
    });
    // Every cursor expires: restarted once, then the cycle fails instead of looping.
    const always = new EndpointDouble();
    always.addMessages("a1", 250);
    always.override = (action, body) => (action === "sync" && !body.collection && body.cursor
      ? always.fail(410, "cursor_expired", { account_id: "a1" }) : undefined);
    await withLocal({ endpoint: always, config: { unlock: HANDLE, positions: { a1: { cursor: "c:old", rebuilding: true } } } }, async ({ page }) => {
      assert.notEqual((await syncNow(page)).status, "ok");
      const pulls = always.calls("sync").filter((c) => !c.body.collection).map((c) => c.body.cursor ?? null);
      assert.deepEqual(pulls, ["c:old", null, "c:100"]);
    });
  });

  test("a corrupt file fails the cycle instead of being given up; content_changed skips nothing else", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 1, { attachments: 1, bytes: 64 });
    endpoint.override = (action, body) => {
      if (action !== "content") return undefined;
      if (body.attachment_id) return endpoint.binary(Buffer.alloc(64, 1), body.body_revision, { sha: "0".repeat(64) });
      return endpoint.json(200, { ok: true, account_id: "a1", message_id: body.message_id, body_revision: "b-moved", text: "x", html: "" });
    };
    const settings = { files: true, scopes: [{ account: "a1", folders: ["inbox"] }] };
    await withLocal({ endpoint, config: { unlock: HANDLE, settings, caps: { automaticScopes: 0 } } }, async ({ page }) => {
      assert.deepEqual(await syncNow(page), { status: "error" });
      const missing = await db(page, () => __fake.callsOf("missing").map((c) => c.args));
      assert.equal(missing.length, 1, "only the moved body is given up");
      assert.equal(missing[0].code, "content_changed");
      assert.equal("http" in missing[0], false, "missing goes without the HTTP status");
      assert.ok(endpoint.calls("content").some((c) => c.body.attachment_id === "f1"), "the message's file was still tried");
      assert.equal((await peek(page)).retryPending, false, "corrupt_file waits for the next trigger");
      assert.deepEqual(await db(page, () => __fake.db.diagnostics), [], "no diagnostics record");
    });
  });

  test("the first enrolment on the local page leaves files off", async () => {
    await withLocal({}, async ({ page }) => {
      const enroll = (await db(page, () => __fake.callsOf("enroll")))[0].args;
      assert.deepEqual(enroll.settings, {
        days: 0, maxBytes: 0, files: false, selection: { excluded: [], partial: [] },
        scopes: [{ account: "a1", folders: ["inbox", "sent"] }],
      });
    });
  });

  test("state, labels and the local interface leave out what this bundle does not have", async () => {
    await withLocal({ config: { unlock: HANDLE } }, async ({ page }) => {
      const view = await page.evaluate(async () => ({
        state: Object.keys(await window.Vantorelle.offline.getState()).sort(),
        labels: window.lvLocal.labels,
        members: ["retryStorage", "waitingForStorage", "sessionRenewal", "richDrafts", "autoEnrolling", "desktopImages"]
          .filter((name) => name in window.lvLocal),
        kept: ["init", "store", "setup", "configure", "saveBlob", "uuid", "stats", "ask", "automatic", "selectionFor",
          "selectedScopes", "nativeShell", "platform", "changed"].filter((name) => !(name in window.lvLocal)),
        refresh: window.Vantorelle.refreshMailbox === window.Vantorelle.offline.sync,
      }));
      assert.deepEqual(view.state, ["authSince", "enabled", "failedAt", "lastSyncAt", "missing", "pendingCount", "progress", "ready", "status", "usedBytes"]);
      assert.equal(view.labels.offline, "Offline");
      assert.equal("location" in view.labels, false);
      assert.deepEqual(view.members, []);
      assert.deepEqual(view.kept, []);
      assert.equal(view.refresh, true, "the local page's refresh is the sync itself");
    });
  });
});

describe("failures and retries", () => {
  test("the retry wait: max(delay, min(300 s, 2 s · 2^min(n, 8)) · (1 + r/3))", async () => {
    await withLocal({ config: { unlock: HANDLE } }, async ({ page }) => {
      // failures in a row, Retry-After delay, r, expected wait in ms.
      const cases = [
        [0, 0, 0, 2000], [1, 0, 0, 4000], [1, 0, 0.75, 5000], [1, 0, 0.375, 4500], [2, 0, 0, 8000],
        [7, 0, 0, 256000], [7, 0, 0.75, 320000], [8, 0, 0, 300000], [8, 0, 0.75, 375000], [30, 0, 0.75, 375000],
        [1, 600000, 0.5, 600000], [1, 1000, 0, 4000], [1, -30000, 0, 4000], [8, 10 ** 14, 0, 10 ** 14],
      ];
      for (const [n, delay, r, expected] of cases) {
        assert.equal(await call(page, "backoffDelay", n, delay, r), expected, `n ${n}, delay ${delay}, r ${r}`);
      }
      const now = Date.parse("2026-05-01T12:00:00Z");
      for (const [value, expected] of [["120", 120000], ["99999999999", 99999999999000], ["Fri, 01 May 2026 12:00:30 GMT", 30000],
        ["Fri, 01 May 2026 11:59:00 GMT", -60000], ["soon", 0], ["", 0]]) {
        assert.equal(await call(page, "parseRetryAfter", value, now), expected, value);
      }
    });
  });

  const text = (status, body, type, headers = {}) => ({ status, headers: { "Content-Type": type, ...headers }, body });
  // name, action, reply, sync result, whether a retry is scheduled.
  const cases = [
    ["503 unavailable", "info", (e) => e.fail(503, "unavailable"), "error", true],
    ["500 server_error", "info", (e) => e.fail(500, "server_error"), "error", true],
    ["429 rate_limited", "info", (e) => e.fail(429, "rate_limited"), "error", true],
    ["a redirect", "session", () => ({ status: 302, headers: { Location: "/ps/index.php" }, body: "" }), "offline", true],
    ["draft_conflict", "info", (e) => e.fail(409, "draft_conflict"), "error", true],
    ["folder_changed", "info", (e) => e.fail(409, "folder_changed"), "error", true],
    ["account_revoked", "info", (e) => e.fail(403, "account_revoked", { account_id: "a1" }), "error", true],
    ["read_only", "info", (e) => e.fail(403, "read_only"), "error", true],
    ["selection_changed", "info", (e) => e.fail(409, "selection_changed"), "error", true],
    ["404 unknown_account", "info", (e) => e.fail(404, "unknown_account"), "error", false],
    ["400 bad_request", "info", (e) => e.fail(400, "bad_request"), "error", false],
    ["a reply that is not JSON", "info", () => text(200, "hello", "text/plain"), "error", false],
    ["401 session_expired", "session", (e) => e.fail(401, "session_expired"), "auth_required", false],
    ["403 csrf", "info", (e) => e.fail(403, "csrf"), "auth_required", false],
    ["the login page on session", "session", () => text(200, "<form id=login></form>", "text/html"), "auth_required", false],
    ["403 auth_required", "info", (e) => e.fail(403, "auth_required"), "error", false],
    ["400 session_expired", "info", (e) => e.fail(400, "session_expired"), "error", false],
  ];
  for (const [name, action, reply, result, retry] of cases) {
    test(`${name}: ${result}, ${retry ? "retried" : "no retry"}; no SYNC_AUTH, no diagnostics`, async () => {
      const endpoint = new EndpointDouble();
      let used = false;
      endpoint.override = (a) => (a === action && !used ? ((used = true), reply(endpoint)) : undefined);
      await withLocal({ endpoint, config: { unlock: HANDLE, queue: { a1: [QUEUED] } } }, async ({ page }) => {
        assert.deepEqual(await syncNow(page), { status: result });
        assert.equal((await stateOf(page)).status, result);
        assert.equal((await peek(page)).retryPending, retry);
        assert.deepEqual(await db(page, () => [__fake.control, __fake.db.diagnostics, __fake.db.queue.a1.length]), [[], [], 1]);
      });
    });
  }

  test("a dropped connection is offline and retried after 4 to 5.33 s", async () => {
    const endpoint = new EndpointDouble();
    let failing = true;
    endpoint.override = (action) => (action === "info" && failing ? "hang" : undefined);
    await withLocal({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      const pending = syncNow(page);
      while (!endpoint.hung.length) await new Promise((r) => setTimeout(r, 10));
      failing = false;
      await endpoint.hung[0].abort("connectionreset");
      assert.deepEqual(await pending, { status: "offline" });
      assert.equal(await db(page, () => document.getElementById("state").textContent), "Offline");
      const before = await acquires(page);
      await page.clock.runFor(3999);
      await tick(page, 5);
      assert.equal(await acquires(page), before);
      await page.clock.runFor(1335);
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "the retry" });
    });
  });

  test("Retry-After comes only from refusals: a 409 refusal is honoured, sync calls are not refused meanwhile", async () => {
    const endpoint = new EndpointDouble();
    let failing = true;
    endpoint.override = (action) => (action === "info" && failing ? endpoint.fail(409, "folder_changed", {}, { "Retry-After": "120" }) : undefined);
    await withLocal({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      assert.deepEqual(await syncNow(page), { status: "error" });
      const before = await acquires(page);
      await page.clock.runFor(119999);
      await tick(page, 5);
      assert.equal(await acquires(page), before, "nothing before 120 s");
      await page.clock.runFor(1);
      while (endpoint.calls("info").length < 2) await new Promise((r) => setTimeout(r, 10));
      await until(page, () => window.__lvSyncInternals.peek().retryPending, undefined, { message: "the retry at 120 s failed again" });
      failing = false;
      assert.deepEqual(await syncNow(page), { status: "ok" }, "no back-off refuses a manual sync");
    });
  });

  test("a Retry-After on a successful reply is no delay, even when the cycle then fails with a retried code", async () => {
    const endpoint = new EndpointDouble();
    endpoint.addMessages("a1", 1, { attachments: 1, bytes: 64 });
    endpoint.override = (action, body) => {
      if (action !== "content" || !body.attachment_id) return undefined;
      const reply = endpoint.binary(endpoint.files.get("a1/m1/f1"), body.body_revision);
      return { ...reply, headers: { ...reply.headers, "Retry-After": "600" } };
    };
    const settings = { files: true, scopes: [{ account: "a1", folders: ["inbox"] }] };
    const config = { unlock: HANDLE, settings, caps: { automaticScopes: 0 }, fail: { appendBlob: ["read_only"] } };
    await withLocal({ endpoint, config, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      assert.deepEqual(await syncNow(page), { status: "error" });
      const before = await acquires(page);
      await page.clock.runFor(5334);
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "the ordinary back-off, not 600 s" });
      assert.equal(await acquires(page), before + 1);
    });
  });

  test("a refusal with status 200 counts too; a huge Retry-After waits at the timer's limit instead of firing at once", async () => {
    const endpoint = new EndpointDouble();
    endpoint.override = (action) => (action === "info"
      ? endpoint.fail(200, "selection_changed", {}, { "Retry-After": "99999999999" }) : undefined);
    await withLocal({ endpoint, config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      assert.deepEqual(await syncNow(page), { status: "error" });
      assert.equal((await peek(page)).retryPending, true);
      const after = await acquires(page);
      await page.clock.runFor(24 * 3600 * 1000);
      await tick(page, 5);
      assert.equal(await acquires(page), after, "no retry storm");
      assert.equal((await peek(page)).retryPending, true);
    });
  });
});

describe("a store that no longer knows the profile", () => {
  const unlocks = (page) => page.evaluate(() => __fake.callsOf("unlock").length);
  const countReopened = (page) => page.evaluate(() => {
    window.__reopened = 0;
    addEventListener("lorivan-reopened", () => { window.__reopened++; });
  });
  // A store process started again: the old handle is unknown, unlock hands out a new one.
  const restartStore = (page) => page.evaluate(() => {
    __fake.db.handle = "H-2";
    __fake.db.lease = null;
    __fake.db.unlock = { handle: "H-2", identity: __fake.db.identity };
  });
  // Lets a reopening that was just started settle (its calls answer through message tasks).
  const settled = (page) => until(page, () => !window.__lvSyncInternals.peek().starting, undefined, { message: "start-up settled" });

  test("a refused profile call drops the profile, shows it locked, reopens it after a second and syncs as at start", async () => {
    await withOnline({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "the startup cycle" });
      await countReopened(page);
      await restartStore(page);
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      const lost = await stateOf(page);
      assert.deepEqual([lost.enabled, lost.status], [false, "locked"]);
      assert.equal(await db(page, () => document.getElementById("state").textContent), "Místní pošta je uzamčená");
      assert.ok(await db(page, () => __fake.events.some((e) => e.type === "lorivan-locked")), "the interface hears of it");
      assert.equal((await peek(page)).reopenPending, true);
      await page.clock.runFor(999);
      await tick(page, 5);
      assert.equal(await unlocks(page), 1, "nothing before the wait is over");
      await page.clock.runFor(1);
      await until(page, () => window.__reopened === 1, undefined, { message: "the profile opened again" });
      assert.deepEqual((await db(page, () => __fake.callsOf("unlock"))).map((c) => c.args),
        [{ user_id: "u1", interactive: false }, { user_id: "u1", interactive: false }]);
      await until(page, () => __fake.db.completed.length === 2, undefined, { message: "the startup cycle after reopening" });
      assert.equal((await db(page, () => __fake.callsOf("acquire"))).at(-1).args.profile, "H-2");
      const back = await stateOf(page);
      assert.deepEqual([back.enabled, back.status], [true, "ok"]);
    });
  });

  test("a lease call refused mid-cycle because the store forgot the profile reopens it; a lost lease alone keeps the profile", async () => {
    // The store forgets the profile while the cycle reconciles (its process was started again).
    await withOnline({ config: { unlock: HANDLE }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await until(page, () => __fake.db.completed.length === 1, undefined, { message: "the startup cycle" });
      await countReopened(page);
      await page.evaluate(() => {
        const original = __fake.methods.reconcile;
        __fake.methods.reconcile = () => {
          __fake.methods.reconcile = original;
          __fake.db.handle = "H-2";
          __fake.db.lease = null;
          __fake.db.unlock = { handle: "H-2", identity: __fake.db.identity };
          throw new __fake.StoreError("locked");
        };
      });
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      const lost = await stateOf(page);
      assert.deepEqual([lost.enabled, lost.status], [false, "locked"]);
      await page.clock.runFor(1000);
      await until(page, () => window.__reopened === 1, undefined, { message: "the profile opened again" });
      await until(page, () => __fake.db.completed.length === 2, undefined, { message: "the cycle after reopening" });
    });
    // Only the lease was refused (it expired, or another page took it): the profile stays.
    await withLocal({ config: { unlock: HANDLE, fail: { reconcile: ["locked"] } }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      assert.equal((await stateOf(page)).enabled, true);
      const inside = await peek(page);
      assert.deepEqual([inside.reopenPending, inside.reopenWanted, inside.retryPending], [false, false, false],
        "nothing reopens and, without a lease, nothing is retried");
      await page.clock.runFor(5000);
      await tick(page, 5);
      assert.equal(await unlocks(page), 1);
    });
  });

  test("the host's locked event with the profile open reopens it; a lock by this or another page stops that", async () => {
    const locked = JSON.stringify({ v: 1, event: "locked" });
    // As the main window delivers it after a failed store request.
    const deliverLocked = (page) => page.evaluate((text) => window.VantorelleLorivanOffline.onmessage({ data: text }), locked);
    await withOnline({ config: { unlock: HANDLE, leaseBusy: true }, clock: T0, pausedAt: T0 + 1000 }, async ({ page, listener }) => {
      await stateOf(page);
      await countReopened(page);
      await deliverLocked(page);
      assert.equal((await stateOf(page)).status, "locked");
      assert.equal((await peek(page)).reopenPending, true);
      await page.clock.runFor(1000);
      await until(page, () => window.__reopened === 1, undefined, { message: "the profile opened again" });
      assert.equal(await unlocks(page), 2);
      assert.equal((await stateOf(page)).enabled, true);

      // Another page locks the copy while the reopening waits: it is not opened again.
      const other = await listener();
      await deliverLocked(page);
      assert.equal((await peek(page)).reopenPending, true);
      await other.evaluate(() => new BroadcastChannel("lorivan-offline-v1").postMessage({ type: "lock" }));
      await until(page, () => !window.__lvSyncInternals.peek().reopenPending, undefined, { message: "the reopening given up" });
      await page.clock.runFor(5000);
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      await tick(page, 5);
      assert.equal(await unlocks(page), 2);
      assert.equal(await page.evaluate(() => window.__reopened), 1);
    });
    // This page's own lock: the store's event that follows finds no profile open.
    await withOnline({ config: { unlock: HANDLE, leaseBusy: true }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await stateOf(page);
      await page.evaluate(() => window.Vantorelle.offline.lock());
      await deliverLocked(page);
      await page.clock.runFor(5000);
      await tick(page, 5);
      assert.equal(await unlocks(page), 1);
      assert.deepEqual([(await stateOf(page)).status, (await peek(page)).reopenWanted], ["locked", false]);
    });
  });

  test("a store that keeps refusing is tried at most three times a minute; a later trigger tries again", async () => {
    await withOnline({ config: { unlock: HANDLE, leaseBusy: true }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await stateOf(page);
      await countReopened(page);
      await restartStore(page);
      await page.evaluate(() => { __fake.failures.unlock = "locked"; });
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      // The first try after the loss, then one for each of the next triggers while allowed.
      for (let tries = 1; tries <= 3; tries++) {
        await page.clock.runFor(1000);
        await until(page, (n) => __fake.callsOf("unlock").length === n, 1 + tries, { message: `try ${tries}` });
        await settled(page);
        assert.equal((await stateOf(page)).status, "locked");
        assert.deepEqual(await syncNow(page, "app-resume"), { status: "deferred" });
      }
      assert.equal((await peek(page)).reopenPending, false, "the fourth trigger within the minute waits");
      await page.clock.runFor(50000);
      await tick(page, 5);
      assert.equal(await unlocks(page), 4);
      // A minute after the first try the store answers again; showing the page tries once more.
      await page.evaluate(() => { delete __fake.failures.unlock; });
      await page.clock.runFor(8000);
      await page.evaluate(() => window.__setHidden(false));
      assert.equal((await peek(page)).reopenPending, true);
      await page.clock.runFor(1000);
      await until(page, () => window.__reopened === 1, undefined, { message: "the profile opened again" });
      assert.equal(await unlocks(page), 5);
      assert.equal((await stateOf(page)).enabled, true);
    });
  });

  test("while the data disk is away the reopening waits for the channel's reconnect", async () => {
    await withOnline({ config: { unlock: HANDLE, leaseBusy: true }, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
      await stateOf(page);
      await countReopened(page);
      await restartStore(page);
      assert.deepEqual(await syncNow(page), { status: "deferred" });
      await page.evaluate(() => __fake.loseDisk());
      await page.clock.runFor(1000);
      await tick(page, 5);
      assert.equal(await unlocks(page), 1, "no unlock while the disk is away");
      assert.equal((await peek(page)).reopenWanted, true);
      await page.evaluate(() => __fake.restoreDisk());
      await page.clock.runFor(1000);
      await until(page, () => window.__reopened === 1, undefined, { message: "the profile opened again" });
      assert.equal(await unlocks(page), 2);
    });
  });

  for (const [where, hash] of [["the bundle's local page", ""], ["a detail window", "#detail/a1/m1"]]) {
    test(`in ${where} a refused interface call reopens the profile without a cycle of its own`, async () => {
      await withLocal({ config: { unlock: HANDLE }, hash, clock: T0, pausedAt: T0 + 1000 }, async ({ page }) => {
        await countReopened(page);
        await restartStore(page);
        assert.equal(await page.evaluate(() => window.lvLocal.store("stats").then(() => "ok", (error) => error.code)), "locked");
        assert.equal((await stateOf(page)).status, "locked");
        await page.clock.runFor(1000);
        await until(page, () => window.__reopened === 1, undefined, { message: "the profile opened again" });
        assert.equal((await page.evaluate(() => window.lvLocal.stats())).enabled, true);
        await tick(page, 5);
        assert.equal(await acquires(page), 0, "the mail interface starts its own cycle");
      });
    });
  }
});
