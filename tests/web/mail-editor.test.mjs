// The message editor of the local mail page, joined as the build serves it, against the store
// double: the rich text cleaner against hostile pasted HTML, the link check, plain text and
// snapshots; replies, reply all and forwards; files and their limits; the work copy chain;
// changing the sender; saving and sending; closing, minimising, the sender menu; failures in
// the save line; screenshots of the compose dialog (<build>/test-screenshots/editor/).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startPageServer, until } from "./support/harness.mjs";
import { bundleDir, openMailPage, unlockedConfig } from "./support/mail-page.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const fakeEditor = { path: path.join(here, "support", "fake-editor.js") };
const shots = path.resolve(bundleDir(), "..", "..", "test-screenshots", "editor");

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

const ACCOUNTS = [
  { id: "a1", label: "Pošta", email: "jana@example.cz", write: true, folders: [{ id: "inbox", name: "INBOX", role: "inbox" }],
    desktop: { aliases: ["Jana.Alias@Example.cz"] } },
  { id: "a2", label: "Práce", email: "jana@firma.cz", write: true, folders: [{ id: "inbox", name: "INBOX", role: "inbox" }],
    desktop: { htmlDrafts: 1 } },
];

const MESSAGE = {
  id: "m1", folder_id: "inbox", subject: "Porada", sender: "petr@example.cz", name: "Petr", read: false,
  date: "2025-02-03T09:15:00Z", to: "jana@example.cz, Eva <eva@example.cz>", cc: "JANA.ALIAS@example.cz, eva@example.cz; karel@example.cz",
  body_revision: "b1", attachments: [],
};

// Opens the page with the editor double and waits until writing is possible.
async function withEditor({ messages = [], bodies, local, editor = {}, caps, hash } = {}, body) {
  const config = unlockedConfig({
    accounts: ACCOUNTS, editor,
    desk: { messages: { a1: messages }, bodies: bodies || Object.fromEntries(messages.map((m) => [`a1/${m.id}`, { text: "Dobrý den,\nzítra v 9.", html: "" }])), local: local || {} },
  });
  if (caps) config.caps = caps;
  const env = await openMailPage(browser, server, { config, init: fakeEditor, hash });
  try {
    await until(env.page, () => !!window.__lvEditorHooks && !document.getElementById("new").disabled, null, { message: "page ready" });
    await body(env);
    assert.deepEqual(env.errors, [], "no uncaught page errors");
  } finally {
    await env.close();
  }
}

const state = (page) => page.evaluate(() => window.__lvEditorHooks.state());
const savedLine = (page) => page.evaluate(() => document.getElementById("saved").textContent);
const waitSaved = (page, text) => until(page, (t) => document.getElementById("saved").textContent === t, text, { message: `save line "${text}"` });
const calls = (page, method) => page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m).map((c) => c.args), method);
const openEditor = (page, request) => page.evaluate((r) => window.__lvEditorHooks.open(r), request);
async function detailOf(page, id) {
  return page.evaluate((id) => window.__fake.methods.detail({ profile: window.__fake.db.handle, account: "a1", id, mode: "mail" }), id);
}

