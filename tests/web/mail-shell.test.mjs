// The frame of the local mail page, joined as the build serves it, against the store double:
// start-up texts, the sync strip, detail windows, view memory, the sync settings dialog,
// going online, closing and locking.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { EndpointDouble, launchBrowser, startPageServer, until } from "./support/harness.mjs";
import { openMailPage, unlockedConfig } from "./support/mail-page.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const SHELL_FAKE = { path: path.join(here, "support", "fake-shell.js") };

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

async function withMail(options, body) {
  const env = await openMailPage(browser, server, { init: SHELL_FAKE, ...options });
  try {
    await body(env);
    assert.deepEqual(env.errors, [], "no uncaught page errors");
  } finally {
    await env.close();
  }
}

const cz = (n) => new Intl.NumberFormat("cs").format(n);
const text = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);
const hidden = (page, id) => page.evaluate((id) => document.getElementById(id).hidden, id);
const visibleText = (page, id, expected, message) =>
  until(page, ([id, expected]) => {
    const el = document.getElementById(id);
    return !!el && el.textContent === expected && !el.closest("[hidden]");
  }, [id, expected], { message: message || `${id} shows "${expected}"` });

// The start-up cycle is over: the page is quiet and shows its data.
const settled = (page) => until(page, () => window.__fake.callsOf("release").length > 0 &&
  !document.getElementById("grid").hidden && window.__fake.callsOf("deskPage").length > 0,
undefined, { message: "start-up settled" });

const showStateOf = (page, detail) => page.evaluate((detail) => {
  window.dispatchEvent(new CustomEvent("vantorelle:offline-state", { detail }));
}, detail);

const ACCOUNTS = [
  { id: "a1", label: "Pracovní", email: "jana@example.cz", write: true,
    folders: [{ id: "inbox", name: "INBOX", role: "inbox" }, { id: "sent", name: "Sent", role: "sent" }, { id: "archive", name: "Archiv" }] },
  { id: "a2", label: "Soukromá", email: "jana@example.org", write: true, folders: [{ id: "inbox", name: "INBOX", role: "inbox" }] },
];

function messages(account, count, prefix) {
  return Array.from({ length: count }, (_, i) => ({
    id: `${prefix}${i + 1}`, subject: `Zpráva ${prefix}${i + 1}`, name: "Petr", sender: "petr@example.cz",
    folder_id: "inbox", date: new Date(Date.UTC(2026, 11, 1, 8, i)).toISOString(), read: i % 2 === 0,
  }));
}

const twoAccounts = (extra = {}) => unlockedConfig({
  accounts: ACCOUNTS,
  desk: { messages: { a1: messages("a1", 60, "m"), a2: messages("a2", 5, "p").map((m) => ({ ...m, subject: `Ahoj ${m.id}` })) } },
  ...extra,
});

