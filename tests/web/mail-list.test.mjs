// The local mail page's folder tree, message list and reading pane, in Debian's Chromium
// against the double of the store's local mail methods: folder names and tree shapes, paging
// of an all-accounts view, sorting by headings, day groups, the reading pane's repaint rule,
// late answers, flags and the keyboard.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, startPageServer, tick, until } from "./support/harness.mjs";
import { bundleDir, openMailPage, unlockedConfig } from "./support/mail-page.mjs";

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

const NOW = Date.parse("2026-12-20T11:00:00Z");
const hour = 3600 * 1000;

// Records what the reading pane and the list report (their test events), and where in the
// store calls the first finished sync cycle and the last painted list came.
const RECORDER = () => {
  window.__shown = [];
  window.__painted = 0;
  addEventListener("lv-detail-shown", (event) => window.__shown.push(event.detail));
  addEventListener("lv-list-painted", () => {
    window.__painted++;
    window.__paintedAt = window.__fake.calls.length;
  });
  addEventListener("vantorelle:offline-state", (event) => {
    if (event.detail && event.detail.status === "ok" && window.__okAt === undefined) window.__okAt = window.__fake.calls.length;
  });
};

async function withMail(options, body) {
  const env = await openMailPage(browser, server, { clock: NOW, init: RECORDER, ...options });
  try {
    // The start-up cycle ends with a data update; tests begin once its list is painted.
    await until(env.page, () => !document.getElementById("grid").hidden && window.__okAt !== undefined && window.__paintedAt > window.__okAt,
      null, { timeout: 20000, message: "the list after the start-up cycle" });
    await body(env);
    assert.deepEqual(env.errors, [], "no uncaught page errors");
  } catch (error) {
    const dir = path.join(bundleDir(), "..", "..", "test-screenshots", "mail-list");
    fs.mkdirSync(dir, { recursive: true });
    await env.page.screenshot({ path: path.join(dir, "failure-" + Date.now() + ".png") }).catch(() => {});
    throw error;
  } finally {
    await env.close();
  }
}

const account = (id, folders, extra = {}) => ({ id, label: "Schránka " + id, email: id + "@example.cz", write: true, folders, ...extra });
const message = (id, extra = {}) => ({
  id, name: "Odesílatel " + id, sender: id + "@example.cz", subject: "Předmět " + id, date: new Date(NOW - hour).toISOString(),
  bytes: 2048, folder_id: "inbox", read: true, to: "jana@example.cz", ...extra,
});

// Lines of the tree: level, label, and the path in the title.
const treeLines = (page) => page.$$eval("#tree .tree-line", (lines) => lines.map((line) => ({
  level: +line.getAttribute("aria-level"), label: line.querySelector(".tree-label").textContent, title: line.title,
  key: line.dataset.key,
})));
const rowTexts = (page, column) => page.$$eval("#list .row .cell-" + column + " .cell-text", (cells) => cells.map((c) => c.textContent));
const calls = (page, method) => page.evaluate((m) => window.__fake.callsOf(m).map((c) => c.args), method);
const clickRow = (page, index) => page.locator("#list .row").nth(index).click();
const shownId = (page) => page.evaluate(() => (window.__shown.length ? window.__shown[window.__shown.length - 1].id : null));
const paneSubject = (page) => page.$eval("#detail", (d) => (d.querySelector(".detail-subject") || {}).textContent || "");

