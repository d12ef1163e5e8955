// The offline UI bundle's own local mail page, joined as the build serves it, in Debian's
// Chromium against the channel double and the doubles of the store's local mail methods:
// the list in pages of 60 and while searching, rows of messages and drafts, the reading pane
// with its buttons, notes and attachments, the plain editor (reply rule, quoting,
// save-as-you-type with the draft's version, sending), start-up texts, view memory, and a
// hostile HTML body that must neither run a script nor make a request.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, startPageServer, until } from "./support/harness.mjs";
import { offlineBundleDir, openOfflinePage } from "./support/offline-page.mjs";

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

const shots = () => {
  const dir = path.resolve(offlineBundleDir(), "..", "..", "test-screenshots", "variant-page");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};

// Where the first finished cycle and the last painted list came in the store calls.
const RECORDER = () => {
  window.__painted = 0;
  addEventListener("lv-offline-list", () => {
    window.__painted++;
    window.__paintedAt = window.__fake.calls.length;
  });
  addEventListener("vantorelle:offline-state", (event) => {
    if (event.detail && event.detail.status === "ok" && window.__okAt === undefined) window.__okAt = window.__fake.calls.length;
  });
};

const account = (id, extra = {}) => ({
  id, label: "Schránka " + id, email: id + "@example.cz", write: true,
  folders: [{ id: "inbox", name: "INBOX", label: "Doručená pošta", role: "inbox" }, { id: "arch", name: "Archiv", label: "Archiv" }], ...extra,
});

function offlineConfig({ accounts = [account("a1")], messages = {}, drafts = {}, bodies = {}, view, caps, ...rest } = {}) {
  return {
    unlock: { handle: "H-test", identity: { tenant_id: "t1", user_id: "u1" } },
    settings: { days: 0, maxBytes: 0, files: false, accounts, scopes: accounts.map((a) => ({ account: a.id, folders: a.folders.map((f) => f.id) })) },
    desk: { messages, drafts, bodies, view },
    caps,
    ...rest,
  };
}

const message = (id, extra = {}) => ({
  id, folder_id: "inbox", name: "Jana Nová", sender: "jana@example.cz", to: "a1@example.cz", subject: "Zpráva " + id,
  date: "2026-12-18T09:30:00Z", read: true, revision: "r1", body_revision: "b1", ...extra,
});

// Opens the page and waits until the start-up cycle's data update painted the list.
async function withOffline(config, body, options = {}) {
  const env = await openOfflinePage(browser, server, { config, init: RECORDER, ...options });
  try {
    if (!options.noWait) {
      await until(env.page, () => window.__okAt !== undefined && window.__paintedAt > window.__okAt,
        null, { timeout: 20000, message: "the list after the start-up cycle" });
    }
    await body(env);
    assert.deepEqual(env.errors, [], "no uncaught page errors");
  } catch (error) {
    await env.page.screenshot({ path: path.join(shots(), "failure-" + Date.now() + ".png") }).catch(() => {});
    throw error;
  } finally {
    await env.close();
  }
}

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const callsOf = (page, method) => page.evaluate((m) => window.__fake.callsOf(m).map((c) => c.args), method);
const rowTexts = (page) => page.$$eval("#list .row", (rows) => rows.map((row) => [...row.children].map((c) => c.textContent)));