describe("start-up", () => {
  const NO_PROFILE_AUTO = "Připravuji místní poštu. Po připojení a přihlášení se stahování spustí automaticky.";
  const NO_PROFILE = "Offline poštu můžete zapnout v Nastavení po přihlášení do online Pošty.";
  // The first session request fails, so the automatic enrolment stays pending.
  const failFirstSession = () => {
    const endpoint = new EndpointDouble({ accounts: ACCOUNTS });
    endpoint.override = (action) => (action === "session" && endpoint.calls("session").length === 1
      ? endpoint.fail(503, "server_error") : undefined);
    return endpoint;
  };
  const cases = [
    { name: "no profile, automatic enrolment pending", config: { unlock: null, settings: null }, endpoint: failFirstSession,
      guide: NO_PROFILE_AUTO, dialog: false, settingsEnabled: true },
    { name: "no profile, automatic enrolment pending, #settings", config: { unlock: null, settings: null }, endpoint: failFirstSession,
      hash: "#settings", guide: NO_PROFILE_AUTO, dialog: true, settingsEnabled: true },
    { name: "no profile, no automatic mode", config: { unlock: null, settings: null, caps: { automaticScopes: 0 } },
      guide: NO_PROFILE, dialog: true, settingsEnabled: true },
    { name: "unsupported store", config: { caps: { version: 2 } }, guide: "Chybí podpora offline režimu v Lorivanu.",
      dialog: false, settingsEnabled: false },
    { name: "no channel", config: { noChannel: true }, guide: "Chybí podpora offline režimu v Lorivanu.",
      dialog: false, settingsEnabled: false },
    { name: "locked store", config: { unlock: { handle: "", identity: { tenant_id: "t1", user_id: "u1" } } },
      guide: "Pošta je uzamčená.", dialog: false, settingsEnabled: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const endpoint = c.endpoint ? c.endpoint() : undefined;
      await withMail({ config: c.config, endpoint, hash: c.hash }, async ({ page }) => {
        await visibleText(page, "guide", c.guide);
        if (c.dialog) {
          await until(page, () => !!document.querySelector("dialog.settings-dialog[open] .settings-group"), undefined, { message: "settings dialog" });
        } else {
          assert.equal(await page.evaluate(() => !!document.querySelector("dialog.settings-dialog")), false);
        }
        assert.equal(await hidden(page, "grid"), true);
        assert.equal(await page.evaluate(() => document.getElementById("settings").disabled), !c.settingsEnabled);
        assert.deepEqual(await page.evaluate(() => ["display", "new", "senderMenu"].map((id) => document.getElementById(id).disabled)), [true, true, true]);
      });
    });
  }

  test("a profile shows the grid, icons with titles, the restored default view and a startup cycle", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      assert.equal(await hidden(page, "welcome"), true);
      const pageArgs = await page.evaluate(() => window.__fake.callsOf("deskPage")[0].args);
      assert.equal(pageArgs.mode, "unread", "no saved view: unread mail");
      assert.equal(pageArgs.account, "", "no saved view: all accounts");
      const icons = await page.evaluate(() => [...document.querySelectorAll("[data-icon]")].filter((el) => !el.closest("[hidden]"))
        .map((el) => ({ id: el.id, svg: !!el.querySelector(":scope > svg.icon path"), title: el.title })));
      assert.ok(icons.length > 10);
      for (const icon of icons.filter((i) => i.id)) {
        assert.ok(icon.svg, `${icon.id} has its drawing`);
        assert.ok(icon.title, `${icon.id} has a title`);
      }
      assert.equal(icons.find((i) => i.id === "reply").title, "Odpovědět");
      assert.equal(icons.find((i) => i.id === "senderMenu").title, "Vybrat odesílatele");
      assert.equal(await page.evaluate(() => document.getElementById("new").disabled), false);
      const fills = await page.evaluate(() => ({
        folders: [...document.getElementById("folderFilter").options].map((o) => [o.value, o.textContent]),
        tags: [...document.getElementById("tags").options].map((o) => o.textContent),
      }));
      assert.deepEqual(fills.folders.map(([value]) => value), ["", "a1/inbox", "a1/sent", "a1/archive", "a2/inbox"]);
      assert.equal(fills.folders[0][1], "Všechny složky");
      assert.ok(fills.folders[1][1].startsWith("Pracovní / "), fills.folders[1][1]);
      assert.equal(fills.tags[0], "Všechny štítky");
    });
  });

  test("labels of all accounts fill the label filter in Czech order", async () => {
    const config = twoAccounts();
    config.desk.messages.a1[0].labels = ["Žádosti", "Práce"];
    config.desk.messages.a2[0].labels = ["Čeština", "Práce", "Archiv"];
    await withMail({ config }, async ({ page }) => {
      await settled(page);
      const tags = await page.evaluate(() => [...document.getElementById("tags").options].map((o) => o.textContent));
      assert.deepEqual(tags, ["Všechny štítky", "Archiv", "Čeština", "Práce", "Žádosti"]);
      await page.selectOption("#tags", "Práce");
      await until(page, () => window.__fake.callsOf("deskPage").at(-1).args.label === "Práce", undefined, { message: "label filter reload" });
      const args = await page.evaluate(() => window.__fake.callsOf("deskPage").at(-1).args);
      assert.deepEqual(args.starts, {});
    });
  });
});