describe("rich text cleaner", () => {
  // Pasted HTML from web pages, office programs and attackers, and what stays of it.
  const CASES = [
    ["script inside a paragraph, event handler", '<p onclick="steal()">Ahoj<script>alert(1)</script></p>', "<p>Ahoj</p>"],
    ["style sheet", "<style>p{color:red}</style><b>tučně</b>", "<b>tučně</b>"],
    ["image with a handler", '<img src="x" onerror="alert(1)">text', "text"],
    ["javascript link", '<a href="javascript:alert(1)">klik</a>', "<a>klik</a>"],
    ["link with an encoded line break", '<a href="https://ex.cz/%0aSet-Cookie:x">a</a><a href="https://ex.cz/%0D">b</a>', "<a>a</a><a>b</a>"],
    ["link with credentials", '<a href="https://user:heslo@ex.cz/">x</a><a href="https://user@ex.cz/">y</a>', "<a>x</a><a>y</a>"],
    ["data and vbscript links", '<a href="data:text/html,<b>x</b>">d</a><a href="vbscript:x">v</a>', "<a>d</a><a>v</a>"],
    ["good link loses other attributes", '<a href="HTTPS://Ex.cz/a?b=1" target="_blank" onmouseover="x" style="color:#fff">ok</a>',
      '<a href="https://ex.cz/a?b=1" rel="noreferrer noopener" style="color: rgb(255, 255, 255);">ok</a>'],
    ["font attributes", '<font size="9" color="red" face="Arial">a</font><font size="3" color="#FF0000">b</font>', '<font>a</font><font size="3" color="#FF0000">b</font>'],
    ["style properties filtered", '<span style="color: rgb(255, 0, 0); position: fixed; background-image: url(http://x/t.png)">c</span>', '<span style="color: rgb(255, 0, 0);">c</span>'],
    ["background only in rgb form", '<span style="background-color: red">e</span><span style="background-color: rgba(0, 0, 0, 0.5)">f</span>',
      '<span>e</span><span style="background-color: rgba(0, 0, 0, 0.5);">f</span>'],
    ["alignment from the attribute", '<div align="center" class="x" id="y">d</div><p style="text-align: justify">j</p><p align="middle">m</p>',
      '<div style="text-align: center;">d</div><p style="text-align: justify;">j</p><p>m</p>'],
    ["sizes outside 8 to 59", '<p style="font-size: 72px; font-weight: 700; text-decoration-line: underline">x</p><span style="font-size: 7pt">y</span>',
      '<p style="font-weight: 700; text-decoration-line: underline;">x</p><span>y</span>'],
    ["unknown elements give their content", "<table><tr><td>buňka</td></tr></table><article><h5>nadpis</h5></article>", "buňkanadpis"],
    ["foreign namespaces are dropped", '<svg><a href="https://x.cz">s</a><script>alert(1)</script></svg><math><mi>x</mi></math>ok', "ok"],
    ["embedding elements", '<iframe src="https://x.cz">in</iframe><object data="x">o</object><embed src="x"><noscript>n</noscript><video>v</video><audio>a</audio>', ""],
    ["form controls", "<form><input value=\"x\"><button>b</button><select><option>o</option></select><textarea>t</textarea></form>konec", "konec"],
    ["template and meta", '<template><b>t</b></template><meta http-equiv="refresh" content="0;url=x"><link rel="stylesheet" href="x">hotovo', "hotovo"],
    ["office paste", "<html><head><meta charset=utf-8><style>p.MsoNormal{margin:0}</style></head><body><!--StartFragment--><p class=MsoNormal><span lang=CS style='font-size:11.0pt;mso-fareast-font-family:Calibri'>Dobrý den<o:p></o:p></span></p><!--EndFragment--></body></html>",
      '<p><span style="font-size: 11pt;">Dobrý den</span></p>'],
  ];

  test("hostile and office HTML keeps only the allowed subset", async () => {
    await withEditor({}, async ({ page }) => {
      for (const [name, html, expected] of CASES) {
        const out = await page.evaluate((html) => window.__lvEditorHooks.cleanRich(html), html);
        assert.equal(out, expected, name);
      }
      // Nothing of the pasted HTML ran or loaded while it was cleaned.
      assert.equal(await page.evaluate(() => window.__stolen), undefined);
    });
  });

  test("nesting deeper than 60 levels is cut", async () => {
    await withEditor({}, async ({ page }) => {
      const depth = await page.evaluate(() => {
        const html = "<div>".repeat(100) + "hluboko" + "</div>".repeat(100);
        const holder = document.createElement("div");
        holder.innerHTML = window.__lvEditorHooks.cleanRich(html);
        let d = 0;
        for (let node = holder.firstElementChild; node; node = node.firstElementChild) d++;
        return { d, text: holder.textContent };
      });
      assert.ok(depth.d <= 60 && depth.d >= 50, `depth ${depth.d}`);
      assert.equal(depth.text, "", "text below the limit is dropped");
    });
  });

  test("link check", async () => {
    const LINKS = [
      ["https://example.cz/a b", ""], ["https://example.cz/cesta", "https://example.cz/cesta"], ["HTTP://Example.CZ", "http://example.cz/"],
      ["mailto:jana@example.cz", "mailto:jana@example.cz"], ["ftp://example.cz/f", ""], ["javascript:alert(1)", ""],
      ["https://example.cz/%0A", ""], ["https://example.cz/%0d%0a", ""], ["https://a:b@example.cz/", ""], ["https://a@example.cz/", ""],
      ["https://example.cz/\u0007", ""], ["https://example.cz/\u007f", ""], ["https://", ""], ["//example.cz", ""], ["https://exa mple.cz", ""],
    ];
    await withEditor({}, async ({ page }) => {
      for (const [address, expected] of LINKS) {
        assert.equal(await page.evaluate((a) => window.__lvEditorHooks.validLink(a), address), expected, JSON.stringify(address));
      }
    });
  });

  test("plain text and snapshot of rich text", async () => {
    await withEditor({}, async ({ page }) => {
      const plain = (html) => page.evaluate((html) => window.__lvEditorHooks.richPlain(html), html);
      assert.equal(await plain("a<br>b"), "a\nb");
      assert.equal(await plain("a<div>b</div><div><br></div><div>c</div>"), "a\nb\n\nc\n");
      assert.equal(await plain("<ol><li>jedna</li><li>dvě</li></ol><ul><li>bod</li></ul>"), "1. jedna\n2. dvě\n• bod\n");
      assert.equal(await plain('<a href="https://ex.cz/">web</a> a <a href="https://ex.cz/">https://ex.cz/</a>'), "web (https://ex.cz/) a https://ex.cz/");
      assert.equal(await plain("a&nbsp;b<h1>Nadpis</h1>"), "a b\nNadpis\n");
      const snap = (html) => page.evaluate((html) => window.__lvEditorHooks.richSnapshot(html), html);
      assert.deepEqual(await snap("<div>Ahoj</div><span>světe</span>"), { text: "Ahoj\nsvěte", html: "" });
      assert.deepEqual(await snap('<a>bez adresy</a><p onclick="x">p</p>'), { text: "bez adresy\np\n", html: "" });
      assert.deepEqual(await snap("<b>tučně</b>\nřádek"), { text: "tučně\nřádek", html: "<b>tučně</b><br>řádek" });
      assert.deepEqual(await snap('<span style="color: #123456">c</span>'), { text: "c", html: '<span style="color: rgb(18, 52, 86);">c</span>' });
    });
  });
});

