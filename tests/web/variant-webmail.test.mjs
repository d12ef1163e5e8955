// The offline UI bundle's sync script on the real substitute web mail's mailbox page
// (tools/webmail, serving the script from --bundles as the host does in the normal case):
// the user id of the server's script element, enrolment and the startup cycle, the joined
// refresh, the message window, another user's page, and the logout through the page's own
// bsConfirm. The store behind the channel is the in-page double.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, until } from "./support/harness.mjs";
import { startWebmail } from "./support/webmail-server.mjs";
import { fakeStorePath, firstSent, MAILBOX_PATH, variantScript, watchChannel } from "./support/online-page.mjs";

const FIRST = "Máte neodeslané změny. Pokračovat v odhlášení?";
const SECOND = "Odstranit místní poštu z tohoto zařízení včetně neodeslané práce? Při odmítnutí se místní kopie uzamkne.";
const DEMO = { tenant_id: "vantorelle", user_id: "u1001" };

let webmail;
let browser;
let bundles;

before(async () => {
  assert.ok(process.env.LORIVAN_BIN_DIR, "LORIVAN_BIN_DIR is set");
  bundles = fs.mkdtempSync(path.join(os.tmpdir(), "lorivan-variant-bundles-"));
  fs.writeFileSync(path.join(bundles, "sync.js"), variantScript());
  webmail = await startWebmail(process.env.LORIVAN_BIN_DIR, ["--messages", "30", "--bundles", bundles]);
  browser = await launchBrowser(webmail.browserArgs);
});

after(async () => {
  await browser?.close();
  webmail?.stop();
  if (bundles) fs.rmSync(bundles, { recursive: true, force: true });
});

// A logged-in mailbox page with the channel double in front of the store.
async function mailbox(user, config, query = "") {
  const context = await browser.newContext();
  await webmail.login(context, user);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript((config) => {
    window.__fakeConfig = config;
    window.__lvSyncTestHooks = true;
  }, config);
  await page.addInitScript({ path: fakeStorePath });
  const sent = await watchChannel(page);
  await page.goto(webmail.ready.origin + MAILBOX_PATH + query);
  await page.waitForFunction(() => window.Vantorelle?.offline?.getState);
  return { context, page, errors, sent };
}

// Answers the page's own confirmation dialog after checking its question.
async function confirm(page, question, yes) {
  await page.waitForSelector("#bs-confirm[open]");
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#bs-confirm h2").textContent,
    document.querySelector("#bs-confirm p").textContent]), ["Odhlášení", question]);
  await page.click(yes ? "#bs-confirm .ano" : "#bs-confirm .ne");
}

test("the mailbox page enrols its user, syncs, joins the refresh, and logs out through bsConfirm", async () => {
  const { context, page, errors, sent } = await mailbox("demo", {});
  try {
    assert.deepEqual((await firstSent(sent, "unlock")).args, { user_id: "u1001", interactive: false });
    const enroll = (await firstSent(sent, "enroll")).args;
    assert.equal(enroll.automatic, true);
    assert.deepEqual(enroll.identity, DEMO);
    assert.equal(enroll.settings.files, false);
    await until(page, () => __fake.db.completed.length === 1, undefined, { timeout: 90000, message: "the startup cycle" });
    const synced = await page.evaluate(() => ({
      counts: Object.fromEntries(Object.entries(__fake.db.messages).map(([a, box]) => [a, Object.keys(box).length])),
      bodies: Object.keys(__fake.db.bodies).length,
      state: document.querySelector("[data-lv-state]").textContent,
      link: document.querySelector("a[data-lv-offline]").hidden,
    }));
    assert.equal(synced.counts.a1, 30);
    assert.equal(synced.bodies, Object.values(synced.counts).reduce((n, c) => n + c, 0), "every body is stored");
    assert.equal(sent("beginBlob").filter((m) => m.args.ref.message_id).length, 0, "no message files after the first enrolment");
    assert.equal(synced.state, "Aktuální");
    assert.equal(synced.link, false, "the server's offline link is shown");

    // The host's refresh on activation runs the server's refresh and a cycle.
    const before = sent("acquire").length;
    assert.deepEqual(await page.evaluate(() => window.Vantorelle.refreshMailbox({ reason: "app-resume" })), { status: "ok" });
    assert.equal(sent("acquire").length, before + 1);

    // Pending work that no cycle takes away (another page holds the lease).
    await page.evaluate(() => {
      __fake.db.leaseBusy = true;
      (__fake.db.queue.a1 ||= []).push({ op_id: "op-1", kind: "set_read", message_id: "m1", base_revision: "r1", value: true, files: [] });
    });
    await page.click("#ek-odhlasit");
    await confirm(page, FIRST, false);
    assert.ok(page.url().endsWith(MAILBOX_PATH), "still on the mailbox page");
    const kept = await page.evaluate(() => window.Vantorelle.offline.getState());
    assert.equal(kept.enabled, true, "the profile stays open");

    await page.click("#ek-odhlasit");
    await confirm(page, FIRST, true);
    await confirm(page, SECOND, true);
    await page.waitForURL("**/ps/index.php");
    const erased = sent("clear");
    assert.equal(erased.length, 1);
    assert.ok(typeof erased[0].args.profile === "string" && erased[0].args.profile.startsWith("H-"));
    assert.equal(sent("lock").length, 0);
    // The server session really ended.
    await page.goto(webmail.ready.origin + MAILBOX_PATH);
    assert.ok(page.url().endsWith("/ps/index.php"), page.url());
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a message window does not enrol; another user's page locks the profile; no the second time locks", async () => {
  const window_ = await mailbox("demo", {}, "?ucet=a1&ek_okno_zpravy=x");
  try {
    assert.equal((await window_.page.evaluate(() => window.Vantorelle.offline.getState())).status, "disabled");
    assert.equal(window_.sent("enroll").length, 0);
  } finally {
    await window_.context.close();
  }

  const handle = { handle: "H-demo", identity: DEMO };
  const other = await mailbox("kolega", { unlock: handle });
  try {
    assert.equal((await other.page.evaluate(() => window.Vantorelle.offline.getState())).status, "locked");
    assert.deepEqual((await firstSent(other.sent, "unlock")).args, { user_id: "u1002", interactive: false });
    await firstSent(other.sent, "lock");
    assert.deepEqual(other.sent("lock").map((m) => m.args), [{ profile: "H-demo" }]);
  } finally {
    await other.context.close();
  }

  const own = await mailbox("demo", { unlock: handle, leaseBusy: true });
  try {
    await own.page.evaluate(() => window.Vantorelle.offline.getState());
    await own.page.click("#ek-odhlasit");
    await confirm(own.page, SECOND, false);
    await own.page.waitForURL("**/ps/index.php");
    assert.deepEqual(own.sent("lock").map((m) => m.args), [{ profile: "H-demo" }]);
    assert.equal(own.sent("clear").length, 0);
  } finally {
    await own.context.close();
  }
});