test("folder tree: paths under the inbox, group nodes, decoded names, Czech system names and cut loops", async () => {
  const folders = [
    { id: "inbox", name: "INBOX", role: "inbox" },
    { id: "proj", name: "INBOX/Projekty" },
    { id: "y2024", name: "Projekty/2024" },
    { id: "skoda", name: "&AWA-koda" },
    { id: "amp", name: "Výzkum &- vývoj" },
    { id: "ascii", name: "&AGE-" },
    { id: "loopA", name: "Smyčka A", parent_id: "loopB" },
    { id: "loopB", name: "Smyčka B", parent_id: "loopA" },
    { id: "sent", name: "Sent Items" },
    { id: "usersent", name: "Sent", parent_id: "proj" },
    { id: "deep", name: "inbox.Staré.2019", delimiter: "." },
  ];
  const config = unlockedConfig({
    accounts: [account("a1", folders)],
    desk: {
      messages: { a1: [message("m1", { folder_id: "proj", read: false }), message("m2", { folder_id: "y2024", read: false })] },
      local: { a1: { columns: ["sender", "subject", "date", "folder"] } },
      view: { account: "a1", mode: "mail", modeAll: false },
    },
  });
  await withMail({ config }, async ({ page }) => {
    const lines = await treeLines(page);
    const byKey = Object.fromEntries(lines.map((line) => [line.key, line]));
    const folder = (id) => byKey["a/a1/" + id];
    const cases = [
      // id, level (account = 1), label, path
      ["inbox", 2, "Doručená pošta", "Doručená pošta"],
      ["proj", 3, "Projekty", "Doručená pošta / Projekty"],
      ["usersent", 4, "Sent", "Doručená pošta / Projekty / Sent"],
      ["group:Projekty", 2, "Projekty", "Projekty"],
      ["y2024", 3, "2024", "Projekty / 2024"],
      ["skoda", 2, "Škoda", "Škoda"],
      ["amp", 2, "Výzkum & vývoj", "Výzkum & vývoj"],
      ["ascii", 2, "&AGE-", "&AGE-"],
      ["loopA", 2, "Smyčka A", "Smyčka A"],
      ["loopB", 2, "Smyčka B", "Smyčka B"],
      ["sent", 2, "Odeslaná pošta", "Odeslaná pošta"],
      ["group:INBOX/Staré", 3, "Staré", "Doručená pošta / Staré"],
      ["deep", 4, "2019", "Doručená pošta / Staré / 2019"],
    ];
    for (const [id, level, label, title] of cases) {
      assert.ok(folder(id), "a line for " + id);
      assert.deepEqual([folder(id).level, folder(id).label, folder(id).title], [level, label, title], id);
    }
    // One line per folder: the registered paths leave no duplicate of the inbox or Projekty.
    assert.equal(lines.filter((line) => line.label === "Doručená pošta").length, 1);
    assert.equal(lines.filter((line) => line.label === "Projekty").length, 2, "the inbox's Projekty and the group node");
    // Children follow their parents in the line order.
    const order = lines.map((line) => line.key);
    assert.ok(order.indexOf("a/a1/inbox") < order.indexOf("a/a1/proj") && order.indexOf("a/a1/proj") < order.indexOf("a/a1/usersent"));
    // Account line, the account's shortcuts, counts with unread in bold.
    assert.deepEqual(lines.slice(0, 3).map((line) => line.label), ["Schránka a1", "Nepřečtené zprávy", "Všechny zprávy"]);
    assert.equal(lines[lines.length - 1].label, "Koncepty");
    assert.equal(await page.$eval('#tree .tree-line[data-key="a/a1/proj"] .tree-count', (c) => c.textContent), "1");
    assert.ok(await page.$eval('#tree .tree-line[data-key="a/a1/proj"]', (l) => l.classList.contains("tree-unread")));
    assert.equal(await page.$eval("#treeTotal", (t) => t.textContent), "2");
    // The folder column and the reading pane name folders by their path.
    assert.deepEqual((await rowTexts(page, "folder")).sort(), ["Doručená pošta / Projekty", "Projekty / 2024"]);

    // The tree filter keeps matching folders with their ancestors.
    await page.fill("#findTree", "2024");
    const filtered = (await treeLines(page)).map((line) => line.label);
    assert.deepEqual(filtered, ["Schránka a1", "Projekty", "2024"]);
    await page.fill("#findTree", "");

    // Choosing a group node only toggles it; choosing a folder opens it.
    await page.locator('#tree .tree-line[data-key="a/a1/group:Projekty"] .tree-label').click();
    assert.ok(!(await treeLines(page)).some((line) => line.key === "a/a1/y2024"), "the group collapsed");
    const before = (await calls(page, "deskPage")).length;
    await page.locator('#tree .tree-line[data-key="a/a1/proj"] .tree-label').click();
    await until(page, (n) => window.__fake.callsOf("deskPage").length > n, before);
    const last = (await calls(page, "deskPage")).pop();
    assert.deepEqual([last.account, last.folder, last.mode], ["a1", "proj", "mail"]);
  });
});

test("tree keyboard: Right expands, Left collapses and keeps focus, arrows move; the shortcuts open views over all accounts", async () => {
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX", role: "inbox" }, { id: "proj", name: "INBOX/Projekty" }]), account("a2", [{ id: "inbox", name: "INBOX" }])],
    desk: { messages: { a1: [message("m1", { read: false })], a2: [message("n1", { read: false })] }, view: { account: "a1", mode: "mail", modeAll: false } },
  });
  await withMail({ config }, async ({ page }) => {
    const inbox = '#tree .tree-line[data-key="a/a1/inbox"]';
    await page.focus(inbox);
    await page.keyboard.press("ArrowLeft");
    assert.ok(!(await treeLines(page)).some((line) => line.key === "a/a1/proj"), "Left collapsed the inbox");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "a/a1/inbox", "focus stays on the line");
    assert.equal(await page.$eval(inbox, (l) => l.getAttribute("aria-expanded")), "false");
    await page.keyboard.press("ArrowRight");
    assert.ok((await treeLines(page)).some((line) => line.key === "a/a1/proj"), "Right expanded it");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "a/a1/proj");
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "a/a1/inbox");

    // An account collapsed by its arrow shows only its header line.
    await page.locator('#tree .tree-line[data-key="a/a2"] .tree-twisty').click();
    const lines = await treeLines(page);
    assert.equal(lines.filter((line) => line.key.startsWith("a/a2")).length, 1);
    assert.equal(lines.filter((line) => line.label === "Nepřečtené zprávy").length, 1);

    const shortcuts = await page.$$eval("#shortcuts .shortcut", (items) => items.map((b) => [b.querySelector(".tree-label").textContent, (b.querySelector(".tree-count") || {}).textContent || ""]));
    assert.deepEqual(shortcuts, [["Všechny nepřečtené zprávy", "2"], ["Fronta akcí", ""], ["Pošta k odeslání", ""], ["Odeslaná pošta", ""], ["Koncepty", ""]]);
    const before = (await calls(page, "deskPage")).length;
    await page.locator("#shortcuts .shortcut").first().click();
    await until(page, (n) => window.__fake.callsOf("deskPage").length > n, before);
    const last = (await calls(page, "deskPage")).pop();
    assert.deepEqual([last.account, last.mode], ["", "unread"]);
    await until(page, () => document.querySelector("#shortcuts .shortcut.active"));
    assert.deepEqual(await rowTexts(page, "subject").then((s) => s.sort()), ["Předmět m1", "Předmět n1"]);
  });
});