describe("opening the editor", () => {
  test("reply keeps a RE: subject and prefixes others; the quote follows the signature", async () => {
    const SUBJECTS = [
      ["reply", "RE: Porada", "RE: Porada"], ["reply", "odp:Porada", "odp:Porada"], ["reply", "Porada", "Odp: Porada"],
      ["reply", "Reakce na poradu", "Odp: Reakce na poradu"], ["forward", "Fwd: Porada", "Fwd: Porada"],
      ["forward", "PŘEPOSLÁNO: x", "PŘEPOSLÁNO: x"], ["forward", "Porada", "Přeposláno: Porada"], ["reply", "Fw: Porada", "Odp: Fw: Porada"],
    ];
    await withEditor({ messages: [MESSAGE], local: { a1: { signature: "Jana", signReply: true } } }, async ({ page }) => {
      const message = await detailOf(page, "m1");
      for (const [kind, subject, expected] of SUBJECTS) {
        await openEditor(page, { kind, account: "a1", message: { ...message, subject } });
        const s = await state(page);
        assert.equal(s.snapshot.subject, expected, `${kind} ${subject}`);
        await page.evaluate(() => window.__lvEditorHooks.release());
      }
      await openEditor(page, { kind: "reply", account: "a1", message });
      const s = await state(page);
      assert.equal(s.snapshot.to, "petr@example.cz");
      assert.equal(s.snapshot.reply_to_id, "m1");
      assert.equal(await page.textContent("#compose-title"), "Odpovědět");
      assert.match(s.snapshot.text, /^\n\nJana\n\n3\.2\.2025 10:15 – petr@example\.cz\n> Dobrý den,\n> zítra v 9\.$/);
      // A reply counts as changed at once: its work copy follows.
      await waitSaved(page, "Pracovní kopie v tomto zařízení");
      assert.equal((await calls(page, "work")).filter((a) => a.work_id === s.draft.work_id).length, 1);
    });
  });

  test("reply all leaves out the own address and aliases and names each address once", async () => {
    await withEditor({ messages: [{ ...MESSAGE, reply_to: "Porady <porady@example.cz>" }] }, async ({ page }) => {
      await page.click(".row");
      await until(page, () => !document.getElementById("all").disabled, null, { message: "reply all enabled" });
      await page.click("#all");
      await page.waitForSelector("#compose[open]");
      assert.equal(await page.inputValue("#to"), "Porady <porady@example.cz>");
      assert.equal(await page.inputValue("#cc"), "eva@example.cz, karel@example.cz");
      assert.equal(await page.textContent("#compose-title"), "Odpovědět všem");
    });
  });

  test("forward offers the stored message's own files and adds the chosen one", async () => {
    const files = [
      { id: "f1", name: "zápis.pdf", bytes: 2048, available: true },
      { id: "f2", name: "logo.png", bytes: 100, available: true, inline: true, cid: "logo" },
      { id: "f3", name: "odkaz", bytes: 0, external: true },
      { id: "f4", name: "tabulka.xlsx", bytes: 4096, available: false },
    ];
    const part = { name: "zápis.pdf", bytes: 2048, sha256: "a".repeat(64) };
    await withEditor({ messages: [{ ...MESSAGE, attachments: files }], editor: { parts: { "a1/m1/f1": part } } }, async ({ page }) => {
      const message = await detailOf(page, "m1");
      await openEditor(page, { kind: "forward", account: "a1", message });
      await page.waitForSelector("#originals:not([hidden])");
      assert.deepEqual(await page.$$eval("#originals .compose-original", (b) => b.map((x) => x.textContent)), ["zápis.pdf", "tabulka.xlsx · Stáhnout"]);
      assert.equal(await page.textContent(".compose-originals-head"), "Připojit z původní zprávy");
      await page.click("#originals .compose-original >> text=zápis.pdf");
      await page.waitForSelector("#attachments .compose-file");
      assert.equal(await page.textContent("#attachments .compose-file"), "zápis.pdf ×");
      const [forwarded] = await calls(page, "forwardPart");
      const s = await state(page);
      assert.deepEqual(forwarded, { profile: "H-test", account: "a1", message_id: "m1", body_revision: "b1", attachment_id: "f1", work_id: s.draft.work_id });
      assert.deepEqual(s.draft.forward, { id: "m1", rev: "b1" });
      assert.equal(await page.$$eval("#originals .compose-original", (b) => b.length), 1, "the chosen file's button is gone");
      // The work copy existed before the store was asked to add the file to it.
      const order = await page.evaluate(() => window.__fake.calls.map((c) => c.method).filter((m) => m === "work" || m === "forwardPart"));
      assert.equal(order[0], "work");
    });
  });

  test("continuing a draft keeps its identity; a copy starts a new one; a draft being sent stays closed", async () => {
    const DRAFT = { id: "d1", local_id: "d1", state: "draft", version: 3, reply_to_id: "m9", sender: "jana@example.cz", to: "eva@example.cz",
      subject: "Rozpočet", text: "", html: "<p>Návrh <b>rozpočtu</b></p><script>x()</script>", files: [{ name: "a.txt", bytes: 3, sha256: "b".repeat(64) }] };
    const drafts = { a1: [DRAFT, { ...DRAFT, id: "d2", local_id: "d2", state: "outbox" }, { ...DRAFT, id: "d3", local_id: "d3", state: "failed" }] };
    await withEditor({}, async ({ page }) => {
      await page.evaluate((d) => { window.__fakeDesk.drafts = d; }, drafts);
      await openEditor(page, { kind: "draft", account: "a1", draft: "d2" });
      assert.equal((await state(page)).open, false, "a draft in the outbox is not continued");

      await openEditor(page, { kind: "draft", account: "a1", draft: { id: "d1" } });
      assert.equal(await page.textContent("#compose-title"), "Upravit koncept");
      assert.equal(await page.$eval("#richText", (t) => t.innerHTML), "<p>Návrh <b>rozpočtu</b></p>");
      assert.equal(await page.textContent("#attachments"), "a.txt ×");
      assert.equal(await page.$eval("#from", (f) => f.disabled), true);
      await page.click("#richText");
      await page.keyboard.press("Control+End");
      await page.keyboard.type(" 2025");
      await page.click("#cancelEditor");
      assert.equal(await page.textContent("#decision p"), "Zahozením úprav zůstane dříve uložený koncept beze změn.");
      await page.click("#keep");
      await until(page, () => window.__fakeEditor.saved.length === 1, null, { message: "draft saved" });
      const [saved] = await page.evaluate(() => window.__fakeEditor.saved);
      assert.equal(saved.send_id, null);
      assert.equal(saved.allow_plain_text, false, "saving never asks for plain text");
      assert.deepEqual([saved.draft.local_id, saved.draft.version, saved.draft.reply_to_id], ["d1", 3, "m9"]);
      assert.equal(saved.draft.text, "Návrh rozpočtu 2025\n");
      assert.equal("continued" in saved.draft, false);
      await until(page, () => !window.__lvEditorHooks.state().open, null, { message: "closed after saving" });

      // A failed send is written again as a new draft from a copy.
      await openEditor(page, { kind: "draft", account: "a1", draft: { id: "d3" }, copy: true });
      const copy = await state(page);
      assert.equal(await page.textContent("#compose-title"), "Kopie konceptu");
      assert.notEqual(copy.draft.local_id, "d3");
      assert.equal(copy.draft.version, undefined);
      assert.equal(copy.draft.reply_to_id, undefined);
      assert.equal(copy.draft.kind, "copy");
      await waitSaved(page, "Pracovní kopie v tomto zařízení");
    });
  });

  test("a message without its body is not answered", async () => {
    await withEditor({ messages: [MESSAGE], bodies: {} }, async ({ page }) => {
      const message = await detailOf(page, "m1");
      assert.equal(message.body, null);
      await openEditor(page, { kind: "reply", account: "a1", message });
      assert.equal((await state(page)).open, false);
      assert.equal(await page.textContent("#notice"), "Nejprve stáhněte tělo zprávy.");
    });
  });

  test("a saved work copy reopens at start-up", async () => {
    const copy = { work_id: "w-old", local_id: "l1", account_id: "a1", sender: "jana@example.cz", kind: "forward", to: "eva@example.cz",
      cc: "", bcc: "", subject: "Přeposláno: Porada", text: "rozepsáno", html: "", files: [], forward: { id: "gone", rev: "b0" } };
    await withEditor({ editor: { work: { a1: [copy] } } }, async ({ page }) => {
      await page.waitForSelector("#compose[open]");
      assert.equal(await savedLine(page), "Obnovena pracovní kopie v tomto zařízení");
      assert.equal(await page.textContent("#compose-title"), "Přeposlat");
      assert.equal(await page.inputValue("#to"), "eva@example.cz");
      assert.equal(await page.textContent("#richText"), "rozepsáno");
      const s = await state(page);
      assert.equal(s.draft.work_id, "w-old");
      assert.equal(s.dirty, true, "a restored copy counts as changed");
    });
  });
});

