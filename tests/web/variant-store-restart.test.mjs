// The offline UI bundle's sync script on the online mail page when the store process dies and
// is started again under it: the substitute web mail serving the script as the host does, the
// real store over real pipes, Debian's Chromium. The new process knows none of the page's
// handles; the page must notice by itself (or from the main window's "locked" event), show
// it, open its profile again and keep the copy current.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, until } from "./support/harness.mjs";
import { StoreBridge } from "./support/store-bridge.mjs";
import { startWebmail } from "./support/webmail-server.mjs";
import { fakeStorePath, MAILBOX_PATH, variantScript } from "./support/online-page.mjs";

const binDir = process.env.LORIVAN_BIN_DIR;
let webmail;
let store;
let browser;
let bundles;

before(async () => {
  assert.ok(binDir, "LORIVAN_BIN_DIR is set");
  bundles = fs.mkdtempSync(path.join(os.tmpdir(), "lorivan-variant-restart-"));
  fs.writeFileSync(path.join(bundles, "sync.js"), variantScript());
  webmail = await startWebmail(binDir, ["--messages", "40", "--bundles", bundles]);
  store = new StoreBridge(binDir);
  browser = await launchBrowser(webmail.browserArgs);
});

after(async () => {
  await browser?.close();
  store?.close();
  webmail?.stop();
  if (bundles) fs.rmSync(bundles, { recursive: true, force: true });
});

const state = (page) => page.evaluate(() => window.Vantorelle.offline.getState());
const unlocks = (page) => page.evaluate(() => __fake.calls.filter((call) => call.method === "unlock").length);
const current = () => window.__shown.length > 0 && (() => {
  const last = window.__shown[window.__shown.length - 1];
  return last.status === "ok" && last.enabled && last.ready;
})();

// A logged-in mailbox page whose store calls go to the real store as an online page's do.
// It enrols (first test) or unlocks its profile and syncs at start; resolves once it is current.
async function openMailbox() {
  const context = await browser.newContext();
  await webmail.login(context);
  await context.exposeBinding("__lvStoreSend", async (_source, text) =>
    store.send("RPC", text, { origin: webmail.ready.origin, kind: "web" }));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript(() => {
    window.__fakeConfig = { realStore: true };
    window.__lvSyncTestHooks = true;
    // Every status the page shows, and each reopening.
    window.__shown = [];
    addEventListener("vantorelle:offline-state", (event) =>
      window.__shown.push({ status: event.detail.status, enabled: event.detail.enabled, ready: event.detail.ready }));
    window.__reopened = 0;
    addEventListener("lorivan-reopened", () => { window.__reopened++; });
  });
  await page.addInitScript({ path: fakeStorePath });
  await page.goto(webmail.ready.origin + MAILBOX_PATH);
  await until(page, current, undefined, { timeout: 90000, message: "the startup cycle" });
  return { context, page, errors };
}

// Kills the store under the page; from here on only what the page shows counts.
async function restartUnder(page) {
  const before = await state(page);
  assert.equal(await unlocks(page), 1);
  await store.restart();
  await page.evaluate(() => { window.__shown = []; });
  return before;
}

async function reopenedAndCurrent(page, before) {
  await until(page, () => window.__reopened === 1, undefined, { timeout: 30000, message: "the profile opened again" });
  assert.equal(await unlocks(page), 2);
  const reopen = (await page.evaluate(() => __fake.calls.filter((call) => call.method === "unlock")))[1];
  assert.equal(reopen.args.interactive, false, "the online page reopens without asking");
  // The startup cycle after reopening ends current, against the new process.
  await until(page, current, undefined, { timeout: 60000, message: "the cycle after reopening" });
  const after = await state(page);
  assert.equal(after.enabled, true);
  assert.ok(Date.parse(after.lastSyncAt) >= Date.parse(before.lastSyncAt), "a cycle completed in the new process");
  assert.ok(await page.evaluate(() => __fake.calls.slice(__fake.calls.findLastIndex((c) => c.method === "unlock"))
    .some((c) => c.method === "complete")), "the cycle completed after the reopening");
}

test("a restarted store: the host's refresh finds the profile refused, the page shows it locked, reopens it and syncs on", async () => {
  const { page, context, errors } = await openMailbox();
  try {
    const before = await restartUnder(page);
    // The main window's own call when it is activated: the local side cannot run, the
    // server's answer comes back, and the page does not pretend the copy is open.
    assert.deepEqual(await page.evaluate(() => window.Vantorelle.refreshMailbox({ reason: "app-resume" })), { status: "ok" });
    assert.deepEqual((await page.evaluate(() => window.__shown))[0], { status: "locked", enabled: false, ready: false },
      "the status says the copy is locked while the profile is gone");
    assert.equal(await page.evaluate(() => document.querySelector("[data-lv-state]").textContent), "Místní pošta je uzamčená");
    await reopenedAndCurrent(page, before);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a restarted store and the main window's locked event: the page reopens its profile without a trigger", async () => {
  const { page, context, errors } = await openMailbox();
  try {
    const before = await restartUnder(page);
    // What the main window runs in its main page when a store request failed.
    await page.evaluate(() => window.VantorelleLorivanOffline?.onmessage?.({ data: JSON.stringify({ v: 1, event: "locked" }) }));
    assert.deepEqual((await page.evaluate(() => window.__shown))[0], { status: "locked", enabled: false, ready: false });
    await reopenedAndCurrent(page, before);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