test("paging an all-accounts view advances each account by its own rows and goes back through the history", async () => {
  // a1 has a message every hour, a2 every three hours: a page holds more of a1's.
  const a1 = Array.from({ length: 150 }, (_, i) => message("a" + i, { date: new Date(NOW - i * hour).toISOString() }));
  const a2 = Array.from({ length: 80 }, (_, i) => message("b" + i, { date: new Date(NOW - (i * 3 + 0.5) * hour).toISOString() }));
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX" }]), account("a2", [{ id: "inbox", name: "INBOX" }])],
    desk: { messages: { a1, a2 }, view: { account: "a1", mode: "mail", modeAll: true } },
  });
  await withMail({ config }, async ({ page }) => {
    assert.equal(await page.$eval("#range", (r) => r.textContent), "1–100 z 230");
    assert.ok(await page.$eval("#prev", (b) => b.disabled));
    const first = await page.evaluate(() => [...document.querySelectorAll("#list .row .cell-subject .cell-text")].map((c) => c.textContent));
    const fromA1 = first.filter((s) => /Předmět a\d/.test(s)).length;
    const fromA2 = first.length - fromA1;
    assert.equal(first.length, 100);
    assert.ok(fromA1 > 0 && fromA2 > 0 && fromA1 !== fromA2, "the first page mixes the accounts unevenly");

    const pages = (await calls(page, "deskPage")).length;
    await page.click("#next");
    await until(page, (n) => window.__fake.callsOf("deskPage").length > n, pages);
    await until(page, () => document.getElementById("range").textContent.startsWith("101"));
    const second = (await calls(page, "deskPage")).pop();
    assert.deepEqual(second.starts, { a1: fromA1, a2: fromA2 });
    assert.equal(second.account, "");
    assert.equal(second.limit, 100);
    const next = await rowTexts(page, "subject");
    assert.ok(!next.some((s) => first.includes(s)), "no row shows twice");
    // Rows in date order across both pages: nothing was skipped.
    assert.equal(await page.$eval("#range", (r) => r.textContent), "101–200 z 230");

    await page.click("#next");
    await until(page, () => document.getElementById("range").textContent.startsWith("201"));
    assert.equal(await page.$eval("#range", (r) => r.textContent), "201–230 z 230");
    assert.ok(await page.$eval("#next", (b) => b.disabled), "the end disables Další");
    const seen = new Set([...first, ...next, ...(await rowTexts(page, "subject"))]);
    assert.equal(seen.size, 230, "every message shows once over the three pages");

    await page.click("#prev");
    await until(page, () => document.getElementById("range").textContent.startsWith("101"));
    assert.deepEqual((await calls(page, "deskPage")).pop().starts, { a1: fromA1, a2: fromA2 });
    await page.click("#prev");
    await until(page, () => document.getElementById("range").textContent.startsWith("1–"));
    assert.deepEqual((await calls(page, "deskPage")).pop().starts, {});
    assert.deepEqual(await rowTexts(page, "subject"), first);
  });
});

test("a page that went away while paged starts again from the first page; an empty list says so", async () => {
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX" }])],
    desk: { messages: { a1: [message("m1"), message("m2")] }, view: { account: "a1", mode: "mail", modeAll: false, starts: { a1: 40 } } },
  });
  await withMail({ config }, async ({ page }) => {
    await until(page, () => document.getElementById("range").textContent === "1–2 z 2");
    const starts = (await calls(page, "deskPage")).map((args) => args.starts);
    assert.deepEqual(starts.slice(0, 2), [{ a1: 40 }, {}]);
    await page.evaluate(() => { window.__fakeDesk.messages.a1 = []; });
    await page.evaluate(() => window.dispatchEvent(new Event("lorivan-changed")));
    await until(page, () => document.getElementById("range").textContent === "Žádné uložené zprávy");
    assert.equal(await page.$eval("#list", (l) => l.textContent), "Tady zatím nejsou žádné uložené zprávy.");
    assert.ok(await page.$eval("#next", (b) => b.disabled));
  });
});

test("headings sort: the date newest first, other columns A to Z, the sorted column reverses; arrows mark it", async () => {
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX" }])],
    desk: { messages: { a1: [message("m1", { name: "Bára" }), message("m2", { name: "Adam", date: new Date(NOW - 30 * hour).toISOString() })] }, view: { account: "a1", mode: "mail", modeAll: false } },
  });
  await withMail({ config }, async ({ page }) => {
    const heading = (key) => page.locator(`#listHead .heading[data-column="${key}"]`);
    assert.equal(await heading("date").textContent(), "Přijato ▼");
    const cases = [
      // click, sort, descending, sender heading, date heading, senders shown
      ["sender", "sender", false, "Od ▲", "Přijato", ["Adam", "Bára"]],
      ["sender", "sender", true, "Od ▼", "Přijato", ["Bára", "Adam"]],
      ["subject", "subject", false, "Od", "Přijato", ["Bára", "Adam"]],
      ["date", "date", true, "Od", "Přijato ▼", ["Bára", "Adam"]],
      ["date", "date", false, "Od", "Přijato ▲", ["Adam", "Bára"]],
    ];
    for (const [click, sort, descending, senderText, dateText, senders] of cases) {
      await heading(click).click();
      await until(page, ([s, d]) => { const a = window.__fake.callsOf("deskPage").at(-1).args; return a.sort === s && a.descending === d; }, [sort, descending]);
      await until(page, (want) => JSON.stringify([...document.querySelectorAll("#list .row .cell-sender .cell-text")].map((c) => c.textContent)) === want, JSON.stringify(senders));
      assert.equal(await heading("sender").textContent(), senderText, "after clicking " + click);
      assert.equal(await heading("date").textContent(), dateText);
      if (click === "subject") assert.equal(await heading("subject").textContent(), "Předmět ▲");
    }
    // The choice is this computer's preference of the account.
    const prefs = await calls(page, "deskPrefs");
    assert.deepEqual([prefs.at(-1).prefs.sort, prefs.at(-1).prefs.descending], ["date", false]);
    // A click on a column grip does not sort.
    const count = (await calls(page, "deskPage")).length;
    await page.locator('#listHead .col-grip[data-column="sender"]').click();
    await tick(page);
    assert.equal((await calls(page, "deskPage")).length, count);
  });
});