describe("the list", () => {
  test("pages of 60 rows, the range line, and local results while searching", async () => {
    const list = Array.from({ length: 130 }, (_, i) => message("m" + String(i + 1).padStart(3, "0"), {
      date: new Date(Date.parse("2026-12-18T09:30:00Z") - i * 60000).toISOString(),
      subject: i === 6 ? "Faktura prosinec" : "Zpráva " + (i + 1),
    }));
    await withOffline(offlineConfig({ messages: { a1: list } }), async ({ page }) => {
      assert.equal(await text(page, "#range"), "1–60 z 130");
      assert.equal((await rowTexts(page)).length, 60);
      assert.equal(await page.$eval("#prev", (b) => b.disabled), true);
      const first = (await callsOf(page, "list")).at(-1);
      assert.deepEqual([first.account, first.offset, first.limit, first.mode, first.query], ["a1", 0, 60, "mail", ""]);

      await page.click("#next");
      await until(page, () => document.getElementById("range").textContent === "61–120 z 130", null, { message: "second page" });
      await page.click("#next");
      await until(page, () => document.getElementById("range").textContent === "121–130 z 130", null, { message: "last page" });
      assert.equal(await page.$eval("#next", (b) => b.disabled), true);
      assert.deepEqual((await callsOf(page, "list")).slice(-2).map((a) => a.offset), [60, 120]);
      await page.click("#prev");
      await until(page, () => document.getElementById("range").textContent === "61–120 z 130", null, { message: "back" });

      await page.fill("#search", "faktura");
      await until(page, () => document.getElementById("range").textContent === "Místní výsledky · 1–1 z 1", null, { message: "search range" });
      const searched = (await callsOf(page, "list")).at(-1);
      assert.deepEqual([searched.query, searched.offset], ["faktura", 0], "a search starts on the first page");
      await page.fill("#search", "nic takového");
      await until(page, () => document.getElementById("range").textContent === "Místní výsledky · Žádné uložené zprávy", null, { message: "empty search" });
      assert.equal(await text(page, "#list"), "Tady zatím nejsou žádné uložené zprávy.");
    });
  });

  test("rows: the star, unread mail, drafts with their state and recipients, the folder selector", async () => {
    const config = offlineConfig({
      messages: { a1: [
        message("m1", { starred: true, subject: "S hvězdou", date: "2026-12-18T10:00:00Z" }),
        message("m2", { read: false, name: "", sender: "petr@example.cz", subject: "", date: "2026-12-18T09:00:00Z" }),
        message("m3", { folder_id: "arch", subject: "Archivní", date: "2026-12-17T09:00:00Z" }),
      ] },
      drafts: { a1: [
        { id: "d1", state: "draft", to: "", subject: "Bez příjemce", date: "2026-12-18T08:00:00Z" },
        { id: "d2", state: "outbox", to: "eva@example.cz", subject: "Ve frontě", date: "2026-12-18T07:00:00Z" },
      ] },
    });
    await withOffline(config, async ({ page }) => {
      const rows = await rowTexts(page);
      assert.deepEqual(rows.map((r) => [r[0], r[2]]), [["★ Jana Nová", "S hvězdou"], ["petr@example.cz", "(bez předmětu)"], ["Jana Nová", "Archivní"]]);
      assert.match(rows[0][1], /^18\.\s?12\.\s?(20)?26/);
      assert.deepEqual(await page.$$eval("#list .row.unread", (r) => r.map((x) => x.dataset.id)), ["m2"]);
      assert.deepEqual(await page.$$eval("#folder option", (o) => o.map((x) => x.textContent)), ["Všechny uložené složky", "Doručená pošta", "Archiv"]);

      await page.dblclick('#list .row[data-id="m1"]');
      await until(page, () => window.__fakeDesk.popups.length === 1, null, { message: "popup" });
      assert.deepEqual(await page.evaluate(() => window.__fakeDesk.popups[0]), { account: "a1", message_id: "m1", profile: "H-test" });

      await page.selectOption("#folder", "arch");
      await until(page, () => document.getElementById("range").textContent === "1–1 z 1", null, { message: "folder" });
      assert.equal((await callsOf(page, "list")).at(-1).folder, "arch");

      await page.click("#modeDrafts");
      await until(page, () => document.querySelectorAll("#list .row").length === 2, null, { message: "drafts" });
      assert.deepEqual((await rowTexts(page)).map((r) => [r[0], r[2]]), [["Koncept · Bez adresáta", "Bez příjemce"], ["Odeslat po připojení · eva@example.cz", "Ve frontě"]]);
      const call = (await callsOf(page, "list")).at(-1);
      assert.deepEqual([call.mode, call.folder], ["drafts", ""]);
      assert.equal(await page.$eval("#modeDrafts", (b) => b.getAttribute("aria-pressed")), "true");
      await page.click('#list .row[data-id="d2"]');
      await page.waitForSelector("#detail .pane-state");
      await page.screenshot({ path: path.join(shots(), "drafts.png") });
    });
  });
});