describe("writing", () => {
  test("work copies: one save 350 ms after the last change, never two at once", async () => {
    await withEditor({ editor: { workDelay: 500 } }, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.evaluate(() => {
        window.__lastInput = 0;
        document.getElementById("richText").addEventListener("input", () => { window.__lastInput = performance.now(); });
      });
      await page.click("#richText");
      await page.keyboard.type("Dobrý den", { delay: 25 });
      assert.equal(await savedLine(page), "Ukládám pracovní kopii…");
      await until(page, () => window.__fakeEditor.workCalls.length === 1, null, { message: "first work save" });
      const [first] = await page.evaluate(() => window.__fakeEditor.workCalls);
      const last = await page.evaluate(() => window.__lastInput);
      // The editor's own handler of the last key runs before this listener and may take a
      // while on a loaded machine, so the bound leaves room below the 350 ms; a save started
      // from an earlier key (25 ms apart) or with no delay is still far below it.
      assert.ok(first.at - last >= 300, `saved ${first.at - last} ms after the last key`);
      assert.equal(first.text, "Dobrý den");
      // Typing on while that save runs: the next one waits for it.
      await page.keyboard.type(", jak se máte?", { delay: 25 });
      await page.evaluate(() => window.__lvEditorHooks.saveNow());
      await page.keyboard.type(" Jana", { delay: 25 });
      await waitSaved(page, "Pracovní kopie v tomto zařízení");
      const stored = await page.evaluate(() => ({ max: window.__fakeEditor.maxRunning, calls: window.__fakeEditor.workCalls.map((c) => c.text),
        copies: Object.values(window.__fakeEditor.copies).map((c) => c.draft.text) }));
      assert.equal(stored.max, 1, "work saves never overlap");
      assert.equal(stored.calls.at(-1), "Dobrý den, jak se máte? Jana");
      assert.deepEqual(stored.copies, ["Dobrý den, jak se máte? Jana"]);
    });
  });

  test("store failures show in the save line and the editor keeps its content", async () => {
    await withEditor({}, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.evaluate(() => { window.__fake.failures.work = ["busy"]; });
      await page.click("#richText");
      await page.keyboard.type("text");
      await waitSaved(page, "Neuloženo. Tuto položku už zpracovává jiné okno.");
      // The chain goes on: the next change is stored.
      await page.keyboard.type(" dál");
      await waitSaved(page, "Pracovní kopie v tomto zařízení");
      await page.evaluate(() => { window.__fake.failures.save = ["conflict"]; });
      await page.click("#save");
      await waitSaved(page, "Neuloženo. Zpráva byla změněna v jiném okně. Znovu otevřete její detail.");
      assert.equal((await state(page)).open, true);
      assert.equal(await page.textContent("#richText"), "text dál");
      assert.equal(await page.$eval("#composeForm", (f) => f.inert), false, "the form is usable again");
      // The page's other failures go to the save line while the editor is shown.
      await page.evaluate(() => { window.__fake.failures.discardWork = ["full"]; });
      await page.keyboard.press("Escape");
      await page.click("#drop");
      await waitSaved(page, "Neuloženo. V zařízení není dost místa. Uvolněte místo a zkuste to znovu.");
    });
  });

  test("addresses typed with a comma or semicolon become separate recipients", async () => {
    await withEditor({}, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.click("#to");
      await page.keyboard.type("eva@example.cz;karel@example.cz,  \"Novák, Jan\" <jan@example.cz>,");
      assert.equal(await page.inputValue("#to"), "eva@example.cz, karel@example.cz, \"Novák, Jan\" <jan@example.cz>, ");
      await page.click("#subject");
      assert.equal(await page.inputValue("#to"), "eva@example.cz, karel@example.cz, \"Novák, Jan\" <jan@example.cz>");
      assert.equal(await page.getAttribute("#to", "maxlength"), "10000");
      assert.equal(await page.getAttribute("#subject", "maxlength"), "500");
    });
  });

  test("the signature follows the sender only while it is untouched", async () => {
    await withEditor({ local: { a1: { signature: "Jana Nováková" }, a2: { signature: "Ing. Jana Nováková, Firma" } } }, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      const before = await state(page);
      assert.equal(before.snapshot.text, "\n\nJana Nováková");
      await page.selectOption("#from", "a2");
      await until(page, () => window.__fakeEditor.discarded.length === 1, null, { message: "old copy discarded" });
      const after = await state(page);
      assert.equal(after.snapshot.text, "\n\nIng. Jana Nováková, Firma");
      assert.equal(after.draft.account_id, "a2");
      assert.equal(after.draft.sender, "jana@firma.cz");
      assert.notEqual(after.draft.work_id, before.draft.work_id);
      assert.deepEqual(await page.evaluate(() => window.__fakeEditor.discarded), [{ account: "a1", work_id: before.draft.work_id }]);
      assert.deepEqual(await page.evaluate(() => Object.keys(window.__fakeEditor.copies)), [after.draft.work_id]);
      await page.click("#richText");
      await page.keyboard.press("Control+Home");
      await page.keyboard.type("Ahoj");
      await page.selectOption("#from", "a1");
      await until(page, () => window.__fakeEditor.discarded.length === 2, null, { message: "second change" });
      assert.equal((await state(page)).snapshot.text, "Ahoj\n\nIng. Jana Nováková, Firma");
      // A reply keeps the account it answers from.
      await page.evaluate(() => window.__lvEditorHooks.release());
      await page.evaluate((m) => window.__lvEditorHooks.open({ kind: "reply", account: "a1", message: m }),
        { ...MESSAGE, account_id: "a1", body: { text: "x", html: "" } });
      assert.equal(await page.$eval("#from", (f) => f.disabled), true);
    });
  });

  test("a pasted link with another scheme keeps its text and loses its address", async () => {
    await withEditor({}, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.click("#richText");
      await page.keyboard.press("Control+Home");
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.setData("text/html", '<a href="ftp://example.cz/soubor">soubor</a> a <a href="https://example.cz/">web</a><img src="x" onerror="window.__stolen=1">');
        data.setData("text/plain", "soubor a web");
        document.getElementById("richText").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      });
      const html = await page.$eval("#richText", (t) => t.innerHTML);
      assert.ok(!html.includes("ftp:"), html);
      assert.ok(!html.includes("<img"), html);
      assert.match(html, /<a>soubor<\/a> a <a href="https:\/\/example\.cz\/" rel="noreferrer noopener">web<\/a>/);
      const snapshot = await page.evaluate(() => window.__lvEditorHooks.state().snapshot);
      assert.match(snapshot.text, /^soubor a web \(https:\/\/example\.cz\/\)/);
      assert.equal(await page.evaluate(() => window.__stolen), undefined);
    });
  });

  test("the link dialog refuses other schemes and links the selection", async () => {
    await withEditor({}, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.click("#richText");
      await page.keyboard.press("Control+Home");
      await page.keyboard.type("stránky ");
      await page.keyboard.press("Control+k");
      await page.waitForSelector("#linkDialog[open]");
      assert.equal(await page.getAttribute("#linkAddress", "placeholder"), "https://");
      await page.fill("#linkAddress", "javascript:alert(1)");
      await page.click("#linkInsert");
      assert.equal(await page.textContent("#linkError"), "Použijte adresu s https://, http:// nebo mailto:");
      await page.fill("#linkAddress", "https://example.cz/info");
      await page.click("#linkInsert");
      await until(page, () => !!document.querySelector("#richText a"), null, { message: "link inserted" });
      assert.equal(await page.$eval("#richText a", (a) => [a.getAttribute("href"), a.textContent].join(" ")), "https://example.cz/info https://example.cz/info");
      // A selected word becomes the link's text.
      await page.keyboard.press("Control+End");
      await page.keyboard.type(" nebo pošta");
      await page.keyboard.press("Shift+Control+ArrowLeft");
      await page.click('button[data-command="link"]');
      await page.fill("#linkAddress", "mailto:info@example.cz");
      await page.keyboard.press("Enter");
      await until(page, () => document.querySelectorAll("#richText a").length === 2, null, { message: "second link" });
      assert.equal(await page.$eval("#richText a:last-of-type", (a) => [a.getAttribute("href"), a.textContent].join(" ")), "mailto:info@example.cz pošta");
    });
  });

  test("formatting bar: titles, faces, pressed state and the size selector", async () => {
    await withEditor({}, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      const bar = await page.$$eval("#richbar [title]", (els) => els.map((e) => [e.getAttribute("title"), e.tagName === "BUTTON" ? e.textContent : ""]));
      assert.deepEqual(bar, [
        ["Zpět (Ctrl+Z)", "↶"], ["Znovu (Ctrl+Y)", "↷"], ["Velikost písma", ""], ["Tučné (Ctrl+B)", "B"], ["Kurzíva (Ctrl+I)", "I"],
        ["Podtržené (Ctrl+U)", "U"], ["Přeškrtnuté", "S"], ["Barva textu", ""], ["Odrážky", "• ☰"], ["Číslování", "1 ☰"],
        ["Zarovnat vlevo", ""], ["Na střed", ""], ["Zarovnat vpravo", ""], ["Vložit odkaz (Ctrl+K)", "Odkaz"], ["Odstranit odkaz", "Zrušit odkaz"],
        ["Vymazat formátování", "Tx"],
      ]);
      assert.deepEqual(await page.$$eval("#richSize option", (o) => o.map((x) => x.textContent)), ["Velikost", "Drobné", "Malé", "Normální", "Větší", "Velké", "Nadpis"]);
      await page.click("#richText");
      await page.click('button[data-command="bold"]');
      assert.equal(await page.evaluate(() => document.activeElement.id), "richText", "bar buttons leave the focus in the text");
      await page.keyboard.type("tučně");
      assert.equal(await page.getAttribute('button[data-command="bold"]', "aria-pressed"), "true");
      await page.selectOption("#richSize", "5");
      assert.equal(await page.inputValue("#richSize"), "", "the selector returns to Velikost");
      await page.keyboard.type(" velké");
      const html = await page.$eval("#richText", (t) => t.innerHTML);
      assert.match(html, /<b>tučně<font size="5"> velké<\/font><\/b>/);
      await page.keyboard.press("Control+z");
      assert.ok(!(await page.$eval("#richText", (t) => t.textContent)).includes("velké"), "undo of typing is the browser's");
    });
  });

  test("saving and sending: the question, plain sending and the stored snapshot", async () => {
    const CASES = [
      { account: "a1", yes: "Odeslat jako prostý text", plain: true },
      { account: "a2", yes: "Zařadit do fronty", plain: false },
    ];
    for (const c of CASES) {
      await withEditor({}, async ({ page }) => {
        await page.evaluate((a) => window.__lvEditorHooks.open({ kind: "new", account: a }), c.account);
        await page.waitForSelector("#compose[open]");
        await page.click("#send");
        assert.equal(await savedLine(page), "Vyplňte příjemce a předmět.");
        await page.fill("#to", "eva@example.cz");
        await page.fill("#cc", "karel@example.cz");
        await page.fill("#subject", "Pozvánka");
        await page.click("#richText");
        await page.keyboard.press("Control+Home");
        await page.keyboard.press("Control+b");
        await page.keyboard.type("Přijďte");
        await waitSaved(page, "Pracovní kopie v tomto zařízení");
        assert.equal(await page.isVisible("#richNotice"), c.plain, "the note shows only where HTML cannot be sent");
        await page.click("#send");
        await page.waitForSelector(".compose-ask[open]");
        const ask = await page.$eval(".compose-ask[open]", (d) => ({ title: d.querySelector("h2").textContent, text: d.querySelector("p").textContent,
          yes: d.querySelector(".primary").textContent }));
        const sender = c.account === "a1" ? "jana@example.cz" : "jana@firma.cz";
        assert.equal(ask.title, "Odeslat po připojení?");
        assert.equal(ask.text, `Od ${sender}\nPříjemci eva@example.cz, karel@example.cz\nPozvánka` +
          (c.plain ? "\n\nServer zatím nepodporuje formátování. Zprávu lze odeslat jen jako prostý text." : ""));
        assert.equal(ask.yes, c.yes);
        const workId = (await state(page)).draft.work_id;
        await page.click(".compose-ask[open] .primary");
        await until(page, () => window.__fakeEditor.saved.length === 1, null, { message: "save call" });
        const [saved] = await page.evaluate(() => window.__fakeEditor.saved);
        assert.equal(saved.allow_plain_text, c.plain);
        assert.equal(saved.work_id, workId);
        assert.match(saved.send_id, /^[0-9a-f-]{36}$/);
        assert.match(saved.op_id, /^[0-9a-f-]{36}$/);
        for (const key of ["work_id", "forward", "kind"]) assert.ok(!(key in saved.draft), key);
        assert.equal(saved.draft.html.includes("<b>Přijďte</b>"), true);
        assert.equal(saved.draft.text.startsWith("Přijďte"), true);
        await until(page, () => document.getElementById("notice").textContent === "Zpráva je ve frontě k odeslání.", null, { message: "queued notice" });
        assert.equal((await state(page)).open, false);
        assert.equal(await page.isVisible("#compose"), false);
      });
    }
  });

  test("closing asks, discarding removes the work copy; closing the window saves it", async () => {
    await withEditor({}, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      // An unchanged editor simply closes.
      await page.click("#cancelEditor");
      assert.equal((await state(page)).open, false);
      await page.click("#new");
      await page.click("#richText");
      await page.keyboard.type("Návrh");
      await page.keyboard.press("Escape");
      await page.waitForSelector("#decision[open]");
      assert.equal(await page.textContent("#decision h2"), "Uložit rozepsanou zprávu?");
      assert.equal(await page.textContent("#decision p"), "Zahozením odstraníte místní pracovní kopii.");
      assert.equal(await page.evaluate(() => document.activeElement.id), "continue");
      await page.click("#continue");
      assert.equal((await state(page)).open, true);
      // Closing the window right after typing: the work copy has every character.
      await page.keyboard.type(" dopisu");
      await page.evaluate(() => window.lvPrepareClose());
      assert.deepEqual(await page.evaluate(() => Object.values(window.__fakeEditor.copies).map((c) => c.draft.text)), ["Návrh dopisu"]);
      assert.equal((await page.evaluate(() => window.__fakeDesk.view)).work, (await state(page)).draft.work_id);
      await page.click("#discard");
      await page.click("#drop");
      await until(page, () => !window.__lvEditorHooks.state().open, null, { message: "closed" });
      assert.deepEqual(await page.evaluate(() => Object.keys(window.__fakeEditor.copies)), []);
    });
  });

  test("minimising keeps the draft behind the bottom line button", async () => {
    await withEditor({}, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.click("#minimize");
      await page.waitForSelector("#restore:not([hidden])");
      assert.equal(await page.textContent("#restore"), "Rozepsaná zpráva");
      await page.click("#restore");
      await page.fill("#subject", "Výlet");
      await page.click("#minimize");
      await until(page, () => document.getElementById("restore").textContent === "Výlet", null, { message: "subject on the button" });
      assert.equal(await page.isVisible("#compose"), false);
      // "Nový" while minimised shows the one open message again.
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      assert.equal(await page.inputValue("#subject"), "Výlet");
      assert.equal(await page.isVisible("#restore"), false);
    });
  });
});