test("a sort chosen while a data update is under way survives that update's older answer", async () => {
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX" }])],
    desk: { messages: { a1: [message("m1", { name: "Bára" }), message("m2", { name: "Adam" })] }, view: { account: "a1", mode: "mail", modeAll: false } },
  });
  await withMail({ config }, async ({ page }) => {
    // The update asks for the summaries; their answer was made before the click's save.
    await page.evaluate(() => {
      window.__fake.hold("deskTree");
      window.dispatchEvent(new Event("lorivan-changed"));
    });
    await until(page, () => window.__fake.heldIds("deskTree").length > 0, null, { message: "the update's deskTree" });
    await page.locator('#listHead .heading[data-column="sender"]').click();
    await until(page, () => window.__fake.callsOf("deskPrefs").length > 0, null, { message: "the sort saved" });
    await page.evaluate(() => {
      const saved = window.__fakeDesk.local.a1;
      window.__fakeDesk.local.a1 = {};
      window.__fake.releaseHeld("deskTree");
      setTimeout(() => { window.__fakeDesk.local.a1 = saved; }, 0);
    });
    await until(page, () => window.__fake.callsOf("deskPage").at(-1).args.sort === "sender" && document.querySelector('#listHead .heading[data-column="sender"]').textContent === "Od ▲",
      null, { message: "the list still sorted by sender" });
    await tick(page, 6);
    assert.equal(await page.locator('#listHead .heading[data-column="sender"]').textContent(), "Od ▲");
  });
});

test("day groups: today, yesterday, recent days, older and undated; a date-header subject shows as a Czech date", async () => {
  const dates = [
    ["today", new Date(NOW - hour).toISOString()],
    ["yesterday", new Date(NOW - 24 * hour).toISOString()],
    ["two", new Date(NOW - 48 * hour).toISOString()],
    ["older", new Date(NOW - 10 * 24 * hour).toISOString()],
    ["older2", new Date(NOW - 12 * 24 * hour).toISOString()],
    ["none", ""],
  ];
  const messages = dates.map(([id, date]) => message(id, { date }));
  messages[0].subject = "Date: Mon, 3 Feb 2025 10:15:00 +0100";
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX" }])],
    // Stored bodies: no download is asked for, so no cycle's data update comes between.
    desk: { messages: { a1: messages }, bodies: Object.fromEntries(dates.map(([id]) => ["a1/" + id, { text: "Text" }])), view: { account: "a1", mode: "mail", modeAll: false } },
  });
  await withMail({ config }, async ({ page }) => {
    const expected = await page.evaluate((now) => {
      const day = new Intl.DateTimeFormat("cs", { weekday: "long", day: "numeric", month: "long", year: "numeric" });
      const at = (ms) => day.format(new Date(ms));
      return ["Dnes · " + at(now - 3600e3), "Včera · " + at(now - 24 * 3600e3), at(now - 48 * 3600e3), "Starší zprávy", "Bez data"];
    }, NOW);
    const order = await page.$$eval("#list > .rows > *", (els) => els.map((el) => (el.classList.contains("day-head") ? "H:" + el.textContent : "R")));
    assert.deepEqual(order, ["H:" + expected[0], "R", "H:" + expected[1], "R", "H:" + expected[2], "R", "H:Starší zprávy", "R", "R", "H:Bez data", "R"]);

    const subject = (await rowTexts(page, "subject"))[0];
    assert.match(subject, /^Datum: /);
    assert.ok(subject.includes("3. 2. 2025") && subject.includes("10:15:00"), subject);
    await clickRow(page, 0);
    await until(page, () => window.__shown.some((s) => s.id === "today"));
    assert.equal(await paneSubject(page), subject);
    // The stored subject is what the search uses.
    await page.fill("#search", "Mon, 3 Feb");
    await page.press("#search", "Enter");
    await until(page, () => window.__fake.callsOf("deskPage").at(-1).args.query === "Mon, 3 Feb" && document.querySelectorAll("#list .row").length === 1);

    // Other sorting keys show no day groups.
    await page.fill("#search", "");
    await page.press("#search", "Enter");
    await page.locator('#listHead .heading[data-column="subject"]').click();
    await until(page, () => window.__fake.callsOf("deskPage").at(-1).args.sort === "subject" && document.querySelectorAll("#list .row").length === 6);
    assert.equal(await page.$$eval("#list .day-head", (els) => els.length), 0);
  });
});