describe("sync strip", () => {
  const LOCATION = "Datový disk není dostupný. Čekám na jeho připojení.";
  const last = "2026-12-20T09:30:00.000Z";
  const cases = [
    { name: "location with a profile", state: { status: "location", enabled: true, lastSyncAt: last },
      strip: true, cls: "problem", headline: LOCATION, summary: "Po připojení disku budu pokračovat automaticky.", retry: false, login: false, refresh: false },
    { name: "offline", state: { status: "offline", enabled: true, lastSyncAt: last },
      strip: true, cls: null, headline: "Pracujete bez připojení", summary: "Po připojení budu pokračovat automaticky.", retry: true, login: false, refresh: true,
      statusStart: "Bez připojení · Poslední synchronizace " },
    { name: "error with pending changes", state: { status: "error", enabled: true, lastSyncAt: last, pendingCount: 3 },
      strip: true, cls: "problem", headline: "Synchronizace se nezdařila", summary: "Další pokus proběhne automaticky. Čekající změny: 3", retry: true, login: false, refresh: true },
    { name: "full", state: { status: "full", enabled: true, lastSyncAt: last },
      strip: true, cls: "problem", headline: "Stahování pozastaveno", summary: "V zařízení není dost místa. Uvolněte místo a zkuste to znovu.", retry: true, login: false, refresh: true },
    { name: "ok with missing items", state: { status: "ok", enabled: true, lastSyncAt: last, missing: 1234, failed: 2, estimateMinutes: 125 },
      strip: true, cls: null, headline: "Část pošty není stažena",
      summary: `Odhad dostupných položek 2 h 5 min · Zbývá stáhnout ${cz(1234)} položek · Z toho nedostupné: 2`, retry: true, login: false, refresh: true,
      statusStart: "Aktuální · Poslední synchronizace " },
    { name: "syncing before the first sync", state: { status: "syncing", enabled: true, lastSyncAt: null },
      strip: true, cls: "working", headline: "Stahuji poštu…", summary: "", retry: false, login: false, refresh: false,
      statusStart: "Synchronizuji · První synchronizace ještě není dokončená" },
    { name: "login required long ago", state: { status: "auth_required", enabled: true, lastSyncAt: last, authSince: 1000 },
      strip: true, cls: "problem", headline: "Synchronizace čeká na přihlášení", summary: "Ověřte přihlášení v online Poště.", retry: true, login: true, refresh: true },
    { name: "ok and complete", state: { status: "ok", enabled: true, ready: true, lastSyncAt: last },
      strip: false, statusStart: "Pošta je aktuální a dostupná offline · Poslední synchronizace ", refresh: true },
  ];

  test("each state shows its strip, texts and buttons", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      for (const c of cases) {
        await showStateOf(page, { ready: false, pendingCount: 0, usedBytes: 0, missing: 0, failed: 0, estimateMinutes: 0, authSince: 0, ...c.state });
        const seen = await page.evaluate(() => {
          const strip = document.getElementById("syncStrip");
          return {
            strip: !strip.hidden,
            problem: strip.classList.contains("problem"),
            working: strip.classList.contains("working"),
            headline: document.getElementById("syncHeadline").textContent,
            summary: document.getElementById("syncSummary").textContent,
            retry: !document.getElementById("syncRetry").hidden,
            login: !document.getElementById("syncLogin").hidden,
            refresh: !document.getElementById("refresh").disabled && !document.getElementById("treeRefresh").disabled,
            status: document.getElementById("status").textContent,
          };
        });
        assert.equal(seen.strip, c.strip, `${c.name}: strip`);
        assert.equal(seen.refresh, c.refresh, `${c.name}: refresh buttons`);
        if (c.statusStart) assert.ok(seen.status.startsWith(c.statusStart), `${c.name}: status line ${seen.status}`);
        if (!c.strip) continue;
        assert.equal(seen.problem, c.cls === "problem", `${c.name}: problem class`);
        assert.equal(seen.working, c.cls === "working", `${c.name}: working class`);
        assert.equal(seen.headline, c.headline, `${c.name}: headline`);
        assert.equal(seen.summary, c.summary, `${c.name}: summary`);
        assert.equal(seen.retry, c.retry, `${c.name}: retry button`);
        assert.equal(seen.login, c.login, `${c.name}: login button`);
      }
    });
  });

  test("a failed login recovers quietly for 22 s, then asks for the login", async () => {
    const T0 = Date.UTC(2026, 11, 20, 9, 0, 0);
    const endpoint = new EndpointDouble({ accounts: ACCOUNTS });
    endpoint.override = (action) => (action === "session" ? endpoint.fail(401, "auth_required") : undefined);
    await withMail({ config: twoAccounts(), endpoint, clock: T0 }, async ({ page }) => {
      const authSince = await until(page, () => {
        const state = window.__fake.events.filter((e) => e.type === "vantorelle:offline-state").at(-1);
        return state && state.detail.status === "auth_required" ? state.detail.authSince : 0;
      }, undefined, { message: "auth_required" });
      // Later retries find the lease taken, so the state stays as the failure left it.
      await page.evaluate(() => { window.__fake.db.leaseBusy = true; });
      await page.clock.pauseAt(authSince + 500);
      await page.clock.runFor(9500);
      await visibleText(page, "syncHeadline", "Obnovuji přihlášení…");
      assert.equal(await hidden(page, "syncLogin"), true, "no login button while recovering");
      assert.equal(await hidden(page, "syncRetry"), true, "no retry button while recovering");
      assert.equal(await page.evaluate(() => document.getElementById("syncStrip").classList.contains("working")), true);
      await page.clock.runFor(12000);
      assert.equal(await text(page, "syncHeadline"), "Obnovuji přihlášení…", "still recovering at 22.0 s");
      await page.clock.runFor(100);
      await visibleText(page, "syncHeadline", "Synchronizace čeká na přihlášení");
      assert.equal(await hidden(page, "syncLogin"), false, "the login button at 22.1 s");
      assert.equal(await text(page, "syncSummary"), "Ověřte přihlášení v online Poště.");
      // With session renewal on offer, the login button asks the host for the online mail.
      await page.click("#syncLogin");
      await until(page, () => window.__fake.control.includes("OPEN_ONLINE"), undefined, { message: "OPEN_ONLINE" });
      assert.ok(await page.evaluate(() => window.__fake.control.includes("SYNC_AUTH")), "the engine asked for a new login");
    });
  });

  test("a lost data disk without a profile shows the wait in the welcome panel", async () => {
    await withMail({ config: { ...twoAccounts(), fail: { capabilities: ["location", "location", "location"] } } }, async ({ page }) => {
      await visibleText(page, "guide", "Datový disk není dostupný. Čekám na jeho připojení.");
      assert.equal(await hidden(page, "welcomeLink"), true);
      assert.equal(await page.evaluate(() => document.getElementById("settings").disabled), true);
      assert.equal(await text(page, "status"), "Datový disk není dostupný. Čekám na jeho připojení.");
      // "Zkusit znovu" wakes the wait instead of reloading; the store answers the next time.
      await page.evaluate(() => { window.__fake.failures.capabilities = []; window.__fake.restoreDisk(false); });
      await page.click("#retry");
      await settled(page);
      assert.equal(await page.evaluate(() => document.getElementById("settings").disabled), false);
      assert.equal(await hidden(page, "welcome"), true);
    });
  });

  test("the reading pane's waiting text follows the state", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      // The pane asks for the missing body with a cycle of its own; that cycle is held at its
      // lease, so the engine's own state events cannot overtake the states shown below.
      await page.evaluate(() => window.__fake.hold("acquire"));
      await page.click("#list .row");
      await until(page, () => !!document.querySelector("#detail .waiting-text"), undefined, { message: "a message without its text" });
      await until(page, () => window.__fake.heldIds("acquire").length > 0, undefined, { message: "the pane's cycle waiting for its lease" });
      const cases = [
        ["offline", "Zpráva zatím není v počítači. Stáhnu ji po obnovení připojení."],
        ["auth_required", "Zpráva zatím není v počítači. Po přihlášení ji stáhnu přednostně."],
        ["syncing", "Přednostně stahuji obsah zprávy…"],
        ["error", "Text této zprávy zatím není dostupný."],
      ];
      for (const [status, expected] of cases) {
        await showStateOf(page, { status, enabled: true, lastSyncAt: null, missing: 1, pendingCount: 0, authSince: 1 });
        assert.equal(await page.textContent("#detail .waiting-text"), expected, status);
      }
    });
  });

  test("the diagnostics and retry buttons", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      await showStateOf(page, { status: "error", enabled: true, lastSyncAt: null, missing: 0, pendingCount: 0 });
      await page.click("#syncDiagnostics");
      await until(page, () => window.__fake.control.includes("OPEN_DIAGNOSTICS"), undefined, { message: "OPEN_DIAGNOSTICS" });
      const acquired = await page.evaluate(() => window.__fake.callsOf("acquire").length);
      await page.click("#syncRetry");
      await until(page, (n) => window.__fake.callsOf("acquire").length > n, acquired, { message: "a manual cycle" });
    });
  });

  test("a detail window never shows the strip and keeps its size", async () => {
    await withMail({ config: twoAccounts(), hash: "#detail/a1/m3", viewport: { width: 1000, height: 760 } }, async ({ page }) => {
      await until(page, () => window.__fake.callsOf("detail").some((c) => c.args.account === "a1" && c.args.id === "m3"), undefined, { message: "detail shown" });
      assert.equal(await page.evaluate(() => document.body.classList.contains("popup")), true);
      for (const status of ["offline", "error", "auth_required", "location", "syncing"]) {
        await showStateOf(page, { status, enabled: true, lastSyncAt: null, missing: 5, pendingCount: 0, authSince: 1 });
        assert.equal(await hidden(page, "syncStrip"), true, `no strip for ${status}`);
      }
      assert.equal(await page.evaluate(() => window.__fake.callsOf("deskPage").length), 0, "no list in a detail window");
      // The browser's screen follows the test viewport; here it stands for a 1920 × 1080 display.
      await page.evaluate(() => {
        for (const [key, value] of [["availWidth", 1920], ["availHeight", 1040]]) Object.defineProperty(window.screen, key, { get: () => value });
      });
      await page.setViewportSize({ width: 900, height: 700 });
      await until(page, () => localStorage.lvOfflineSize === JSON.stringify({ w: 900, h: 700 }), undefined, { message: "size saved" });
      // A window as large as the screen (maximised) is not a size to open the next one with.
      await page.setViewportSize({ width: 1920, height: 1040 });
      await page.setViewportSize({ width: 1000, height: 800 });
      await until(page, () => localStorage.lvOfflineSize === JSON.stringify({ w: 1000, h: 800 }), undefined, { message: "size saved again" });
    });
  });
});