describe("locking", () => {
  test("locking the profile releases the editor, shown or minimised, without saving", async () => {
    await withEditor({}, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.click("#richText");
      await page.keyboard.type("tajné");
      await page.evaluate(() => window.dispatchEvent(new Event("lorivan-locked")));
      await until(page, () => !window.__lvEditorHooks.state().open, null, { message: "released" });
      assert.equal(await page.isVisible("#compose"), false);
      assert.equal(await page.isVisible("#restore"), false);
      assert.equal((await calls(page, "work")).length, 0, "nothing saved after locking");
    });
  });
});

describe("files", () => {
  const small = (i) => ({ name: `soubor-${i}.txt`, mimeType: "text/plain", buffer: Buffer.from(`obsah ${i}`) });

  test("attaching stores each file under the work copy; limits of count and size", async () => {
    await withEditor({}, async ({ page }) => {
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.setInputFiles("#fileInput", Array.from({ length: 51 }, (_, i) => small(i)));
      await waitSaved(page, "Neuloženo. Překročen limit odchozích příloh.");
      await page.setInputFiles("#fileInput", [
        { name: "velký-1.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(13 * 1048576) },
        { name: "velký-2.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(13 * 1048576) },
      ]);
      await waitSaved(page, "Neuloženo. Přílohy dohromady překračují limit 25 MB.");
      assert.equal((await calls(page, "beginBlob")).length, 0, "nothing stored past a limit");

      await page.setInputFiles("#fileInput", [small(1), small(2)]);
      await waitSaved(page, "Pracovní kopie v tomto zařízení");
      assert.deepEqual(await page.$$eval("#attachments .compose-file", (b) => b.map((x) => x.textContent)), ["soubor-1.txt ×", "soubor-2.txt ×"]);
      const s = await state(page);
      const refs = (await calls(page, "beginBlob")).map((a) => a.ref);
      assert.deepEqual(refs, [{ account: "a1", local_id: s.draft.work_id }, { account: "a1", local_id: s.draft.work_id }]);
      assert.equal(await page.$eval("#from", (f) => f.disabled), true, "no sender change with files");
      const copy = await page.evaluate((w) => window.__fakeEditor.copies[w].draft.files, s.draft.work_id);
      assert.deepEqual(copy.map((f) => [f.name, f.bytes]), [["soubor-1.txt", 7], ["soubor-2.txt", 7]]);
      assert.ok(copy.every((f) => /^[0-9a-f]{64}$/.test(f.sha256)));
      // With 49 + 2 files the 51st is refused.
      await page.setInputFiles("#fileInput", Array.from({ length: 49 }, (_, i) => small(i + 10)));
      await waitSaved(page, "Neuloženo. Překročen limit odchozích příloh.");
      await page.click("#attachments .compose-file >> text=soubor-1.txt ×");
      assert.deepEqual(await page.$$eval("#attachments .compose-file", (b) => b.map((x) => x.textContent)), ["soubor-2.txt ×"]);
      await waitSaved(page, "Pracovní kopie v tomto zařízení");
    });
  });
});

describe("sender menu", () => {
  test("keyboard, default sender and a new message from the chosen account", async () => {
    await withEditor({}, async ({ page }) => {
      await page.focus("#senderMenu");
      await page.keyboard.press("ArrowDown");
      await page.waitForSelector("#pickSender");
      const items = await page.$$eval("#pickSender [role=menuitemradio]", (els) => els.map((e) => [e.textContent, e.getAttribute("title"), e.getAttribute("aria-checked")]));
      assert.deepEqual(items, [["jana@example.cz", "Pošta <jana@example.cz>", "true"], ["jana@firma.cz", "Práce <jana@firma.cz>", "false"]]);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "jana@example.cz");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "jana@example.cz", "wraps");
      await page.keyboard.press("End");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "jana@firma.cz");
      await page.keyboard.press("Escape");
      assert.equal(await page.$("#pickSender"), null);
      assert.equal(await page.evaluate(() => document.activeElement.id), "senderMenu");
      await page.keyboard.press("ArrowUp");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "jana@firma.cz", "Up opens at the last item");
      await page.keyboard.press("Tab");
      assert.equal(await page.$("#pickSender"), null, "Tab closes");
      await page.click("#senderMenu");
      const box = await page.$eval("#pickSender", (m) => { const r = m.getBoundingClientRect(); return { left: r.left, top: r.top }; });
      assert.ok(box.left >= 2);
      await page.mouse.click(700, 500);
      assert.equal(await page.$("#pickSender"), null, "a pointer outside closes");
      await page.click("#senderMenu");
      await page.click("#pickSender >> text=jana@firma.cz");
      await page.waitForSelector("#compose[open]");
      assert.equal(await page.inputValue("#from"), "a2");
      assert.equal(await page.textContent("#compose-title"), "Nová zpráva");
    });
  });
});