test("reading pane: the same message is not repainted, a change repaints it keeping its scroll; a newer choice wins over a late answer", async () => {
  const long = "řádek\n".repeat(400);
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX", role: "inbox" }, { id: "proj", name: "INBOX/Projekty" }])],
    desk: {
      messages: { a1: [message("m1", { name: "Jana Nováková", sender: "jana@example.cz", cc: "petr@example.cz", folder_id: "proj", read: false }), message("m2", { date: new Date(NOW - 2 * hour).toISOString() })] },
      bodies: { "a1/m1": { text: long }, "a1/m2": { text: "Druhá" } },
      view: { account: "a1", mode: "mail", modeAll: false },
    },
  });
  await withMail({ config }, async ({ page }) => {
    await clickRow(page, 0);
    await until(page, () => window.__shown.some((s) => s.id === "m1"));
    const pane = await page.evaluate(() => {
      const d = document.getElementById("detail");
      d.firstElementChild.__mark = true;
      return {
        avatar: d.querySelector(".avatar").textContent,
        lines: [...d.querySelectorAll(".address-line")].map((l) => [l.querySelector(".address-label").textContent, l.querySelector(".address-value").textContent, !!l.querySelector(".copy-tool")]),
        facts: [...d.querySelectorAll(".detail-facts > *")].map((f) => f.textContent),
        tab: [...d.querySelectorAll('[role="tab"]')].map((t) => t.textContent),
      };
    });
    assert.equal(pane.avatar, "J");
    assert.deepEqual(pane.lines, [["Od", "Jana Nováková <jana@example.cz>", true], ["Komu", "jana@example.cz", true], ["Kopie", "petr@example.cz", true]]);
    assert.equal(pane.facts[0], "Doručená pošta / Projekty");
    assert.match(pane.facts[2], / · nepřečteno$/);
    assert.deepEqual(pane.tab, ["Zpráva"]);
    await page.$eval("#article", (a) => { a.scrollTop = 300; });
    const scrolled = await page.$eval("#article", (a) => a.scrollTop);

    // A data update shows the same message again without painting it anew.
    const count = await page.evaluate(() => window.__shown.length);
    await page.evaluate(() => window.dispatchEvent(new Event("lorivan-changed")));
    await until(page, (n) => window.__shown.length > n, count);
    assert.equal((await page.evaluate(() => window.__shown.at(-1))).repainted, false);
    assert.ok(await page.evaluate(() => document.getElementById("detail").firstElementChild.__mark === true), "the same elements");

    // A flag change repaints it, keeping the scroll position.
    const beforeStar = await page.evaluate(() => window.__shown.length);
    await page.click("#star");
    await until(page, (k) => window.__fakeDesk.flags.length === 1 && window.__shown.slice(k).some((x) => x.repainted), beforeStar);
    assert.ok(await page.evaluate(() => !document.getElementById("detail").firstElementChild.__mark));
    assert.equal(await page.$eval("#article", (a) => a.scrollTop), scrolled);
    assert.equal(await page.$eval("#star", (b) => b.getAttribute("aria-pressed")), "true");

    // Two choices whose answers come in reverse order: the older answer is dropped.
    await page.evaluate(() => window.__fake.hold("detail"));
    // The first choice has asked before the second is made. A repaint of the list under the
    // pointer can swallow a click, so it is made again until its request is held.
    const askedFor = (id) => until(page, (m) => (window.__fake.held.get("detail") || []).some((r) => r.args.id === m),
      id, { timeout: 3000, message: `a request for ${id}` }).then(() => true, () => false);
    let asked = false;
    for (let attempt = 0; attempt < 5 && !asked; attempt++) {
      await clickRow(page, 1);
      asked = await askedFor("m2");
    }
    assert.ok(asked, "choosing the second row asks for its message");
    await clickRow(page, 0);
    await until(page, () => {
      const held = window.__fake.held.get("detail") || [];
      const m2 = held.findIndex((r) => r.args.id === "m2");
      return m2 >= 0 && held.length > m2 + 1 && held.at(-1).args.id === "m1";
    });
    // Data updates may ask too; the newest request is the one that counts.
    const answer = (which) => page.evaluate(async (w) => {
      const held = window.__fake.held.get("detail");
      const requests = w === "newest" ? [held.at(-1)] : held.filter((r) => r.args.id === "m2");
      for (const request of requests) {
        const result = await window.__fake.methods.detail(request.args);
        window.__fake.deliver(JSON.stringify({ v: 1, id: request.id, ok: true, result }));
      }
    }, which);
    const shownBefore = await page.evaluate(() => window.__shown.length);
    await answer("newest");
    await until(page, (n) => window.__shown.length > n, shownBefore);
    assert.equal(await shownId(page), "m1");
    const shownAfter = await page.evaluate(() => window.__shown.length);
    await answer("m2");
    await tick(page, 6);
    assert.equal(await page.evaluate(() => window.__shown.length), shownAfter, "the late answer for m2 changed nothing");
    assert.equal(await paneSubject(page), "Předmět m1");
    assert.ok(await page.$eval('#list .row[data-index="0"]', (r) => r.classList.contains("selected")));
    await page.evaluate(() => { window.__fake.releaseHeld("detail"); });
  });
});

test("a late list answer is dropped when a newer list was asked for", async () => {
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX" }])],
    desk: { messages: { a1: [message("m1", { name: "Bára" }), message("m2", { name: "Adam" })] }, view: { account: "a1", mode: "mail", modeAll: false } },
  });
  await withMail({ config }, async ({ page }) => {
    await page.evaluate(() => window.__fake.hold("deskPage"));
    await page.locator('#listHead .heading[data-column="sender"]').click();
    await until(page, () => window.__fake.heldIds("deskPage").length === 1);
    await page.locator('#listHead .heading[data-column="sender"]').click();
    await until(page, () => window.__fake.heldIds("deskPage").length === 2);
    const answer = (index) => page.evaluate(async (i) => {
      const request = window.__fake.held.get("deskPage")[i];
      const result = await window.__fake.methods.deskPage(request.args);
      window.__fake.deliver(JSON.stringify({ v: 1, id: request.id, ok: true, result }));
    }, index);
    const painted = await page.evaluate(() => window.__painted);
    await answer(1);
    await until(page, (n) => window.__painted > n, painted);
    assert.deepEqual(await rowTexts(page, "sender"), ["Bára", "Adam"]);
    await answer(0);
    await tick(page, 6);
    assert.deepEqual(await rowTexts(page, "sender"), ["Bára", "Adam"], "the older ascending answer was dropped");
    assert.equal(await page.evaluate(() => window.__painted), painted + 1);
    await page.evaluate(() => { window.__fake.releaseHeld("deskPage"); });
  });
});