describe("view memory", () => {
  test("a reload restores account, folder, mode, query, scroll and the saved fields", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      await page.selectOption("#folderFilter", "a1/inbox");
      await until(page, () => {
        const args = window.__fake.callsOf("deskPage").at(-1).args;
        return args.account === "a1" && args.folder === "inbox" && args.mode === "mail";
      }, undefined, { message: "folder opened" });
      await page.fill("#search", "Zpráva");
      await page.press("#search", "Enter");
      await until(page, () => window.__fakeDesk.view && window.__fakeDesk.view.query === "Zpráva", undefined, { message: "query saved" });
      await until(page, () => document.getElementById("list").scrollHeight > document.getElementById("list").clientHeight + 200,
        undefined, { message: "a scrollable list" });
      await page.evaluate(() => { document.getElementById("list").scrollTop = 150; });
      await until(page, () => window.__fakeDesk.view.scroll === 150, undefined, { message: "scroll saved" });
      const view = await page.evaluate(() => window.__fakeDesk.view);
      assert.deepEqual(Object.keys(view).sort(), ["account", "collapsed", "editing", "folder", "modeAll", "mode", "onlyNew", "query",
        "scroll", "selected", "selectedBox", "starts", "subjectOnly", "tag", "treeScroll", "work"].sort());
      assert.deepEqual({ account: view.account, folder: view.folder, mode: view.mode, modeAll: view.modeAll, query: view.query },
        { account: "a1", folder: "inbox", mode: "mail", modeAll: false, query: "Zpráva" });

      await page.reload();
      await until(page, () => window.__fake.callsOf("deskPage").length > 0 && !document.getElementById("grid").hidden, undefined, { message: "reloaded" });
      const args = await page.evaluate(() => window.__fake.callsOf("deskPage")[0].args);
      assert.deepEqual({ account: args.account, folder: args.folder, mode: args.mode, query: args.query },
        { account: "a1", folder: "inbox", mode: "mail", query: "Zpráva" });
      await until(page, () => document.getElementById("list").scrollTop === 150, undefined, { message: "scroll restored" });
      assert.equal(await page.inputValue("#search"), "Zpráva");
      assert.equal(await page.inputValue("#folderFilter"), "a1/inbox");
    });
  });

  test("search waits 220 ms after typing; Escape clears search, label and subject filter", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      await page.check("#subjectOnly");
      await until(page, () => window.__fake.callsOf("deskPage").at(-1).args.subjectOnly === true, undefined, { message: "subject only" });
      const before = await page.evaluate(() => window.__fake.callsOf("deskPage").length);
      await page.type("#search", "Ahoj");
      await until(page, () => window.__fake.callsOf("deskPage").at(-1).args.query === "Ahoj", undefined, { message: "typed search" });
      const queries = await page.evaluate((n) => window.__fake.callsOf("deskPage").slice(n).map((c) => c.args.query), before);
      assert.deepEqual(queries, ["Ahoj"], "one reload for the whole typed word");
      await page.press("#search", "Escape");
      await until(page, () => {
        const args = window.__fake.callsOf("deskPage").at(-1).args;
        return args.query === "" && args.subjectOnly === false && args.label === "";
      }, undefined, { message: "cleared" });
      assert.equal(await page.inputValue("#search"), "");
      assert.equal(await page.isChecked("#subjectOnly"), false);
    });
  });

  test("the unread toggle, its modes and the tree toggle", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      // Default view: unread mode, where the toggle is on and cannot be used.
      assert.deepEqual(await page.evaluate(() => [document.getElementById("onlyNew").disabled, document.getElementById("onlyNew").getAttribute("aria-pressed")]), [true, "true"]);
      await page.selectOption("#folderFilter", "a2/inbox");
      await until(page, () => !document.getElementById("onlyNew").disabled, undefined, { message: "toggle usable in a folder" });
      await page.click("#onlyNew");
      await until(page, () => window.__fake.callsOf("deskPage").at(-1).args.unread === true, undefined, { message: "only unread" });
      assert.equal(await page.getAttribute("#onlyNew", "aria-pressed"), "true");
      await page.click("#treeToggle");
      await until(page, () => window.__fakeDesk.view && window.__fakeDesk.view.collapsed.length === 2, undefined, { message: "collapsed saved" });
      assert.deepEqual((await page.evaluate(() => window.__fakeDesk.view.collapsed)).sort(), ["a/a1", "a/a2"]);
      assert.equal(await page.getAttribute("#treeToggle", "title"), "Rozbalit všechny schránky");
      await page.click("#treeToggle");
      await until(page, () => window.__fakeDesk.view.collapsed.length === 0, undefined, { message: "expanded saved" });
      assert.equal(await page.getAttribute("#treeToggle", "title"), "Sbalit všechny schránky");
    });
  });

  test("lvPrepareClose refuses while the settings are being saved", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      await page.evaluate(() => window.__fake.hold("configure"));
      await page.click("#settings");
      await until(page, () => !!document.querySelector("dialog.settings-dialog[open] .settings-group"), undefined, { message: "dialog open" });
      await page.click("dialog[open] button.primary");
      await until(page, () => window.__fake.heldIds("configure").length === 1, undefined, { message: "configure held" });
      assert.equal(await page.evaluate(() => document.querySelector("dialog[open] form").inert), true, "the form is inert while saving");
      assert.equal(await page.evaluate(() => window.lvPrepareClose().then(() => "closed", (error) => error.code)), "busy");
      await page.evaluate(() => window.__fake.releaseHeld("configure"));
      await until(page, () => !document.querySelector("dialog.settings-dialog"), undefined, { message: "dialog closed" });
      assert.equal(await page.evaluate(() => window.lvPrepareClose().then(() => "closed", (error) => error.code)), "closed");
    });
  });

  test("lvPrepareClose saves the view", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      await page.selectOption("#folderFilter", "a2/inbox");
      await until(page, () => window.__fakeDesk.view && window.__fakeDesk.view.account === "a2", undefined, { message: "navigated" });
      await page.evaluate(() => { window.__fakeDesk.view = null; });
      await page.evaluate(() => window.lvPrepareClose());
      const view = await page.evaluate(() => window.__fakeDesk.view);
      assert.equal(view.account, "a2");
      assert.equal(view.mode, "mail");
    });
  });
});