describe("screenshots", () => {
  test("compose dialog: empty, with formatting, with files", async () => {
    fs.mkdirSync(shots, { recursive: true });
    await withEditor({ messages: [MESSAGE] }, async ({ page }) => {
      await page.setViewportSize({ width: 1280, height: 860 });
      await page.click("#new");
      await page.waitForSelector("#compose[open]");
      await page.screenshot({ path: path.join(shots, "compose-empty.png") });
      await page.fill("#to", "eva@example.cz, karel@example.cz");
      await page.fill("#subject", "Příliš žluťoučký kůň úpěl ďábelské ódy");
      await page.click("#richText");
      await page.keyboard.press("Control+b");
      await page.keyboard.type("Dobrý den,");
      await page.keyboard.press("Control+b");
      await page.keyboard.press("Enter");
      await page.click('button[data-command="insertUnorderedList"]');
      await page.keyboard.type("první bod");
      await page.keyboard.press("Enter");
      await page.keyboard.type("druhý bod");
      await until(page, () => !document.getElementById("richNotice").hidden, null, { message: "formatting note" });
      await page.screenshot({ path: path.join(shots, "compose-formatting.png") });
      await page.setInputFiles("#fileInput", [
        { name: "zápis z porady.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4") },
        { name: "rozpočet 2025.xlsx", mimeType: "application/octet-stream", buffer: Buffer.from("xlsx") },
      ]);
      await page.waitForSelector("#attachments .compose-file");
      await waitSaved(page, "Pracovní kopie v tomto zařízení");
      await page.screenshot({ path: path.join(shots, "compose-files.png") });
      await page.click("#send");
      await page.waitForSelector(".compose-ask[open]");
      await page.screenshot({ path: path.join(shots, "compose-send.png") });
    });
  });
});