test("flags: read, unread and star send the message's revision; read-only accounts cannot flag; a flag conflict is resolved", async () => {
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX" }]), account("ro", [{ id: "inbox", name: "INBOX" }], { write: false })],
    desk: {
      messages: {
        a1: [message("m1", { read: false, revision: "rev-7" }), message("m2", { conflict: { kind: "set_read" }, date: new Date(NOW - 2 * hour).toISOString() })],
        ro: [message("r1", { read: false, date: new Date(NOW - 3 * hour).toISOString() })],
      },
      view: { account: "a1", mode: "mail", modeAll: true },
    },
  });
  await withMail({ config }, async ({ page }) => {
    await clickRow(page, 0);
    await until(page, () => window.__shown.some((s) => s.id === "m1"));
    for (const id of ["reply", "all", "forward", "unread", "read", "star", "print"]) {
      assert.equal(await page.$eval("#" + id, (b) => b.disabled), false, id + " enabled");
    }
    const cases = [
      ["#read", "set_read", true],
      ["#unread", "set_read", false],
      ["#star", "set_starred", true],
    ];
    for (const [button, kind, value] of cases) {
      const n = await page.evaluate(() => window.__fakeDesk.flags.length);
      const shown = await page.evaluate(() => window.__shown.length);
      await page.click(button);
      await until(page, (k) => window.__fakeDesk.flags.length > k, n);
      const flag = await page.evaluate(() => window.__fakeDesk.flags.at(-1));
      assert.equal(flag.account, "a1");
      assert.match(flag.operation.op_id, /^[0-9a-f-]{36}$/);
      assert.deepEqual({ ...flag.operation, op_id: "" }, { op_id: "", message_id: "m1", base_revision: "rev-7", kind, value }, button);
      // The refresh repaints the pane (later data updates may show it again unchanged).
      await until(page, ([k, v]) => window.__shown.slice(k).some((x) => x.repainted) && document.querySelector("#list .row.selected")
        && (document.querySelector("#star").getAttribute("aria-pressed") === "true") === v, [shown, kind === "set_starred"]);
    }
    const ids = await page.evaluate(() => window.__fakeDesk.flags.map((f) => f.operation.op_id));
    assert.equal(new Set(ids).size, ids.length, "a fresh op_id each time");

    // The read-only account's message: nothing to flag or answer, printing still works.
    await clickRow(page, 2);
    await until(page, () => window.__shown.at(-1).id === "r1");
    for (const id of ["reply", "all", "forward", "unread", "read", "star"]) assert.equal(await page.$eval("#" + id, (b) => b.disabled), true, id + " disabled");
    assert.equal(await page.$eval("#print", (b) => b.disabled), false);

    // A flag conflict offers both outcomes; each sends a fresh op_id.
    await clickRow(page, 1);
    await until(page, () => document.querySelector("#detail .flag-conflict"));
    assert.match(await page.$eval("#detail .flag-conflict", (c) => c.textContent), /^Příznak se mezitím změnil na serveru\./);
    await page.getByRole("button", { name: "Použít moji změnu" }).click();
    await until(page, () => window.__fakeDesk.flags.some((f) => f.resolve));
    const resolved = await page.evaluate(() => window.__fakeDesk.flags.find((f) => f.resolve).resolve);
    assert.deepEqual([resolved.account, resolved.id, resolved.keep], ["a1", "m2", true]);
    assert.match(resolved.op_id, /^[0-9a-f-]{36}$/);
    await page.getByRole("button", { name: "Ponechat stav serveru" }).click();
    await until(page, () => window.__fakeDesk.flags.filter((f) => f.resolve).length === 2);
    const second = await page.evaluate(() => window.__fakeDesk.flags.filter((f) => f.resolve)[1].resolve);
    assert.equal(second.keep, false);
    assert.notEqual(second.op_id, resolved.op_id);
  });
});