describe("sync settings dialog", () => {
  const openDialog = async (page) => {
    await page.click("#settings");
    await until(page, () => !!document.querySelector("dialog.settings-dialog[open] .settings-group"), undefined, { message: "dialog open" });
  };
  const box = (account, folder) => `dialog[open] fieldset[data-account="${account}"] input[data-folder="${folder}"]`;
  const whole = (account) => `dialog[open] fieldset[data-account="${account}"] input.settings-account`;
  const errorLine = (page) => page.evaluate(() => {
    const line = document.querySelector("dialog[open] .settings-error");
    return line && !line.hidden ? line.textContent : "";
  });

  test("automatic mode saves the selection with an exclusion and a partial account", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      await openDialog(page);
      const texts = await page.evaluate(() => document.querySelector("dialog[open]").textContent);
      assert.ok(texts.includes("Nové schránky se přidávají automaticky. Zrušte zaškrtnutí u schránek, které na tomto zařízení nechcete synchronizovat."));
      assert.ok(texts.includes("Vyčistit místní kopii"));
      assert.ok(texts.includes("Synchronizovat celou schránku"));
      // Two accounts: the folder lists start folded.
      assert.equal(await page.isVisible(box("a1", "archive")), false);
      assert.equal(await page.isChecked(whole("a1")), true);
      await page.click('dialog[open] fieldset[data-account="a1"] .settings-toggle');
      await page.uncheck(box("a1", "archive"));
      assert.equal(await page.evaluate((sel) => document.querySelector(sel).indeterminate, whole("a1")), true);
      await page.uncheck(whole("a2"));
      await page.fill("#settingsDays", "30");
      await page.fill("#settingsSize", "1.5");
      await page.click("dialog[open] button.primary");
      await until(page, () => !document.querySelector("dialog.settings-dialog") && window.__fake.callsOf("configure").length === 1, undefined, { message: "saved" });
      const saved = await page.evaluate(() => window.__fake.callsOf("configure")[0].args.settings);
      assert.deepEqual(saved.selection, { excluded: ["a2"], partial: [{ account: "a1", folders: ["inbox", "sent"] }] });
      assert.deepEqual(saved.scopes, [{ account: "a1", folders: ["inbox", "sent"] }]);
      assert.equal(saved.days, 30);
      assert.equal(saved.maxBytes, 1500000000);
      assert.equal(saved.files, true);
    });
  });

  test("without automatic mode: validation texts, then the chosen folders", async () => {
    await withMail({ config: twoAccounts({ caps: { automaticScopes: 0 } }) }, async ({ page }) => {
      await settled(page);
      await openDialog(page);
      assert.equal(await page.evaluate(() => document.querySelector("dialog[open]").textContent.includes("Nové schránky se přidávají")), false);
      await page.uncheck(whole("a1"));
      await page.uncheck(whole("a2"));
      await page.click("dialog[open] button.primary");
      await until(page, () => document.querySelector("dialog[open] .settings-error:not([hidden])"), undefined, { message: "error shown" });
      assert.equal(await errorLine(page), "Vyberte alespoň jednu složku.");
      await page.uncheck("#settingsTrust");
      await page.click("dialog[open] button.primary");
      assert.equal(await errorLine(page), "Potvrďte důvěru tomuto zařízení.");
      await page.check("#settingsTrust");
      await page.click('dialog[open] fieldset[data-account="a1"] .settings-toggle');
      await page.check(box("a1", "sent"));
      await page.fill("#settingsSize", "1e300");
      await page.click("dialog[open] button.primary");
      assert.equal(await errorLine(page), "Neplatná velikost.");
      assert.equal(await page.evaluate(() => window.__fake.callsOf("configure").length), 0, "nothing saved while invalid");
      await page.fill("#settingsSize", "");
      await page.uncheck("#settingsFiles");
      await page.click("dialog[open] button.primary");
      await until(page, () => window.__fake.callsOf("configure").length === 1, undefined, { message: "saved" });
      const saved = await page.evaluate(() => window.__fake.callsOf("configure")[0].args.settings);
      assert.deepEqual(saved.scopes, [{ account: "a1", folders: ["sent"] }]);
      assert.equal(saved.selection, undefined);
      assert.equal(saved.maxBytes, 0);
      assert.equal(saved.days, 0);
      assert.equal(saved.files, false);
    });
  });

  test("folder check boxes form a tree: paths, explicit parents, orphans and loops", async () => {
    const accounts = [{ id: "t1", label: "Strom", write: true, folders: [
      { id: "inbox", name: "INBOX", role: "inbox" },
      { id: "proj", name: "Inbox/Projekty" },
      { id: "p24", name: "2024", parent_id: "proj" },
      { id: "arch", name: "Archiv/2023" },
      { id: "x", name: "X", parent_id: "y" },
      { id: "y", name: "Y", parent_id: "x" },
      { id: "sk", name: "&AWA-koda" },
    ] }];
    await withMail({ config: unlockedConfig({ accounts }), endpoint: new EndpointDouble({ accounts }) }, async ({ page }) => {
      await settled(page);
      await openDialog(page);
      const tree = await page.evaluate(() => {
        const walk = (list) => [...list.children].map((li) => {
          const label = li.querySelector(":scope > label").textContent.trim();
          const sub = li.querySelector(":scope > ul");
          return sub ? [label, walk(sub)] : label;
        });
        return walk(document.querySelector("dialog[open] .settings-folders"));
      });
      assert.deepEqual(tree, [["Doručená pošta", [["Projekty", ["2024"]]]], "Archiv / 2023", "X", "Y", "Škoda"]);
      // Folding a branch hides its folders and says how to open it again.
      await page.click("dialog[open] .settings-fold");
      assert.equal(await page.isVisible('dialog[open] input[data-folder="proj"]'), false);
      assert.equal(await page.textContent("dialog[open] .settings-fold"), "Rozbalit");
      // One account: its folders show at once; unchecking one folder leaves the account partly checked.
      await page.click("dialog[open] .settings-fold");
      await page.uncheck('dialog[open] input[data-folder="p24"]');
      assert.equal(await page.evaluate(() => document.querySelector("dialog[open] input.settings-account").indeterminate), true);
    });
  });

  test("an unreachable server shows the saved accounts and disables saving", async () => {
    const endpoint = new EndpointDouble({ accounts: ACCOUNTS });
    await withMail({ config: twoAccounts(), endpoint }, async ({ page }) => {
      await settled(page);
      endpoint.override = (action) => (action === "session" ? endpoint.fail(503, "server_error") : undefined);
      await openDialog(page);
      assert.ok(await page.evaluate(() => document.querySelector("dialog[open]").textContent
        .includes("Zobrazuji uložené schránky. Pro změnu rozsahu se znovu připojte a přihlaste.")));
      assert.equal(await page.evaluate(() => document.querySelector("dialog[open] button.primary").disabled), true);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("dialog[open] fieldset")].map((f) => f.dataset.account)), ["a1", "a2"]);
    });
  });

  test("without a profile the dialog enrols the chosen folders", async () => {
    await withMail({ config: { unlock: null, settings: null, caps: { automaticScopes: 0 } }, endpoint: new EndpointDouble({ accounts: ACCOUNTS }) }, async ({ page }) => {
      await until(page, () => !!document.querySelector("dialog.settings-dialog[open] .settings-group"), undefined, { message: "dialog open" });
      assert.equal(await page.evaluate(() => document.querySelector("dialog[open]").textContent.includes("Vyčistit místní kopii")), false);
      assert.equal(await page.isChecked(whole("a1")), false, "nothing selected before enrolment");
      await page.check(whole("a2"));
      await page.click("dialog[open] button.primary");
      await until(page, () => window.__fake.callsOf("enroll").length === 1 && !document.querySelector("dialog.settings-dialog"), undefined, { message: "enrolled" });
      assert.deepEqual(await page.evaluate(() => window.__fake.callsOf("enroll")[0].args.settings.scopes), [{ account: "a2", folders: ["inbox"] }]);
    });
  });
});