describe("the reading pane", () => {
  const attachments = [
    { id: "f1", name: "smlouva.pdf", bytes: 20480, available: true },
    { id: "f2", name: "fotky.zip", bytes: 3000000, available: false },
    { id: "img", name: "logo.png", bytes: 100, available: true, inline: true, cid: "logo" },
  ];
  const config = () => offlineConfig({
    accounts: [account("a1"), account("ro", { write: false, label: "Jen čtení" })],
    messages: {
      a1: [message("m1", { read: false, to: "a1@example.cz, eva@example.cz", cc: "petr@example.cz", attachments }), message("m2", { date: "2026-12-17T09:00:00Z" })],
      ro: [message("r1")],
    },
    bodies: { "a1/m1": { text: "Dobrý den,\nposílám smlouvu.", html: "" } },
    drafts: { a1: [
      { id: "d1", state: "conflict", to: "eva@example.cz", subject: "Sporný", sender: "a1@example.cz", date: "2026-12-18T08:00:00Z" },
      { id: "d2", state: "failed", to: "eva@example.cz", subject: "Nevyšlo", sender: "a1@example.cz", date: "2026-12-18T07:00:00Z" },
      { id: "d3", state: "draft", to: "", subject: "Rozepsaný", sender: "a1@example.cz", date: "2026-12-18T06:00:00Z" },
    ] },
  });

  test("address block, buttons and their flags, attachments through openFile and want, the missing body", async () => {
    await withOffline(config(), async ({ page }) => {
      await page.click('#list .row[data-id="m1"]');
      await page.waitForSelector("#detail .addresses");
      assert.equal(await text(page, "#detail .addresses"), "Od Jana Nová <jana@example.cz>\nKomu a1@example.cz, eva@example.cz\nKopie petr@example.cz");
      assert.deepEqual(await page.$$eval("#detail .pane-buttons > *", (b) => b.map((x) => x.textContent)),
        ["Odpovědět", "Označit jako přečtené", "☆ Přidat hvězdičku", "Tisk"]);
      assert.equal(await text(page, "#detail .body-text"), "Dobrý den,\nposílám smlouvu.");
      assert.deepEqual(await page.$$eval("#detail .pane-files button", (b) => b.map((x) => x.textContent)),
        ["smlouva.pdf · 20 KB", "fotky.zip · 3 MB · Není staženo pro offline použití"], "embedded images are not listed");

      await page.click("#paneRead");
      await until(page, () => document.getElementById("paneRead")?.textContent === "Označit jako nepřečtené", null, { message: "read" });
      await page.click("#paneStar");
      await until(page, () => document.getElementById("paneStar")?.textContent === "★ Odebrat hvězdičku", null, { message: "star" });
      const flags = (await callsOf(page, "flag")).map((a) => [a.account, a.operation.message_id, a.operation.base_revision, a.operation.kind, a.operation.value]);
      assert.deepEqual(flags, [["a1", "m1", "r1", "set_read", true], ["a1", "m1", "r1", "set_starred", true]]);
      assert.equal(await page.$eval('#list .row[data-id="m1"] .row-who', (el) => el.textContent), "★ Jana Nová");

      await page.click("#detail .pane-files button:nth-child(1)");
      await until(page, () => window.__fakeOffline.opened.length === 1, null, { message: "openFile" });
      assert.deepEqual(await page.evaluate(() => window.__fakeOffline.opened[0]),
        { account: "a1", message_id: "m1", attachment_id: "f1", body_revision: "b1", profile: "H-test" });
      await page.click("#detail .pane-files button:nth-child(2)");
      await until(page, () => window.__fakeDesk.wanted.length === 1, null, { message: "want" });
      assert.equal(await page.evaluate(() => window.__fakeDesk.wanted[0].attachment_id), "f2");

      await page.click('#list .row[data-id="m2"]');
      await until(page, () => document.querySelector("#detail .waiting-text")?.textContent === "Není staženo pro offline použití", null, { message: "missing body" });
      await page.click("#detail .pane-body button");
      await until(page, () => window.__fakeDesk.wanted.length === 2, null, { message: "want body" });
      const wanted = await page.evaluate(() => window.__fakeDesk.wanted[1]);
      assert.deepEqual([wanted.message_id, wanted.body_revision, wanted.attachment_id], ["m2", "b1", undefined]);
      await page.screenshot({ path: path.join(shots(), "reading-pane.png") });
    });
  });

  test("a read-only account, draft notes, and a message gone meanwhile", async () => {
    await withOffline(config(), async ({ page }) => {
      await page.selectOption("#account", "ro");
      await until(page, () => document.querySelector('#list .row[data-id="r1"]'), null, { message: "read-only list" });
      await page.click('#list .row[data-id="r1"]');
      await page.waitForSelector("#detail .read-only");
      assert.deepEqual(await page.$$eval("#detail .pane-buttons > *", (b) => b.map((x) => x.textContent)), ["Pouze pro čtení", "Tisk"]);

      await page.selectOption("#account", "a1");
      await page.click("#modeDrafts");
      await until(page, () => document.querySelectorAll("#list .row").length === 3, null, { message: "drafts" });
      const cases = [
        ["d1", "Původní verzi najdete v online Konceptech. Místní variantu lze uložit jako nový koncept.", "Upravit jako nový koncept"],
        ["d2", "Před dalším odesláním zkontrolujte původní zprávu a příjemce.", "Upravit jako nový koncept"],
        ["d3", null, "Pokračovat v psaní"],
      ];
      for (const [id, note, button] of cases) {
        await page.click(`#list .row[data-id="${id}"]`);
        await until(page, (want) => document.querySelector("#detail .pane-buttons button")?.textContent === want, button, { message: id });
        assert.equal(await page.$eval("#detail", (el) => el.querySelector(".pane-note")?.textContent ?? null), note, id);
      }
      await page.evaluate(() => { window.__fakeDesk.drafts.a1 = window.__fakeDesk.drafts.a1.filter((d) => d.id !== "d1"); });
      await page.click('#list .row[data-id="d1"]');
      await until(page, () => document.querySelector("#detail .pane-empty")?.textContent === "Zpráva již není dostupná.", null, { message: "gone" });
    });
  });

  test("dragging an attachment out asks the store with drag true; a refusal shows its notice", async () => {
    const cfg = config();
    cfg.fail = { openFile: ["activation"] };
    await withOffline(cfg, async ({ page }) => {
      await page.click('#list .row[data-id="m1"]');
      await page.waitForSelector("#detail .pane-files button");
      assert.equal(await page.$eval("#detail .pane-files button:nth-child(1)", (b) => b.draggable), true);
      assert.equal(await page.$eval("#detail .pane-files button:nth-child(2)", (b) => b.draggable), false, "a file not stored is not dragged");
      await page.dragAndDrop("#detail .pane-files button:nth-child(1)", "#detail .addresses");
      await until(page, () => window.__fake.callsOf("openFile").length === 1, null, { message: "drag call" });
      assert.equal((await callsOf(page, "openFile"))[0].drag, true);
      await until(page, () => document.getElementById("notice").textContent === "Přílohu nelze přetáhnout.", null, { message: "drag notice" });
    });
  });
});