test("list keyboard: arrows move and show, Enter opens a separate window sized from the preferences, or full width reading", async () => {
  const messages = [message("m1", { read: false, revision: "r1" }), message("m2", { date: new Date(NOW - 2 * hour).toISOString() }), message("m3", { date: new Date(NOW - 3 * hour).toISOString() })];
  const cases = [
    // local preferences, expected lvOfflineSize or null for full width reading
    [{}, { w: 1000, h: 760 }],
    [{ windowWidth: 500, windowHeight: 9000, readOnOpen: true }, { w: 800, h: 8192 }],
    [{ separateWindow: false }, null],
  ];
  for (const [local, size] of cases) {
    const config = unlockedConfig({
      accounts: [account("a1", [{ id: "inbox", name: "INBOX" }])],
      desk: { messages: { a1: messages }, bodies: { "a1/m1": { text: "Ahoj" }, "a1/m2": { text: "Ahoj" }, "a1/m3": { text: "Ahoj" } }, local: { a1: local }, view: { account: "a1", mode: "mail", modeAll: false } },
    });
    await withMail({ config }, async ({ page }) => {
      await clickRow(page, 0);
      await until(page, () => window.__shown.at(-1)?.id === "m1");
      await page.keyboard.press("ArrowDown");
      await until(page, () => window.__shown.at(-1)?.id === "m2");
      assert.equal(await page.evaluate(() => document.activeElement.dataset.index), "1");
      await page.keyboard.press("ArrowDown");
      await until(page, () => window.__shown.at(-1)?.id === "m3");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowUp");
      await until(page, () => window.__shown.at(-1)?.id === "m2" && document.activeElement.dataset.index === "1");
      await page.keyboard.press("ArrowUp");
      await until(page, () => window.__shown.at(-1)?.id === "m1");
      assert.ok(await page.$eval('#list .row[data-index="0"]', (r) => r.classList.contains("selected") && r.getAttribute("aria-selected") === "true"));

      await page.keyboard.press("Enter");
      if (size) {
        await until(page, () => window.__fakeDesk.popups.length === 1);
        assert.deepEqual(await page.evaluate(() => window.__fakeDesk.popups[0]), { profile: "H-test", account: "a1", message_id: "m1" });
        assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("lvOfflineSize"))), size);
        if (local.readOnOpen) {
          await until(page, () => window.__fakeDesk.flags.length === 1);
          assert.deepEqual(await page.evaluate(() => [window.__fakeDesk.flags[0].operation.kind, window.__fakeDesk.flags[0].operation.value]), ["set_read", true]);
        } else {
          assert.equal(await page.evaluate(() => window.__fakeDesk.flags.length), 0, "no flag without readOnOpen");
        }
        // A stored size is kept.
        await page.dblclick('#list .row[data-index="1"]');
        await until(page, () => window.__fakeDesk.popups.length === 2);
        assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("lvOfflineSize"))), size);
      } else {
        await until(page, () => document.body.classList.contains("full") && document.querySelector("#detail .reply-actions button"));
        assert.equal(await page.evaluate(() => window.__fakeDesk.popups.length), 0);
        assert.deepEqual(await page.$$eval("#detail .reply-actions button", (b) => b.map((x) => x.textContent)), ["Odpovědět", "Odpovědět všem", "Přeposlat"]);
        await page.click("#back");
        assert.ok(!(await page.evaluate(() => document.body.classList.contains("full"))));
      }
    });
  }
});

test("items not yet downloaded: the waiting text and Zkusit znovu ask for the body; automatic read after the delay", async () => {
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX" }])],
    desk: {
      messages: { a1: [message("m1", { read: false, revision: "r9", body_revision: "b9" })] },
      local: { a1: { autoRead: true, readDelay: 0 } },
      view: { account: "a1", mode: "mail", modeAll: false },
    },
  });
  await withMail({ config }, async ({ page }) => {
    await clickRow(page, 0);
    await until(page, () => document.querySelector("#detail .body-waiting"));
    assert.match(await page.$eval("#detail .waiting-text", (p) => p.textContent), /^(Text této zprávy zatím není dostupný\.|Zpráva zatím není v počítači\..*|Přednostně stahuji obsah zprávy…)$/);
    await until(page, () => window.__fakeDesk.wanted.length >= 1);
    assert.deepEqual(await page.evaluate(() => { const w = window.__fakeDesk.wanted[0]; return [w.account, w.message_id, w.body_revision]; }), ["a1", "m1", "b9"]);
    const wanted = await page.evaluate(() => window.__fakeDesk.wanted.length);
    await page.getByRole("button", { name: "Zkusit znovu" }).last().click();
    await until(page, (n) => window.__fakeDesk.wanted.length > n, wanted);
    // autoRead with no delay marks it read.
    await until(page, () => window.__fakeDesk.flags.length === 1);
    const op = await page.evaluate(() => window.__fakeDesk.flags[0].operation);
    assert.deepEqual([op.message_id, op.base_revision, op.kind, op.value], ["m1", "r9", "set_read", true]);
  });
});