describe("going online and locking", () => {
  test("going online without session renewal saves the view and opens the online mail", async () => {
    await withMail({ config: twoAccounts({ caps: { sessionRenewal: 0 } }) }, async ({ page }) => {
      await settled(page);
      await page.evaluate(() => { window.__fakeDesk.view = null; });
      await Promise.all([page.waitForURL((url) => url.pathname === "/ps/plugin-email-klient-schranka"), page.click("#web")]);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("lorivan-test-view") !== null), true, "the view was saved first");
    });
  });

  test("going online with session renewal asks the host", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      await page.evaluate(() => { window.__fakeDesk.view = null; });
      await page.click("#web");
      await until(page, () => window.__fake.control.includes("OPEN_ONLINE"), undefined, { message: "OPEN_ONLINE" });
      assert.ok(await page.evaluate(() => window.__fakeDesk.view !== null), "view saved before leaving");
      assert.equal(new URL(page.url()).pathname, "/ps/posta-offline/index.html");
    });
  });

  test("locking forgets everything and says how to go on", async () => {
    await withMail({ config: twoAccounts() }, async ({ page }) => {
      await settled(page);
      await page.click("#settings");
      await until(page, () => !!document.querySelector("dialog.settings-dialog[open]"), undefined, { message: "dialog" });
      await page.evaluate(() => window.Vantorelle.offline.lock());
      await visibleText(page, "guide", "Místní pošta byla uzamčena. Pro pokračování ji znovu odemkněte v Lorivanu.");
      const seen = await page.evaluate(() => ({
        dialog: !!document.querySelector("dialog[open]"),
        grid: document.getElementById("grid").hidden,
        tree: document.getElementById("tree").children.length,
        list: document.getElementById("list").children.length,
        title: document.title,
      }));
      assert.deepEqual(seen, { dialog: false, grid: true, tree: 0, list: 0, title: "Místní pošta – Lorivan" });
    });
  });
});