describe("the editor", () => {
  test("a reply: recipient, the Re: rule, the quoted text, saved at once without a work copy", async () => {
    const cases = [
      ["Dotaz", "Re: Dotaz"], ["RE: Dotaz", "RE: Dotaz"], ["re:dotaz", "re:dotaz"], ["Reakce", "Re: Reakce"], ["", "Re: "],
    ];
    const messages = cases.map(([subject], i) => message("m" + i, { subject, reply_to: i === 0 ? "podpora@example.cz" : "", date: "2026-12-18T09:3" + i + ":00Z" }));
    const bodies = { "a1/m0": { text: "První řádek\r\nDruhý řádek\n\nKonec", html: "" } };
    await withOffline(offlineConfig({ messages: { a1: messages }, bodies }), async ({ page }) => {
      for (const [i, [, expected]] of cases.entries()) {
        await page.click(`#list .row[data-id="m${i}"]`);
        // The pane shows this message (the last one's reply button is still there until then).
        await page.waitForSelector(`[data-shown="a1/m${i}"] #paneReply`);
        await page.click("#paneReply");
        await page.waitForSelector("#compose[open]");
        assert.equal(await page.inputValue("#compose-subject"), expected, cases[i][0]);
        assert.equal(await page.inputValue("#compose-to"), i === 0 ? "podpora@example.cz" : "jana@example.cz");
        assert.equal(await text(page, "#compose .compose-sender"), "Odesílatel · a1@example.cz");
        if (i === 0) {
          const quoted = await page.inputValue("#compose-text");
          const stampText = await page.evaluate(() => new Intl.DateTimeFormat("cs", { dateStyle: "short", timeStyle: "short" }).format(new Date("2026-12-18T09:30:00Z")));
          assert.equal(quoted, "\n\n" + stampText + " – jana@example.cz\n> První řádek\n> Druhý řádek\n> \n> Konec");
          await until(page, () => window.__fakeOffline.saves.length === 1 && document.getElementById("saved").textContent === "Uloženo v tomto zařízení",
            null, { message: "reply saved at once" });
          const saved = await page.evaluate(() => window.__fakeOffline.saves[0]);
          assert.equal(saved.send_id, null);
          assert.equal("work_id" in saved || "allow_plain_text" in saved, false);
          assert.equal(saved.draft.reply_to_id, "m0");
          assert.equal(saved.draft.subject, "Re: Dotaz");
          await page.screenshot({ path: path.join(shots(), "editor-reply.png") });
        } else {
          assert.equal(await page.inputValue("#compose-text"), "", "no plain text body, no quote");
        }
        await page.keyboard.press("Escape");
        await until(page, () => !document.getElementById("compose"), null, { message: "closed" });
      }
    });
  });

  test("save as you type: unsaved, saving, saved, and each save names the version of the last", async () => {
    await withOffline(offlineConfig({ messages: { a1: [message("m1")] } }), async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      assert.equal(await text(page, "#compose-title"), "Nová zpráva");
      await page.evaluate(() => window.__fake.hold("save"));
      await page.fill("#compose-to", "eva@example.cz");
      assert.equal(await text(page, "#saved"), "Neuložené změny");
      await until(page, () => document.getElementById("saved").textContent === "Ukládám…", null, { message: "saving" });
      await page.evaluate(() => window.__fake.releaseHeld("save"));
      await until(page, () => document.getElementById("saved").textContent === "Uloženo v tomto zařízení", null, { message: "saved" });

      await page.fill("#compose-subject", "Porada");
      await until(page, () => window.__fakeOffline.saves.length === 2 && document.getElementById("saved").textContent === "Uloženo v tomto zařízení", null, { message: "second save" });
      await page.fill("#compose-text", "Zítra v deset.");
      await until(page, () => window.__fakeOffline.saves.length === 3 && document.getElementById("saved").textContent === "Uloženo v tomto zařízení", null, { message: "third save" });
      const saves = await page.evaluate(() => window.__fakeOffline.saves);
      assert.deepEqual(saves.map((s) => s.draft.version), [undefined, 1, 2]);
      assert.equal(new Set(saves.map((s) => s.draft.local_id)).size, 1, "one draft");
      assert.equal(new Set(saves.map((s) => s.op_id)).size, 3, "a fresh op_id each time");
      assert.deepEqual(saves.map((s) => s.send_id), [null, null, null]);
      assert.deepEqual([saves[2].draft.to, saves[2].draft.subject, saves[2].draft.text, saves[2].draft.sender], ["eva@example.cz", "Porada", "Zítra v deset.", "a1@example.cz"]);

      // A save the store refuses says so and keeps the editor open.
      await page.evaluate(() => { window.__fakeOffline.failSave = "full"; });
      await page.fill("#compose-text", "Zítra v deset. Nebo v jedenáct.");
      await until(page, () => document.getElementById("saved").textContent === "Neuloženo. V zařízení není dost místa. Uvolněte místo a zkuste to znovu.", null, { message: "failed save" });
      await page.evaluate(() => { window.__fakeOffline.failSave = null; });
      await page.click("#closeEditor");
      await until(page, () => !document.getElementById("compose"), null, { message: "closed after saving" });
      const last = await page.evaluate(() => window.__fakeOffline.saves.at(-1));
      assert.deepEqual([last.draft.text, last.draft.version], ["Zítra v deset. Nebo v jedenáct.", 3]);

      // The continued draft opens saved, with its own sender and version.
      await page.click("#modeDrafts");
      await until(page, () => document.querySelectorAll("#list .row").length === 1, null, { message: "draft row" });
      await page.dblclick("#list .row");
      await page.waitForSelector("#compose[open]");
      assert.deepEqual([await text(page, "#compose-title"), await text(page, "#saved"), await page.inputValue("#compose-text")],
        ["Upravit koncept", "Uloženo v tomto zařízení", "Zítra v deset. Nebo v jedenáct."]);
      await page.fill("#compose-subject", "Porada zítra");
      await until(page, () => window.__fakeOffline.saves.length === 6 && document.getElementById("saved").textContent === "Uloženo v tomto zařízení", null, { message: "continued save" });
      assert.equal(await page.evaluate(() => window.__fakeOffline.saves.at(-1).draft.version), 4);
    });
  });

  test("attached files are stored under the draft's local id; closing the window stores what was typed", async () => {
    await withOffline(offlineConfig({ messages: { a1: [message("m1")] } }), async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.evaluate(() => window.__fake.hold("finishBlob"));
      await page.setInputFiles("#compose input[type=file]", [{ name: "plán.txt", mimeType: "text/plain", buffer: Buffer.from("plán porady") }]);
      await until(page, () => document.getElementById("saved").textContent === "Ukládám přílohy…", null, { message: "storing files" });
      await page.evaluate(() => window.__fake.releaseHeld("finishBlob"));
      await until(page, () => window.__fakeOffline.saves.length === 1 && document.getElementById("saved").textContent === "Uloženo v tomto zařízení", null, { message: "saved with the file" });
      const saved = await page.evaluate(() => window.__fakeOffline.saves[0].draft);
      const ref = (await callsOf(page, "beginBlob"))[0].ref;
      assert.deepEqual(ref, { account: "a1", local_id: saved.local_id });
      assert.deepEqual(saved.files.map((f) => [f.name, f.bytes, f.sha256.length]), [["plán.txt", Buffer.byteLength("plán porady"), 64]]);
      assert.deepEqual(await page.$$eval(".compose-file", (b) => b.map((x) => x.textContent)), ["plán.txt ×"]);

      // Typed and not yet saved when the host asks the page to close.
      await page.fill("#compose-text", "Poslední věta.");
      await page.evaluate(() => window.lvPrepareClose());
      const last = await page.evaluate(() => window.__fakeOffline.saves.at(-1).draft);
      assert.deepEqual([last.text, last.version], ["Poslední věta.", 1]);
      assert.equal(await page.evaluate(() => window.__fakeDesk.view.editing), saved.local_id, "the view names the draft being written");
    });
  });

  test("sending asks, queues the draft with a send_id, closes and tells where to find it", async () => {
    await withOffline(offlineConfig({ messages: { a1: [message("m1")] } }), async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.click("#compose button[type=submit]");
      assert.equal(await text(page, "#saved"), "Vyplňte příjemce a předmět.");
      await page.fill("#compose-to", "eva@example.cz");
      await page.fill("#compose-subject", "Odjezd");
      await page.fill("#compose-text", "V pondělí.");
      await page.click("#compose button[type=submit]");
      await page.waitForSelector("dialog.lv-ask[open]");
      await page.screenshot({ path: path.join(shots(), "send-question.png") });
      assert.equal(await text(page, "dialog.lv-ask p"), "Od a1@example.cz\nPříjemci eva@example.cz\nOdjezd");
      await page.click("dialog.lv-ask button.primary");
      await until(page, () => !document.getElementById("compose") && document.getElementById("notice").textContent === "Zpráva je ve frontě. Stav najdete v Konceptech a frontě.",
        null, { message: "queued" });
      const saves = await page.evaluate(() => window.__fakeOffline.saves);
      const sent = saves.at(-1);
      assert.match(sent.send_id, /^[0-9a-f-]{36}$/);
      assert.equal(sent.draft.text, "V pondělí.");
      assert.equal(saves.filter((s) => s.send_id).length, 1, "sent once");
      assert.equal(new Set(saves.map((s) => s.draft.local_id)).size, 1);
    });
  });
});

