// The joined local mail page with the real store process over real pipes and the real
// substitute web mail server: the channel double only carries texts between the page and the
// store, as the host does. Start-up enrols, the sync state reaches "up to date", the view
// outlives a reload in the store, the settings dialog changes the selection, and locking
// clears the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { until } from "./support/harness.mjs";
import { bundleDir } from "./support/mail-page.mjs";
import { bindStore } from "./support/store-bridge.mjs";
import { useRealWorld } from "./support/real-world.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.LORIVAN_BIN_DIR;
const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };
const world = useRealWorld(["--messages", "40"]);

// The page of the joined bundle, served under the web mail's origin as the host serves it.
async function openLocalMail(context) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript(() => {
    window.__fakeConfig = { realStore: true };
  });
  await page.addInitScript({ path: path.join(here, "support", "fake-store.js") });
  const dir = bundleDir();
  await page.route((url) => url.pathname.startsWith("/ps/posta-offline/"), (route) => {
    const name = new URL(route.request().url()).pathname.slice("/ps/posta-offline/".length);
    const file = path.join(dir, name);
    if (!["index.html", "mail.css", "sync.js", "mail.js"].includes(name) || !fs.existsSync(file)) {
      return route.fulfill({ status: 404, body: "not found" });
    }
    return route.fulfill({ status: 200, headers: { "Content-Type": TYPES[path.extname(name)] }, body: fs.readFileSync(file) });
  });
  await page.goto(world.webmail.ready.origin + "/ps/posta-offline/index.html");
  return { page, errors };
}

const statusLine = (page) => page.evaluate(() => document.getElementById("status").textContent);

// Cycles run until the page itself says the copy is complete; a cycle is asked for whenever
// the engine is idle, as the periodic trigger would.
async function untilUpToDate(page) {
  const end = Date.now() + 120000;
  while (Date.now() < end) {
    if ((await statusLine(page)).startsWith("Pošta je aktuální a dostupná offline")) return;
    await page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" }));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("the page never showed an up-to-date copy: " + await statusLine(page));
}

test("real store: the page enrols, syncs, remembers its view, saves settings and forgets on locking", async () => {
  const context = await world.browser.newContext();
  await world.webmail.login(context);
  await bindStore(context, world.store, world.webmail.ready.origin);
  const { page, errors } = await openLocalMail(context);
  try {
    // Start-up: automatic enrolment, the grid with the stored mail, then an up-to-date copy.
    await until(page, () => !document.getElementById("grid").hidden, undefined, { timeout: 60000, message: "the grid" });
    await untilUpToDate(page);
    await until(page, () => document.querySelectorAll("#list .row").length > 0, undefined, { timeout: 30000, message: "rows" });
    assert.equal(await page.evaluate(() => document.getElementById("syncStrip").hidden), true, "no strip for a complete copy");
    assert.match(await statusLine(page), /^Pošta je aktuální a dostupná offline · Poslední synchronizace /);
    const shots = path.resolve(binDir, "..", "test-screenshots");
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "mail-e2e-start.png") });
    const folders = await page.evaluate(() => [...document.getElementById("folderFilter").options].map((o) => o.value));
    for (const value of ["", "a1/f-inbox", "a1/f-2024", "a2/f-inbox", "a3/f-zapisy"]) assert.ok(folders.includes(value), value);

    // View memory in the store: a folder and a search survive a reload.
    await page.selectOption("#folderFilter", "a2/f-inbox");
    await page.fill("#search", "a");
    await page.press("#search", "Enter");
    await until(page, async () => {
      const view = await window.lvLocal.store("view");
      return view && view.account === "a2" && view.folder === "f-inbox" && view.query === "a";
    }, undefined, { timeout: 20000, message: "view stored" });
    await page.reload();
    await until(page, () => !document.getElementById("grid").hidden && document.getElementById("folderFilter").value === "a2/f-inbox",
      undefined, { timeout: 60000, message: "view restored" });
    assert.equal(await page.inputValue("#search"), "a");
    const view = await page.evaluate(() => window.lvLocal.store("view"));
    assert.deepEqual({ mode: view.mode, modeAll: view.modeAll }, { mode: "mail", modeAll: false });

    // The settings dialog against the real server: leaving out one account is stored as an
    // exclusion of the automatic selection.
    await page.click("#settings");
    await until(page, () => !!document.querySelector('dialog[open] fieldset[data-account="a3"]'), undefined, { timeout: 30000, message: "dialog" });
    await page.click('dialog[open] fieldset[data-account="a1"] .settings-toggle');
    await page.screenshot({ path: path.join(shots, "mail-e2e-settings.png") });
    await page.uncheck('dialog[open] fieldset[data-account="a3"] input.settings-account');
    await page.click("dialog[open] button.primary");
    await until(page, () => !document.querySelector("dialog.settings-dialog"), undefined, { timeout: 30000, message: "saved" });
    const settings = await page.evaluate(() => window.lvLocal.store("settings"));
    assert.deepEqual(settings.selection.excluded, ["a3"]);
    assert.deepEqual(settings.scopes.map((scope) => scope.account).sort(), ["a1", "a2"]);

    // Closing saves the view; locking forgets the page.
    await page.evaluate(() => window.lvPrepareClose());
    await page.evaluate(() => window.Vantorelle.offline.lock());
    await until(page, () => document.getElementById("guide").textContent ===
      "Místní pošta byla uzamčena. Pro pokračování ji znovu odemkněte v Lorivanu.", undefined, { message: "locked text" });
    assert.equal(await page.evaluate(() => document.querySelectorAll("#list .row").length), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
