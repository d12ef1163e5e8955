// The message display on the joined local mail page with the real store process and the
// substitute web mail server: the support account's hand-made messages are synchronised, then
// shown: embedded images whose content ids differ in case and brackets, a hostile body, a text
// file in windows-1250, and files read part by part at the sizes around one part.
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
const world = useRealWorld(["--messages", "20"]);

const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

// The joined page on the web mail's origin, as the host serves it, over the real store.
async function openStorePage() {
  const context = await world.browser.newContext();
  await world.webmail.login(context);
  await bindStore(context, world.store, world.webmail.ready.origin);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  for (const name of ["index.html", "mail.css", "sync.js", "mail.js"]) {
    const body = fs.readFileSync(path.join(bundleDir(), name));
    await page.route((url) => url.pathname === `/ps/posta-offline/${name}`,
      (route) => route.fulfill({ status: 200, headers: { "Content-Type": TYPES[path.extname(name)] }, body }));
  }
  await page.addInitScript(() => {
    window.__fakeConfig = { realStore: true };
    window.__lvMailTestHooks = true;
  });
  await page.addInitScript({ path: path.join(here, "support", "fake-store.js") });
  await page.goto(world.webmail.ready.origin + "/ps/posta-offline/index.html");
  await until(page, () => !!window.__lvDisplayHooks && !!window.lvLocal, null, { message: "display hooks" });
  await page.evaluate(() => window.lvLocal.init.then(() => true));
  return { context, page, errors };
}

async function syncUntilReady(page) {
  for (let round = 0; round < 150; round++) {
    await page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" }));
    const stats = await page.evaluate(() => window.lvLocal.store("stats")).catch(() => null);
    if (stats && stats.ready && stats.missing === 0) return stats;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the copy did not become ready");
}

// A stored message of the support account by its subject, with its files made available.
function supportMessage(page, subject) {
  return page.evaluate(async (subject) => {
    const store = (method, args) => window.lvLocal.store(method, args);
    const list = await store("deskPage", {
      account: "a2", folder: "", query: "", mode: "mail", starts: {}, unread: false, subjectOnly: false,
      label: "", sort: "date", descending: true, limit: 100,
    });
    const row = list.rows.find((r) => r.subject === subject);
    if (!row) return null;
    let message = await store("detail", { account: "a2", id: row.id, mode: "mail" });
    for (const attachment of message.attachments) {
      if (!attachment.available) await window.__lvDisplayHooks.ensureFile(message, attachment);
    }
    message = await store("detail", { account: "a2", id: row.id, mode: "mail" });
    return message;
  }, subject);
}

test("real store: embedded images, a hostile body, a windows-1250 file and files around one part", async () => {
  const { context, page, errors } = await openStorePage();
  try {
    await syncUntilReady(page);

    const inline = await supportMessage(page, "Vložené obrázky");
    assert.ok(inline && inline.attachments.every((a) => a.available), "the files of the message are stored");
    const shown = await page.evaluate(async (message) => {
      const box = document.createElement("div");
      document.body.prepend(box);
      await window.__lvDisplayHooks.renderBody(box, message);
      const doc = new DOMParser().parseFromString(box.querySelector("iframe").srcdoc, "text/html");
      return [...doc.querySelectorAll("img")].map((img) => ({ alt: img.alt, src: img.getAttribute("src").slice(0, 22) }));
    }, inline);
    assert.deepEqual(shown, [{ alt: "logo.png", src: "data:image/png;base64," }, { alt: "foto.png", src: "data:image/png;base64," }]);

    const hostile = await supportMessage(page, "Nebezpečné HTML");
    const cleaned = await page.evaluate(async (message) => {
      const box = document.createElement("div");
      document.body.prepend(box);
      await window.__lvDisplayHooks.renderBody(box, message);
      return { srcdoc: box.querySelector("iframe").srcdoc, hostile: window.__lvHostile ?? null };
    }, hostile);
    for (const word of ["<script", "onerror", "onload", "javascript:", "evil.example", "<iframe", "<form", "<svg", "<object", "<embed", "<base", "<link"]) {
      assert.ok(!cleaned.srcdoc.includes(word), word);
    }
    assert.ok(cleaned.srcdoc.includes("Dobrý den, posílám podklady."));
    assert.ok(cleaned.srcdoc.includes("sledovací pixel"), "the tracking pixel is its text until the store fetches it");
    assert.equal(cleaned.hostile, null);

    const czech = await supportMessage(page, "Česká příloha ve windows-1250");
    await page.evaluate((message) => {
      window.__lvDisplayHooks.openPreview(message, message.attachments.find((a) => a.name === "cesky-1250.txt"));
    }, czech);
    await until(page, () => document.querySelector("#fileView pre"), null, { message: "text preview" });
    const text = await page.textContent("#fileView pre");
    assert.ok(text.startsWith("Příliš žluťoučký kůň úpěl ďábelské ódy. Účet č. 42 – faktura."), text.slice(0, 80));
    assert.equal(text.includes("\uFFFD"), false);

    const sizes = await supportMessage(page, "Přílohy vybraných velikostí");
    const lengths = await page.evaluate(async (message) => {
      const out = {};
      for (const a of message.attachments.filter((x) => x.bytes <= 1048576)) {
        const ref = { account: message.account_id, message_id: message.id, body_revision: message.body_revision, attachment_id: a.id };
        out[a.name] = [(await window.__lvDisplayHooks.readStoredFile(ref, 33554432)).length, a.bytes];
      }
      return out;
    }, sizes);
    assert.deepEqual(Object.keys(lengths).sort(), ["cast-a-bajt.bin", "cast.bin", "jeden-bajt.bin", "megabajt.bin", "prazdny.bin"]);
    for (const [name, [read, expected]] of Object.entries(lengths)) assert.equal(read, expected, name);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