test("drafts and the queue: draft buttons by state, cancelling an outbox draft, a queued operation goes to its message", async () => {
  const drafts = [
    { id: "d1", subject: "Odchozí", state: "outbox", attempted: false, sender: "jana@example.cz", to: "petr@example.cz", text: "Text", files: [{ name: "plán.pdf", bytes: 2048 }] },
    { id: "d2", subject: "Selhalo", state: "failed", sender: "jana@example.cz", to: "petr@example.cz", text: "Text" },
    { id: "d3", subject: "Rozepsaný", state: "draft", sender: "jana@example.cz", to: "", text: "Text" },
    { id: "q1", subject: "Předmět m1", action: "set_read", state: "pending", target: "m:m1" },
  ];
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX", role: "inbox" }])],
    desk: { messages: { a1: [message("m1")] }, drafts: { a1: drafts }, local: { a1: { columns: ["sender", "subject", "date", "folder"] } }, view: { account: "a1", mode: "outbox", modeAll: false } },
  });
  await withMail({ config }, async ({ page }) => {
    assert.equal(await page.$eval('#listHead .heading[data-column="sender"]', (b) => b.textContent), "Komu");
    assert.ok(await page.$eval('#listHead .heading[data-column="date"]', (b) => b.disabled), "draft headings do not sort");
    assert.deepEqual(await rowTexts(page, "folder"), ["Odeslat po připojení"]);
    await clickRow(page, 0);
    await until(page, () => window.__shown.at(-1)?.id === "d1");
    assert.equal(await page.$eval("#detail .detail-state", (s) => s.textContent), "Odeslat po připojení");
    assert.deepEqual(await page.$$eval("#detail .draft-files li", (li) => li.map((l) => l.textContent)), ["plán.pdf · 2 KB"]);
    assert.deepEqual(await page.$$eval("#detail .detail-actions button", (b) => b.map((x) => x.textContent)), ["Zrušit odeslání"]);
    assert.equal(await page.$eval("#reply", (b) => b.disabled), true, "no reply to a draft");
    await page.getByRole("button", { name: "Zrušit odeslání" }).click();
    await until(page, () => window.__fake.callsOf("cancel").length === 1);
    assert.deepEqual(await page.evaluate(() => { const a = window.__fake.callsOf("cancel")[0].args; return [a.account, a.id]; }), ["a1", "d1"]);

    await page.locator('#tree .tree-line[data-key=""]', { hasText: "Koncepty" }).first().click();
    await until(page, () => window.__fake.callsOf("deskPage").at(-1).args.mode === "drafts" && document.querySelectorAll("#list .row").length === 2);
    // Each draft chosen by its subject (a repaint may reorder the rows meanwhile), its buttons
    // read once the pane shows it.
    const buttons = {};
    for (const [id, subject] of [["d2", "Selhalo"], ["d3", "Rozepsaný"]]) {
      await page.locator("#list .row", { hasText: subject }).click();
      await until(page, (want) => window.__shown.at(-1)?.id === want && document.querySelector("#detail .detail-actions button"), id);
      buttons[id] = await page.$$eval("#detail .detail-actions button", (b) => b.map((x) => x.textContent));
    }
    assert.deepEqual(buttons, { d2: ["Upravit jako nový koncept"], d3: ["Pokračovat v psaní"] });

    await page.locator("#shortcuts .shortcut", { hasText: "Fronta akcí" }).click();
    await until(page, () => window.__fake.callsOf("deskPage").at(-1).args.mode === "queue" && document.querySelectorAll("#list .row").length === 1);
    assert.equal(await page.$eval('#listHead .heading[data-column="sender"]', (b) => b.textContent), "Akce");
    assert.deepEqual(await rowTexts(page, "sender"), ["Stav přečtení"]);
    assert.equal(await page.$$eval("#list .day-head", (els) => els.length), 0, "no day groups in the queue");
    await clickRow(page, 0);
    await until(page, () => document.querySelector("#detail .detail-queue"));
    assert.deepEqual(await page.$$eval("#detail .detail-queue p", (p) => p.map((x) => x.textContent)), ["Stav přečtení", "Čeká na synchronizaci"]);
    await page.getByRole("button", { name: "Přejít na zprávu" }).click();
    await until(page, () => window.__shown.at(-1)?.id === "m1" && document.querySelector("#detail .detail-message"));
    const last = (await calls(page, "deskPage")).pop();
    assert.deepEqual([last.account, last.mode], ["a1", "mail"]);
  });
});

test("an operation whose message is gone says so", async () => {
  const config = unlockedConfig({
    accounts: [account("a1", [{ id: "inbox", name: "INBOX" }])],
    desk: { messages: { a1: [] }, drafts: { a1: [{ id: "q1", subject: "Zmizelá", action: "set_starred", state: "pending", target: "m:gone" }] }, view: { account: "a1", mode: "queue", modeAll: false } },
  });
  await withMail({ config }, async ({ page }) => {
    await page.dblclick('#list .row[data-index="0"]');
    await until(page, () => !document.getElementById("notice").hidden);
    assert.equal(await page.$eval("#notice", (n) => n.textContent), "Původní zpráva už v této schránce není dostupná.");
  });
});

test("the whole page looks right with nested folders, day groups and a shown message", async () => {
  const folders = [
    { id: "inbox", name: "INBOX", role: "inbox" }, { id: "proj", name: "INBOX/Projekty" }, { id: "y2024", name: "Projekty/2024" },
    { id: "skoda", name: "&AWA-koda" }, { id: "sent", name: "Sent", role: "sent" },
  ];
  const names = ["Jana Nováková", "Petr Dvořák", "Účetní oddělení", "Zdeněk Šťastný"];
  const messages = Array.from({ length: 24 }, (_, i) => message("m" + i, {
    name: names[i % 4], subject: ["Pozvánka na poradu oddělení", "Faktura za listopad", "Date: Mon, 3 Feb 2025 10:15:00 +0100", "Výsledky hodnocení"][i % 4],
    date: new Date(NOW - i * 9 * hour).toISOString(), folder_id: folders[i % folders.length].id, read: i % 3 !== 0, answered: i % 5 === 1,
    starred: i === 2, labels: i % 4 === 1 ? ["Práce"] : [], attachments: i % 6 === 1 ? [{ id: "f", name: "a.pdf" }] : [], cc: i === 0 ? "petr@example.cz" : "",
  }));
  const config = unlockedConfig({
    accounts: [account("a1", folders, { label: "Pracovní pošta" })],
    desk: { messages: { a1: messages }, bodies: { "a1/m0": { text: "Dobrý den,\nposílám pozvánku na poradu.\n\nJana" } }, view: { account: "a1", mode: "mail", modeAll: false, selected: "m0", selectedBox: "a1" } },
  });
  await withMail({ config, viewport: { width: 1400, height: 860 } }, async ({ page }) => {
    await until(page, () => document.querySelector("#detail .detail-message"));
    const dir = path.join(bundleDir(), "..", "..", "test-screenshots", "mail-list");
    fs.mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, "page.png") });
    // Nothing of the list's cells overflows its row.
    const clipped = await page.$$eval("#list .row", (rows) => rows.filter((r) => r.scrollHeight > r.clientHeight + 1).length);
    assert.equal(clipped, 0);
  });
});