describe("start-up and view memory", () => {
  test("the texts for no accounts, an unavailable store and a page without a native shell", async () => {
    await withOffline(offlineConfig({ accounts: [] }), async ({ page }) => {
      await until(page, () => !document.getElementById("welcome").hidden && document.getElementById("guide").textContent !== "", null, { message: "welcome" });
      assert.equal(await text(page, "#guide"), "Na tomto zařízení zatím žádnou schránku nesynchronizujete. Výběr můžete změnit v Nastavení.");
    }, { noWait: true });
    await withOffline(offlineConfig({ caps: { version: 2 } }), async ({ page }) => {
      await until(page, () => document.getElementById("guide").textContent !== "", null, { message: "unavailable" });
      assert.equal(await text(page, "#guide"), "Offline pošta vyžaduje Lorivan s podporou bezpečného úložiště. V prohlížeči použijte online Poštu.");
      assert.equal(await page.$eval("#settings", (b) => b.disabled), true);
    }, { noWait: true });
    // The start-up cycle is held, so the state is not ready yet.
    await withOffline(offlineConfig({ caps: { nativeShell: false }, messages: { a1: [message("m1")] }, hold: ["acquire"] }), async ({ page }) => {
      await until(page, () => window.__painted > 0, null, { message: "list" });
      assert.equal(await text(page, "#notice"), "Pro spuštění bez sítě nainstalujte podporovanou verzi Lorivanu a znovu otevřete Poštu online.");
      assert.equal(await page.$eval("#detail", (el) => el.textContent), "Vyberte zprávu ze seznamu.");
    }, { noWait: true });
  });

  test("a detail window shows its message alone, or that it is no longer accessible", async () => {
    const config = offlineConfig({ messages: { a1: [message("m1", { subject: "Samostatně" })] } });
    await withOffline(config, async ({ page }) => {
      await until(page, () => document.querySelector("#detail .pane-subject")?.textContent === "Samostatně", null, { message: "detail" });
      assert.equal(await page.$eval("#side", (el) => getComputedStyle(el).display), "none");
      assert.equal(await page.title(), "Samostatně – Lorivan");
    }, { noWait: true, hash: "#detail/a1/m1" });
    await withOffline(config, async ({ page }) => {
      await until(page, () => document.getElementById("guide").textContent === "Tato zpráva již není přístupná.", null, { message: "gone account" });
    }, { noWait: true, hash: "#detail/zrusena/m1" });
  });

  test("without a profile: the texts, and the settings dialog outside automatic mode", async () => {
    const base = offlineConfig();
    await withOffline({ ...base, unlock: null, caps: { automaticScopes: 0 } }, async ({ page }) => {
      await page.waitForSelector(".settings-dialog[open]");
      assert.equal(await text(page, "#guide"), "Pro nastavení offline pošty se připojte k internetu a přihlaste se v online Poště.");
      assert.equal(await page.$eval("#settingsFiles", (box) => box.checked), false, "files are off by default");
      assert.equal(await text(page, "#settingsStorage"), "");
    }, { noWait: true });
    await withOffline({ ...base, unlock: { disabled: true }, caps: { platform: "android" } }, async ({ page }) => {
      await until(page, () => document.getElementById("guide").textContent !== "", null, { message: "disabled text" });
      assert.equal(await text(page, "#guide"), "Offline poštu můžete znovu zapnout v Nastavení.");
      assert.equal(await page.$$eval("dialog[open]", (d) => d.length), 0);
      assert.equal(await page.$eval("#web", (a) => a.getAttribute("href")), "/ps/plugin-email-klient-schranka-mobil");
    }, { noWait: true });
  });

  test("the status line and the notices of the sync states", async () => {
    const count = (n) => new Intl.NumberFormat("cs").format(n);
    const at = "2026-12-19T08:15:00Z";
    const cases = [
      [{ status: "syncing", enabled: true, progress: 1234 }, "Synchronizuji · " + count(1234) + " zpráv · Příprava offline pošty", ""],
      [{ status: "ok", enabled: true, lastSyncAt: at, pendingCount: 2, missing: 1500, ready: true }, "Aktuální · STAMP · čeká 2 · chybí " + count(1500) + " · Připraveno offline", ""],
      [{ status: "auth_required", enabled: true, lastSyncAt: at }, "Je nutné přihlášení · STAMP · Příprava offline pošty",
        "Místní poštu můžete dál používat. Pro synchronizaci se přihlaste v online Poště."],
      [{ status: "full", enabled: true, lastSyncAt: at }, "Nedostatek místa – stahování pozastaveno · STAMP · Příprava offline pošty",
        "V zařízení není dost místa. Uvolněte místo a zkuste to znovu."],
      [{ status: "offline", enabled: true, lastSyncAt: null }, "Offline · dosud neproběhla · Příprava offline pošty", ""],
      [{ status: "disabled", enabled: false }, "Offline režim není zapnutý", ""],
    ];
    await withOffline(offlineConfig({ messages: { a1: [message("m1")] } }), async ({ page }) => {
      const stampText = await page.evaluate((at) => new Intl.DateTimeFormat("cs", { dateStyle: "short", timeStyle: "short" }).format(new Date(at)), at);
      for (const [detail, line, notice] of cases) {
        const shown = await page.evaluate((detail) => {
          window.dispatchEvent(new CustomEvent("vantorelle:offline-state", { detail: { ready: false, pendingCount: 0, missing: 0, usedBytes: 0, progress: 0, lastSyncAt: null, ...detail } }));
          const el = document.getElementById("notice");
          return [document.getElementById("status").textContent, el.hidden ? "" : el.textContent];
        }, detail);
        assert.deepEqual(shown, [line.replace("STAMP", stampText), notice], detail.status);
      }
    });
  });

  test("the view is saved 250 ms after a change and restored at the next start", async () => {
    const list = Array.from({ length: 70 }, (_, i) => message("m" + String(i).padStart(2, "0"), { date: new Date(Date.parse("2026-12-18T09:30:00Z") - i * 60000).toISOString() }));
    await withOffline(offlineConfig({ messages: { a1: list } }), async ({ page }) => {
      await page.click("#next");
      await until(page, () => document.getElementById("range").textContent === "61–70 z 70", null, { message: "page two" });
      await page.click('#list .row[data-id="m65"]');
      await until(page, () => window.__fakeDesk.view && window.__fakeDesk.view.selected === "m65", null, { message: "view saved" });
      const view = await page.evaluate(() => window.__fakeDesk.view);
      assert.deepEqual(Object.keys(view).sort(), ["account", "editing", "folder", "mode", "offset", "query", "scroll", "selected"]);
      assert.deepEqual([view.account, view.mode, view.offset, view.editing], ["a1", "mail", 60, null]);
    });
    const view = { account: "a1", folder: "", query: "", offset: 60, mode: "mail", selected: "m65", scroll: 0, editing: null };
    await withOffline(offlineConfig({ messages: { a1: list }, view }), async ({ page }) => {
      assert.equal(await text(page, "#range"), "61–70 z 70");
      await until(page, () => document.querySelector("#detail .pane-subject")?.textContent === "Zpráva m65", null, { message: "restored message" });
    });
  });

  test("the page at 1,000 px: list, reading pane, settings dialog (screenshots)", async () => {
    const html = "<p style='color:#1d5fbf'>Dobrý den,</p><p>v příloze posílám <b>podklady</b> k poradě.</p><img src='https://tracker.example/p.png' alt='[logo]'>";
    const config = offlineConfig({
      messages: { a1: [
        message("m1", { read: false, subject: "Podklady k poradě", attachments: [{ id: "f1", name: "podklady.pdf", bytes: 120000, available: true }] }),
        message("m2", { starred: true, name: "Petr Svoboda", subject: "Víkendová směna", date: "2026-12-17T15:00:00Z" }),
        message("m3", { name: "Účetní oddělení", subject: "Vyúčtování za listopad s dlouhým předmětem, který se nevejde", date: "2026-12-16T08:00:00Z" }),
      ] },
      bodies: { "a1/m1": { text: "", html } },
    });
    await withOffline(config, async ({ page }) => {
      await page.click('#list .row[data-id="m1"]');
      await page.waitForSelector("#detail iframe.body-frame");
      const frame = await (await page.$("#detail iframe.body-frame")).contentFrame();
      await frame.waitForLoadState();
      assert.equal(await page.$eval("#detail iframe.body-frame", (f) => f.getAttribute("sandbox")), "");
      const srcdoc = await page.$eval("#detail iframe.body-frame", (f) => f.srcdoc);
      assert.ok(srcdoc.includes("font:16px/1.48 system-ui") && srcdoc.includes("[logo]") && !srcdoc.includes("tracker"), "fixed font, images as their text");
      await page.screenshot({ path: path.join(shots(), "page.png") });
      await page.click("#settings");
      await page.waitForSelector(".settings-dialog[open]");
      assert.deepEqual(await page.$$eval(".settings-folders label", (l) => l.map((x) => x.textContent.trim())), ["Doručená pošta", "Archiv"]);
      assert.match(await text(page, "#settingsStorage"), /^Uloženo .+ · poslední aktualizace /);
      await page.screenshot({ path: path.join(shots(), "settings.png") });
    });
  });
});

// A hostile body, shown the way the page shows it, observed from outside: trap code would
// post, log or open a dialog; Chromium's own network log shows any request or name lookup.
describe("a hostile HTML body", () => {
  const trap = (id) => `parent.postMessage('XSS:${id}','*');console.log('XSS:${id}');alert('XSS:${id}')`;
  const attr = (id) => trap(id).replace(/'/g, "&#39;");
  const host = (id) => `${id}.attacker.example`;
  const HOSTILE = [
    `<script>${trap("script")}</script><p>text</p>`,
    `<img src="https://${host("img")}/i.png" onerror="${attr("onerror")}" alt="obrázek">`,
    `<svg><a xlink:href="javascript:${attr("xlink")}"><text>x</text></a><use href="https://${host("use")}/u.svg#x"/></svg>`,
    `<math><maction xlink:href="javascript:${attr("math")}">y</maction></math>`,
    `<iframe src="https://${host("iframe")}/f"></iframe><iframe srcdoc="<script>${attr("srcdoc")}</script>"></iframe>`,
    `<link rel="dns-prefetch" href="//${host("prefetch")}"><link rel="stylesheet" href="https://${host("link")}/l.css">`,
    `<meta http-equiv="refresh" content="0;url=https://${host("refresh")}/"><base href="https://${host("base")}/"><a href="x">odkaz</a>`,
    `<div style="background:url(https://${host("css")}/bg.png)">a</div><style>@import url(https://${host("import")}/i.css);p{background:url(//${host("style")}/s)}</style>`,
    `<object data="https://${host("object")}/o"></object><embed src="https://${host("embed")}/e"><form action="https://${host("form")}/"><input></form>`,
    `<p><img srcset="https://${host("srcset")}/1x.png 1x" alt="s"><video poster="https://${host("poster")}/p.png"></video></p><p>konec</p>`,
    // Nesting tricks last: the cleaner drops what follows them (it errs on the safe side).
    `<noscript><p title="</noscript><img src=x onerror=${attr("noscript")}>"></noscript>`,
    `<ifr<iframe>ame src="https://${host("split")}/s"></iframe><scr<script>ipt>${trap("split")}</script>`,
  ].join("\n");

  test("runs no script and makes no request or name lookup", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "lorivan-vpage-netlog-"));
    const netlog = path.join(dir, "net.json");
    const logged = await launchBrowser([
      `--log-net-log=${netlog}`, "--net-log-capture-mode=Everything",
      "--host-resolver-rules=MAP control.attacker.example 127.0.0.3, MAP * 127.0.0.2, EXCLUDE 127.0.0.1",
      "--disable-features=AutofillServerCommunication",
    ]);
    const heard = { console: [], dialogs: [], posted: [] };
    let srcdoc = "";
    try {
      const env = await openOfflinePage(logged, server, {
        config: offlineConfig({ messages: { a1: [message("m1", { subject: "Nebezpečná" })] }, bodies: { "a1/m1": { text: "", html: HOSTILE } } }),
        init: RECORDER,
      });
      const { page } = env;
      page.on("console", (m) => { if (m.text().includes("XSS:")) heard.console.push(m.text()); });
      page.on("dialog", (d) => { heard.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
      await page.evaluate(() => {
        window.__xss = [];
        window.addEventListener("message", (event) => { if (String(event.data).startsWith("XSS:")) window.__xss.push(String(event.data)); });
      });
      await until(page, () => window.__okAt !== undefined && window.__paintedAt > window.__okAt, null, { timeout: 20000, message: "list" });
      // A control frame allowed to run the same trap shows that each kind of trap is heard.
      server.set("/ps/posta-offline/trap-control.js", trap("control"));
      await page.evaluate(() => {
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", "allow-scripts allow-modals");
        frame.srcdoc = `<script src="${location.origin}/ps/posta-offline/trap-control.js"></script>`;
        document.body.append(frame);
      });
      await page.click('#list .row[data-id="m1"]');
      await page.waitForSelector("#detail iframe.body-frame");
      await (await (await page.$("#detail iframe.body-frame")).contentFrame()).waitForLoadState();
      srcdoc = await page.$eval("#detail iframe.body-frame", (f) => f.srcdoc);
      await until(page, () => window.__xss.includes("XSS:control"), null, { message: "control post" });
      const deadline = Date.now() + 10000;
      while ((!heard.console.some((t) => t.includes("control")) || !heard.dialogs.length) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      heard.posted = await page.evaluate(() => window.__xss.slice());
      assert.deepEqual(env.errors, []);
      await env.close();
      // The control page: a request and a lookup of a page are seen in the log.
      const context = await logged.newContext({ ignoreHTTPSErrors: true });
      const control = await context.newPage();
      server.set("/control.html", "<!doctype html><p>control</p>", "text/html");
      await control.goto(server.origin + "/control.html");
      await control.evaluate(() => fetch("https://control.attacker.example/fetch").catch(() => null));
      await context.close();
    } finally {
      await logged.close();
    }
    const others = (list) => list.filter((t) => !t.includes("XSS:control"));
    assert.ok(heard.posted.includes("XSS:control") && heard.console.length && heard.dialogs.length, "the traps are heard");
    assert.deepEqual([others(heard.posted), others(heard.console), others(heard.dialogs)], [[], [], []]);
    assert.ok(srcdoc.includes("konec") && srcdoc.includes("obrázek"), "text and alternative text stay");
    assert.doesNotMatch(srcdoc, /attacker|javascript:|<script|<iframe|<svg|<math|<img|<link|<base|url\(/i);

    const text = fs.readFileSync(netlog, "utf8");
    let log;
    try { log = JSON.parse(text); } catch { log = JSON.parse(text.replace(/,\s*$/, "") + "]}"); }
    const names = Object.fromEntries(Object.entries(log.constants.logEventTypes).map(([name, id]) => [id, name]));
    const urls = [];
    const hosts = [];
    for (const event of log.events) {
      const type = names[event.type] || "";
      const params = event.params || {};
      if (type.startsWith("URL_REQUEST") && typeof params.url === "string" && params.initiator !== "not an origin") urls.push(params.url);
      // The resolver rules map every name, so a lookup shows as its mapped address; only
      // lookups made for the page's documents count.
      if (type.startsWith("HOST_RESOLVER") && typeof params.host === "string") {
        const key = String(params.network_anonymization_key || "");
        if (key.includes("127.0.0.1") || key.includes("internally")) hosts.push(params.host);
      }
    }
    assert.ok(urls.includes("https://control.attacker.example/fetch"), "the log records a page's request");
    assert.ok(hosts.some((h) => h.includes("127.0.0.3")), "the log records a page's name lookup");
    assert.deepEqual(urls.filter((u) => u.includes("attacker") && !u.includes("control.attacker.example")), []);
    assert.deepEqual(hosts.filter((h) => !h.includes("127.0.0.1") && !h.includes("127.0.0.3")), []);
    fs.rmSync(dir, { recursive: true, force: true });
  });
});
