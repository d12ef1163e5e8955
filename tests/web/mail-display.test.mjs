// Message display and attachments of the local mail page, joined as the build serves it,
// against the store double: embedded and remote images, the sandboxed frame, stored files read
// part by part, the preview dialog, attachment cards, trusted senders and the image setting.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startPageServer, until } from "./support/harness.mjs";
import { openMailPage, unlockedConfig } from "./support/mail-page.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const fakeDisplay = { path: path.join(here, "support", "fake-display.js") };

const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const SVG = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>').toString("base64");
const b64 = (text) => Buffer.from(text).toString("base64");

// Czech letters of windows-1250 (the rest of the text is ASCII).
const CP1250 = { á: 0xe1, č: 0xe8, ď: 0xef, é: 0xe9, ě: 0xec, í: 0xed, ň: 0xf2, ó: 0xf3, ř: 0xf8, š: 0x9a, ť: 0x9d, ú: 0xfa, ů: 0xf9, ý: 0xfd, ž: 0x9e, Ž: 0x8e, Š: 0x8a, Č: 0xc8, Ř: 0xd8 };
const cp1250 = (text) => Buffer.from([...text].map((ch) => CP1250[ch] ?? ch.charCodeAt(0)));
const CZECH = "Příliš žluťoučký kůň úpěl ďábelské ódy. Šťastný Řehoř";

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

const MESSAGE = {
  id: "m1", account_id: "a1", body_revision: "b1", revision: "r1", subject: "Obrázky", folder_id: "inbox",
  sender: "news@shop.example", sender_verified: true, read: true, attachments: [],
};

// Opens the page with the display double; `display` feeds fake-display.js, `messages` the
// message list of fake-desk.js.
async function withDisplay({ display = {}, messages = [], caps, local, images } = {}, body) {
  const config = unlockedConfig({ display, desk: { messages: { a1: messages }, local: local || {}, images: !!images } });
  if (caps) config.caps = caps;
  const env = await openMailPage(browser, server, { config, init: fakeDisplay });
  try {
    await until(env.page, () => !!window.__lvDisplayHooks && !!window.lvLocal, null, { message: "display hooks" });
    await env.page.evaluate(() => window.lvLocal.init.then(() => true));
    await body(env);
    assert.deepEqual(env.errors, [], "no uncaught page errors");
  } finally {
    await env.close();
  }
}

// Renders a message into a probe box of its own and describes what the frame would show.
function render(page, message) {
  return page.evaluate(async (message) => {
    let box = document.getElementById("probe");
    if (!box) {
      box = document.createElement("div");
      box.id = "probe";
      document.body.append(box);
    }
    await window.__lvDisplayHooks.renderBody(box, message);
    return window.__probeFrame();
  }, message);
}

// In-page reader of the probe's frame document (parsed inert, never run).
const probeReader = () => {
  window.__probeFrame = () => {
    const box = document.getElementById("probe");
    const frame = box && box.querySelector("iframe");
    if (!frame) return { text: box ? box.textContent : "", frame: false };
    const doc = new DOMParser().parseFromString(frame.srcdoc, "text/html");
    return {
      frame: true,
      srcdoc: frame.srcdoc,
      sandbox: frame.getAttribute("sandbox"),
      title: frame.getAttribute("title"),
      referrer: frame.getAttribute("referrerpolicy"),
      policy: doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content"),
      images: [...doc.querySelectorAll("img")].map((img) => ({ src: img.getAttribute("src"), alt: img.getAttribute("alt") })),
      text: doc.body.textContent,
      status: [...box.querySelectorAll(".display-images")].map((line) => line.textContent),
      buttons: [...box.querySelectorAll(".display-images button")].map((b) => b.textContent),
    };
  };
};

async function renderIn(page, message) {
  await page.evaluate(probeReader);
  return render(page, message);
}

const imageCalls = (page) => page.evaluate(() => window.__fakeDisplay.imageCalls.map((c) => ({ ...c, profile: undefined })));

describe("embedded images", () => {
  test("content ids match in any case and with or without angle brackets; unmatched ones show their text", async () => {
    const attachments = [
      { id: "p1", name: "logo.png", type: "image/png", bytes: 68, available: true, inline: true, cid: "<Logo@Shop.Example>" },
      { id: "p2", name: "pozadi.png", type: "image/png", bytes: 68, available: false, inline: true, cid: "bg@shop.example" },
      { id: "p3", name: "fake.png", type: "image/png", bytes: 10, available: true, inline: true, cid: "fake@shop.example" },
    ];
    const display = { files: { "a1/m1/p1": { data: PNG }, "a1/m1/p3": { data: b64("<svg onload=alert(1)>") } } };
    const cases = [
      { src: "cid:logo@shop.example", expect: { image: true } },
      { src: "CID:<LOGO@SHOP.EXAMPLE>", expect: { image: true } },
      { src: "cid:%3Clogo%40shop.example%3E", expect: { image: true } },
      { src: "cid:bg@shop.example", expect: { text: "pozadi.png" } },            // not stored: its name
      { src: "cid:fake@shop.example", alt: "Falešný", expect: { text: "Falešný" } }, // not a raster image
      { src: "cid:nobody@shop.example", expect: { text: "[Vložený obrázek dosud není uložen]" } },
      { src: "cid:nobody@shop.example", alt: "Podpis", expect: { text: "Podpis" } },
    ];
    await withDisplay({ display, messages: [{ ...MESSAGE, attachments }] }, async ({ page }) => {
      for (const c of cases) {
        const alt = c.alt ? ` alt="${c.alt}"` : "";
        const shown = await renderIn(page, { ...MESSAGE, attachments, body: { html: `<p>Před <img src="${c.src}"${alt}> po</p>`, text: "" } });
        if (c.expect.image) {
          assert.equal(shown.images.length, 1, c.src);
          assert.equal(shown.images[0].src, "data:image/png;base64," + PNG, c.src);
          assert.equal(shown.images[0].alt, "logo.png", "an image without text gets the file name");
        } else {
          assert.equal(shown.images.length, 0, c.src);
          assert.ok(shown.text.includes(c.expect.text), `${c.src}: ${shown.text}`);
        }
      }
      // The image was read once per attachment even when the body names it twice.
      await page.evaluate(() => { window.__fake.calls.length = 0; });
      const twice = await render(page, { ...MESSAGE, attachments, body: { html: '<img src="cid:logo@shop.example"><img src="cid:<logo@shop.example>">', text: "" } });
      assert.equal(twice.images.length, 2);
      const reads = await page.evaluate(() => window.__fake.calls.filter((c) => c.method === "readPart").length);
      assert.equal(reads, 1);
    });
  });

  test("a data: image stays only when its bytes are a raster image of the declared type", async () => {
    await withDisplay({}, async ({ page }) => {
      const cases = [
        [`data:image/png;base64,${PNG}`, true],
        [`data:image/jpeg;base64,${PNG}`, false],             // declared type differs from the bytes
        [`data:image/png;base64,${SVG}`, false],               // SVG text declared as PNG
        [`data:image/svg+xml;base64,${SVG}`, false],
        ["data:image/png,%89PNG", false],                       // not base64
      ];
      for (const [src, kept] of cases) {
        const shown = await renderIn(page, { ...MESSAGE, body: { html: `<img src="${src}" alt="vložený">`, text: "" } });
        assert.equal(shown.images.length, kept ? 1 : 0, src.slice(0, 40));
        if (!kept) assert.ok(shown.text.includes("vložený"));
      }
    });
  });
});

describe("remote images", () => {
  test("lazy addresses and local hosts decide what the store is asked for", async () => {
    const html = '<img data-src="//cdn.shop.example/lazy.png" src="https://cdn.shop.example/placeholder.gif" alt="Líný">' +
      '<img data-original="HTTPS://cdn.shop.example/original.png" alt="Původní">' +
      '<img src="https://printer.local/x.png" alt="Tiskárna">' +
      '<img src="https://router.internal/x.png" alt="Směrovač">' +
      '<img src="https://LOCALHOST./x.png" alt="Tento počítač">' +
      '<img src="https://bad.invalid/x.png" alt="Neplatný">' +
      '<img src="http://plain.shop.example/x.png" alt="Nešifrovaný">' +
      `<img src="https://cdn.shop.example/${"x".repeat(4100)}.png" alt="Dlouhý">`;
    await withDisplay({}, async ({ page }) => {
      const shown = await renderIn(page, { ...MESSAGE, body: { html, text: "" } });
      await until(page, () => document.querySelector("#probe .display-images")?.textContent.includes("Externí obrázky jsou skryté"),
        null, { message: "hidden images line" });
      const calls = await imageCalls(page);
      assert.deepEqual(calls.map((c) => c.source).sort(), ["HTTPS://cdn.shop.example/original.png", "https://cdn.shop.example/lazy.png"]);
      assert.ok(calls.every((c) => c.cachedOnly === true && c.once === false), "untrusted sender: only cached images");
      assert.ok(calls.every((c) => c.account === "a1" && c.message_id === "m1" && c.body_revision === "b1"));
      for (const text of ["Líný", "Původní", "Tiskárna", "Směrovač", "Tento počítač", "Neplatný", "Nešifrovaný", "Dlouhý"]) {
        assert.ok(shown.text.includes(text), text);
      }
      assert.equal(shown.images.length, 0);
      assert.ok(!shown.srcdoc.includes("printer.local") && !shown.srcdoc.includes("placeholder"), "no address reaches the frame");
    });
  });

  test("the 101st image of a body is shown as its text and never asked for", async () => {
    const html = Array.from({ length: 101 }, (_, i) => `<img src="https://img.shop.example/n${i + 1}.png" alt="obr${i + 1}">`).join(" ");
    await withDisplay({}, async ({ page }) => {
      const shown = await renderIn(page, { ...MESSAGE, body: { html, text: "" } });
      await until(page, () => document.querySelector("#probe .display-images")?.textContent.includes("Externí obrázky jsou skryté"),
        null, { message: "hidden images line" });
      const sources = new Set((await imageCalls(page)).map((c) => c.source));
      assert.equal(sources.size, 100);
      assert.ok(sources.has("https://img.shop.example/n100.png"));
      assert.ok(!sources.has("https://img.shop.example/n101.png"));
      assert.ok(shown.text.includes("obr101"));
    });
  });

  test("the store's answer must be a raster image; SVG text yields no image, PNG data do", async () => {
    const display = {
      images: {
        "https://img.shop.example/svg.png": { data: SVG },
        "https://img.shop.example/ok.png": [{ pending: true }, { busy: true }, { data: PNG }],
      },
    };
    const html = '<p><img src="https://img.shop.example/svg.png" alt="vektor"> <img src="https://img.shop.example/ok.png" alt="foto"></p>';
    await withDisplay({ display, images: true }, async ({ page }) => {
      await page.evaluate(() => window.__lvDisplayHooks.loadImageSetting());
      await renderIn(page, { ...MESSAGE, body: { html, text: "" } });
      await until(page, () => {
        const line = document.querySelector("#probe .display-images");
        return line && line.textContent.includes("Některé obrázky se nepodařilo načíst.");
      }, null, { timeout: 20000, message: "failed images line" });
      const shown = await page.evaluate(() => window.__probeFrame());
      assert.deepEqual(shown.images, [{ src: "data:image/png;base64," + PNG, alt: "foto" }]);
      assert.ok(shown.text.includes("vektor"));
      assert.deepEqual(shown.buttons, ["Zkusit znovu"]);
      const calls = (await imageCalls(page)).filter((c) => c.source.endsWith("ok.png"));
      assert.deepEqual(calls.map((c) => !!c.poll), [false, true, false], "poll is set only after a pending answer");
      assert.ok(calls.every((c) => c.cachedOnly === false), "always-show: the store may fetch");
      // "Zkusit znovu" asks once more, explicitly.
      await page.click("#probe .display-images button");
      await until(page, () => window.__fakeDisplay.imageCalls.some((c) => c.once === true), null, { message: "once request" });
    });
  });

  test("hidden images of an untrusted sender load on request, once", async () => {
    const html = '<img src="https://img.shop.example/a.png" alt="A">';
    await withDisplay({ display: { images: { "https://img.shop.example/a.png": [{}, { data: PNG }] } } }, async ({ page }) => {
      await renderIn(page, { ...MESSAGE, body: { html, text: "" } });
      await until(page, () => document.querySelector("#probe .display-images button")?.textContent === "Načíst obrázky", null, { message: "load button" });
      await page.click("#probe .display-images button");
      await until(page, () => !document.querySelector("#probe .display-images"), null, { message: "status line removed" });
      const shown = await page.evaluate(() => window.__probeFrame());
      assert.deepEqual(shown.images, [{ src: "data:image/png;base64," + PNG, alt: "A" }]);
      const calls = await imageCalls(page);
      assert.deepEqual(calls.map((c) => [c.cachedOnly, c.once]), [[true, false], [false, true]]);
    });
  });
});

describe("the sandboxed frame and text bodies", () => {
  test("frame attributes, the frame's own policy, and text bodies", async () => {
    await withDisplay({}, async ({ page }) => {
      const shown = await renderIn(page, { ...MESSAGE, body: { html: "<p>Dobrý den</p>", text: "" } });
      assert.equal(shown.sandbox, "");
      assert.equal(shown.title, "Obsah zprávy");
      assert.equal(shown.referrer, "no-referrer");
      assert.equal(shown.policy, "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'");
      assert.match(shown.srcdoc, /^<!DOCTYPE html><html><head><meta charset="utf-8">/);
      assert.match(shown.srcdoc, /font-size:16px;line-height:1\.48/);
      assert.match(shown.srcdoc, /a\{pointer-events:none\}/);
      assert.ok(shown.text.includes("Dobrý den"));

      for (const [text, expected] of [["Ahoj\nsvěte", "Ahoj\nsvěte"], ["", "(bez textu)"], ["  \n", "(bez textu)"]]) {
        const plain = await render(page, { ...MESSAGE, body: { html: "", text } });
        assert.equal(plain.frame, false);
        assert.equal(plain.text, expected);
      }
      const html = await page.evaluate(() => window.__lvDisplayHooks.htmlMessage('<p onclick="x()">A<script>x()</script></p>', { account_id: "a1", id: "m", attachments: [] }));
      assert.ok(html.endsWith("<body><p>A</p>"), html);
    });
  });
});

describe("stored files", () => {
  const ref = { account: "a1", message_id: "m1", body_revision: "b1", attachment_id: "f1" };
  const read = (page, max = 1000) => page.evaluate(async ({ ref, max }) => {
    try {
      const bytes = await window.__lvDisplayHooks.readStoredFile(ref, max);
      return { ok: true, text: new TextDecoder().decode(bytes) };
    } catch (error) {
      return { ok: false, code: error.code };
    }
  }, { ref, max });

  test("readPart: parts join to the whole; size, digest and part faults are refused", async () => {
    const text = "Obsah souboru ".repeat(20);
    const cases = [
      [{ data: b64(text) }, { ok: true, text }],
      [{ data: b64("") }, { ok: true, text: "" }],
      [{ data: b64(text), wrongDigest: true }, { ok: false, code: "corrupt_file" }],
      [{ data: b64(text), bytes: 1001 }, { ok: false, code: "too_big" }],
      [{ data: b64(text), bytes: -1 }, { ok: false, code: "too_big" }],
      [{ data: b64(text), bytes: text.length + 5 }, { ok: false, code: "corrupt_file" }], // an empty part before the end
      [{ data: b64(text), bytes: text.length - 5 }, { ok: false, code: "corrupt_file" }], // more data than declared
      [{ data: b64(text), sha256: "z".repeat(64) }, { ok: false, code: "corrupt_file" }],
    ];
    await withDisplay({ display: { part: 37 } }, async ({ page }) => {
      for (const [file, expected] of cases) {
        await page.evaluate((file) => { window.__fakeDisplay.files["a1/m1/f1"] = file; }, file);
        assert.deepEqual(await read(page), expected, JSON.stringify({ ...file, data: undefined }));
      }
      // A digest that changes between parts.
      await page.evaluate((data) => {
        window.__fakeDisplay.files["a1/m1/f1"] = { data };
        const method = window.__fake.methods.readPart;
        window.__fake.methods.readPart = async (args) => {
          const answer = await method(args);
          if (args.offset > 0) answer.sha256 = "0".repeat(64);
          return answer;
        };
      }, b64(text));
      assert.deepEqual(await read(page), { ok: false, code: "corrupt_file" });
      const image = await page.evaluate(async (ref) => window.__lvDisplayHooks.dataImage(ref).catch((e) => e.code), ref);
      assert.equal(image, "corrupt_file");
    });
  });
});

describe("preview", () => {
  const files = [
    { id: "t1", name: "dopis.txt", type: "text/plain", bytes: 60, available: true },
    { id: "t2", name: "poznamky.log", type: "application/octet-stream", bytes: 60, available: true },
    { id: "big", name: "archiv.zip", type: "application/zip", bytes: 41943040, available: true },
    { id: "pdf", name: "faktura.pdf", type: "application/pdf", bytes: 40, available: true },
    { id: "img", name: "foto.bin", type: "application/octet-stream", bytes: 68, available: true },
    { id: "doc", name: "smlouva.docx", type: "application/octet-stream", bytes: 4, available: true },
    { id: "far", name: "daleko.txt", type: "text/plain", bytes: 20, available: false },
    { id: "gone", name: "ztraceno.txt", type: "text/plain", bytes: 20, available: false },
  ];
  const display = {
    files: {
      "a1/m1/t1": { data: cp1250(CZECH).toString("base64") },
      "a1/m1/t2": { data: b64(CZECH) },
      "a1/m1/big": { data: b64("PK"), bytes: 41943040 },
      "a1/m1/pdf": { data: b64("%PDF-1.4\n%%EOF\n") },
      "a1/m1/img": { data: PNG },
      "a1/m1/doc": { data: b64("PK\u0003\u0004") },
      "a1/m1/far": { data: b64("Staženo později") },
    },
    onWant: { "a1/m1/far": true },
  };
  const message = { ...MESSAGE, attachments: files };
  const open = (page, id) => page.evaluate(({ message, id }) => {
    window.__lvDisplayHooks.openPreview(message, message.attachments.find((a) => a.id === id));
  }, { message, id });
  const viewer = (page) => page.evaluate(() => ({
    name: document.getElementById("fileName").textContent,
    text: document.getElementById("fileView").textContent,
    pre: document.querySelector("#fileView pre")?.textContent ?? null,
    frame: document.querySelector("#fileView iframe")?.getAttribute("src") ?? null,
    image: document.querySelector("#fileView img")?.getAttribute("src") ?? null,
    native: document.getElementById("native").disabled,
    download: document.getElementById("download").disabled,
    open: document.getElementById("viewer").open,
  }));

  test("text in windows-1250 and UTF-8, PDF and images from object URLs, other types, big and missing files", async () => {
    await withDisplay({ display, messages: [message] }, async ({ page }) => {
      const settle = (fn) => until(page, fn, null, { message: "preview" });

      await open(page, "t1");
      await settle(() => document.querySelector("#fileView pre"));
      let shown = await viewer(page);
      assert.equal(shown.pre, CZECH, "windows-1250 text keeps its Czech letters");
      assert.equal(shown.name, "dopis.txt");
      assert.deepEqual([shown.native, shown.download, shown.open], [false, false, true]);

      await open(page, "t2");
      await settle(() => document.querySelector("#fileView pre")?.textContent.startsWith("Příliš"));
      assert.equal((await viewer(page)).pre, CZECH, "UTF-8 text by its .log name");
      assert.equal((await viewer(page)).native, true, ".log does not open in Windows");

      await open(page, "big");
      await settle(() => document.getElementById("fileView").textContent === "Velký soubor můžete uložit na disk.");
      shown = await viewer(page);
      assert.equal(shown.download, false, "a big file can still be saved");
      await page.click("#download");
      await until(page, () => window.__fakeDisplay.actions.length === 1, null, { message: "saveFiles" });
      const action = await page.evaluate(() => window.__fakeDisplay.actions[0]);
      assert.equal(action.method, "saveFiles");
      assert.deepEqual(action.args.items, [{ account: "a1", message_id: "m1", body_revision: "b1", attachment_id: "big" }]);
      assert.equal(action.args.drag, false);

      await open(page, "pdf");
      await settle(() => document.querySelector("#fileView iframe"));
      shown = await viewer(page);
      assert.match(shown.frame, /^blob:/);
      assert.equal(shown.native, false);
      await page.click("#native");
      await until(page, () => window.__fakeDisplay.actions.some((a) => a.method === "openNative"), null, { message: "openNative" });

      await open(page, "img");
      await settle(() => document.querySelector("#fileView img"));
      assert.match((await viewer(page)).image, /^blob:/, "an image is sniffed, not taken from its name");

      await open(page, "doc");
      await settle(() => document.getElementById("fileView").textContent === "Tento typ souboru nemá vestavěný náhled.");
      assert.equal((await viewer(page)).native, false, ".docx opens in Windows");

      // Not stored: wanted with priority, a cycle, the message read again.
      await open(page, "far");
      await settle(() => document.querySelector("#fileView pre")?.textContent === "Staženo později");
      const wanted = await page.evaluate(() => window.__fakeDesk.wanted.map((w) => w.attachment_id));
      assert.deepEqual(wanted, ["far"]);

      await open(page, "gone");
      await settle(() => document.getElementById("fileView").textContent === "Příloha zatím není uložená. Po připojení ji otevřete znovu.");
      shown = await viewer(page);
      assert.deepEqual([shown.native, shown.download], [true, true]);

      // Progress of the engine's download of the shown file, and closing.
      await page.evaluate(({ message }) => {
        const far = { ...message.attachments.find((a) => a.id === "gone") };
        window.__fake.methods.want = () => new Promise(() => {}); // stays downloading
        window.__lvDisplayHooks.openPreview(message, far);
      }, { message });
      await settle(() => document.getElementById("fileView").textContent === "Stahuji přílohu…");
      await page.evaluate(() => {
        const send = (detail) => window.dispatchEvent(new CustomEvent("lv-part", { detail }));
        send({ account: "a1", message_id: "m1", body_revision: "b1", attachment_id: "other", offset: 5, bytes: 10 });
        send({ account: "a1", message_id: "m1", body_revision: "b1", attachment_id: "gone", offset: 7, bytes: 20 });
      });
      assert.equal((await viewer(page)).text, "Stahuji… 35 %");
      await page.click("#viewer .viewer-close");
      shown = await viewer(page);
      assert.equal(shown.open, false);
      assert.equal(shown.text, "");
    });
  });
});

describe("attachment cards", () => {
  const list = Array.from({ length: 14 }, (_, i) => ({ id: `i${i + 1}`, name: `obrazek${i + 1}.png`, type: "image/png", bytes: 68, available: true }));
  const attachments = [
    ...list,
    { id: "n1", name: "neulozeno.pdf", type: "application/pdf", bytes: 5120, available: false },
    { id: "e1", name: "ext.png", type: "image/png", bytes: 68, available: true, external: true },
    { id: "c1", name: "vlozeny.png", type: "image/png", bytes: 68, available: true, inline: true, cid: "c1@x" },
  ];
  const files = Object.fromEntries(attachments.map((a) => [`a1/m1/${a.id}`, { data: PNG }]));

  test("cards, selection, thumbnails of the first 12, saving and drag only from a trusted start", async () => {
    await withDisplay({ display: { files } }, async ({ page }) => {
      await page.evaluate((message) => {
        const box = document.createElement("div");
        box.id = "cards";
        document.body.prepend(box);
        window.__lvDisplayHooks.renderAttachments(box, message);
      }, { ...MESSAGE, attachments });
      await until(page, () => document.querySelectorAll("#cards .att-thumb").length === 12, null, { message: "12 thumbnails" });
      const cards = await page.evaluate(() => [...document.querySelectorAll("#cards .att-card")].map((card) => ({
        name: card.querySelector(".att-open").textContent,
        title: card.querySelector(".att-open").title,
        label: card.querySelector("input").getAttribute("aria-label"),
        disabled: card.querySelector("input").disabled,
        thumb: !!card.querySelector(".att-thumb"),
        save: card.querySelector(".att-save")?.title ?? null,
      })));
      assert.equal(cards.length, 15, "external and embedded files have no card");
      assert.deepEqual(cards.map((c) => c.thumb), [...Array(12).fill(true), false, false, false]);
      assert.deepEqual(cards[14], { name: "neulozeno.pdf · Stáhnout", title: "neulozeno.pdf · 5 KB", label: "Vybrat neulozeno.pdf", disabled: true, thumb: false, save: null });
      assert.equal(cards[0].save, "Uložit jako…");
      assert.equal(await page.isHidden("#cards .att-save-chosen"), true);

      await page.check("#cards .att-card:nth-child(2) input");
      await page.check("#cards .att-card:nth-child(3) input");
      assert.equal(await page.textContent("#cards .att-save-chosen"), "Uložit vybrané");
      await page.click("#cards .att-save-chosen");
      await until(page, () => window.__fakeDisplay.actions.length === 1, null, { message: "save chosen" });
      let action = await page.evaluate(() => window.__fakeDisplay.actions.at(-1));
      assert.deepEqual([action.method, action.args.items.map((i) => i.attachment_id), action.args.drag], ["saveFiles", ["i2", "i3"], false]);

      await page.click("#cards .att-card:nth-child(1) .att-save");
      await until(page, () => window.__fakeDisplay.actions.length === 2, null, { message: "save one" });
      action = await page.evaluate(() => window.__fakeDisplay.actions.at(-1));
      assert.deepEqual(action.args.items.map((i) => i.attachment_id), ["i1"]);

      // A scripted drag start carries no user activation: nothing is dragged.
      const prevented = await page.evaluate(() => {
        const event = new DragEvent("dragstart", { bubbles: true, cancelable: true });
        document.querySelector("#cards .att-card:nth-child(2)").dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(prevented, true, "the browser's own drag is cancelled");
      // A real pointer drag of a checked card drags every checked file.
      await page.dragAndDrop("#cards .att-card:nth-child(2) .att-clip", "#cards .att-card:nth-child(9)");
      await until(page, () => window.__fakeDisplay.actions.some((a) => a.method === "dragFiles"), null, { message: "dragFiles" });
      const drags = await page.evaluate(() => window.__fakeDisplay.actions.filter((a) => a.method === "dragFiles"));
      assert.equal(drags.length, 1, "only the trusted drag start reached the store");
      assert.deepEqual([drags[0].args.items.map((i) => i.attachment_id), drags[0].args.drag], [["i2", "i3"], true]);
    });
  });
});

describe("trusted senders and the image setting", () => {
  test("trusting a verified sender asks first, then adds the address once and loads the images", async () => {
    const attachments = [{ id: "x1", name: "banner.png", type: "image/png", bytes: 68, available: false, external: true }];
    const html = '<img data-lv-external="x1" alt="Banner">';
    await withDisplay({ messages: [{ ...MESSAGE, attachments }] }, async ({ page }) => {
      const shown = await renderIn(page, { ...MESSAGE, attachments, body: { html, text: "" } });
      assert.deepEqual(shown.buttons, ["Načíst obrázky", "Vždy načítat od tohoto odesílatele"]);
      assert.ok(shown.status[0].startsWith("Externí obrázky mohou odesílateli prozradit otevření zprávy."));
      assert.ok(shown.text.includes("Banner"));

      await page.click("#probe .display-images button:nth-child(3)");
      await page.waitForSelector("dialog.lv-ask[open]");
      const ask = await page.evaluate(() => ({
        title: document.querySelector("dialog.lv-ask h2").textContent,
        text: document.querySelector("dialog.lv-ask p").textContent,
        yes: document.querySelector("dialog.lv-ask .primary").textContent,
      }));
      assert.deepEqual(ask, {
        title: "Povolit externí obrázky?",
        text: "Načítání může odesílateli prozradit, že jste zprávu otevřeli. Platí jen pro adresu news@shop.example v této schránce.",
        yes: "Povolit",
      });
      await page.click("dialog.lv-ask .primary");
      await until(page, () => window.__fakeDesk.wanted.length === 1, null, { message: "want" });
      const state = await page.evaluate(() => ({ local: window.__fakeDesk.local.a1, wanted: window.__fakeDesk.wanted[0] }));
      assert.deepEqual(state.local.trusted, ["news@shop.example"]);
      assert.equal(state.wanted.attachment_id, "x1");
      assert.equal(state.wanted.autoImage, undefined);

      // Now trusted: remote images of this sender are fetched without asking.
      await page.evaluate(() => { window.__fakeDisplay.imageCalls.length = 0; });
      await render(page, { ...MESSAGE, attachments, body: { html: '<img src="https://img.shop.example/t.png" alt="T">', text: "" } });
      await until(page, () => window.__fakeDisplay.imageCalls.length === 1, null, { message: "trusted image request" });
      const [call] = await imageCalls(page);
      assert.deepEqual([call.cachedOnly, call.once], [false, false]);

      // An unverified sender is never offered trust.
      const unverified = await render(page, { ...MESSAGE, sender_verified: false, attachments, body: { html, text: "" } });
      assert.deepEqual(unverified.buttons, ["Načíst obrázky"]);
    });
  });

  test("always showing images: both check boxes change together and missing images are wanted once per message", async () => {
    const attachments = [{ id: "x1", name: "banner.png", type: "image/png", bytes: 68, available: false, external: true }];
    const html = '<img data-lv-external="x1" alt="Banner">';
    await withDisplay({ messages: [{ ...MESSAGE, attachments }] }, async ({ page }) => {
      await page.evaluate(() => {
        const host = document.createElement("div");
        host.id = "controls";
        host.append(window.__lvDisplayHooks.imageSettingControl(), window.__lvDisplayHooks.imageSettingControl());
        document.body.prepend(host);
      });
      assert.equal(await page.textContent("#controls .display-setting"), " Vždy zobrazovat obrázkyPlatí pro všechny místní schránky. Stažením externích obrázků může odesílatel zjistit, že jste zprávu otevřeli. Změna se uloží ihned.");
      await page.evaluate(probeReader);
      await render(page, { ...MESSAGE, attachments, body: { html, text: "" } });
      await page.check("#controls .display-setting:nth-child(1) input");
      await until(page, () => window.__fakeDesk.images === true && document.querySelectorAll("#controls input:checked").length === 2, null, { message: "saved setting" });
      // The body was repainted; its missing image is wanted automatically, once.
      await until(page, () => window.__fakeDesk.wanted.length === 1, null, { message: "automatic want" });
      assert.equal(await page.evaluate(() => window.__fakeDesk.wanted[0].autoImage), true);
      const shown = await page.evaluate(() => window.__probeFrame());
      assert.deepEqual(shown.buttons, ["Načíst obrázky"], "no trust offer while images are always shown");
      await page.evaluate(() => window.__lvDisplayHooks.retryImages());
      await until(page, () => window.__fakeDesk.wanted.length === 2, null, { message: "retry asks again" });

      // A save the store refuses leaves both boxes at the stored value, and says so.
      await page.evaluate(() => { window.__fake.failures.deskImages = "storage"; });
      await page.click("#controls .display-setting:nth-child(2) input");
      await until(page, () => !document.querySelector("#controls input").disabled && !document.getElementById("notice").hidden,
        null, { message: "refused save" });
      assert.deepEqual(await page.$$eval("#controls input", (boxes) => boxes.map((b) => b.checked)), [true, true]);
      assert.equal(await page.textContent("#notice"), "Akci se nepodařilo dokončit. Zkuste to znovu.");
    });
  });

  test("without the store's image capability the setting is hidden and remote images stay text", async () => {
    await withDisplay({ caps: { desktopImages: 0 } }, async ({ page }) => {
      const hidden = await page.evaluate(() => window.__lvDisplayHooks.imageSettingControl().hidden);
      assert.equal(hidden, true);
      const shown = await renderIn(page, { ...MESSAGE, body: { html: '<img src="https://img.shop.example/a.png" alt="A">', text: "" } });
      assert.equal(shown.status.length, 0);
      assert.ok(shown.text.includes("A"));
      assert.deepEqual(await imageCalls(page), []);
    });
  });
});

describe("in the reading pane", () => {
  test("a message with images and attachment cards, and the preview dialog (screenshots)", async () => {
    const { bundleDir } = await import("./support/mail-page.mjs");
    const { fixtureAccounts, fixtureMessages } = await import("./support/mail-fixture.mjs");
    const shots = path.resolve(bundleDir(), "..", "..", "test-screenshots", "display");
    const fs = await import("node:fs");
    fs.mkdirSync(shots, { recursive: true });
    const messages = fixtureMessages();
    const attachments = [
      { id: "logo", name: "logo.png", type: "image/png", bytes: 68, available: true, inline: true, cid: "<logo@firma.example>" },
      { id: "f1", name: "Fotografie z porady.png", type: "image/png", bytes: 68, available: true },
      { id: "f2", name: "Zápis z jednání – finální verze ke kontrole.txt", type: "text/plain", bytes: 2048, available: true },
      { id: "f3", name: "Rozpočet 2027.xlsx", type: "application/octet-stream", bytes: 1548213, available: false },
    ];
    const first = { ...messages.a1[0], sender_verified: true, attachments };
    messages.a1[0] = first;
    const html = '<table style="background:#f3f6fa;width:100%"><tr><td><img src="cid:logo@firma.example" width="48" height="48" alt="Logo"> ' +
      "<b>Firma s.r.o.</b></td></tr></table><p>Dobrý den,</p><p>posílám zápis z porady oddělení. Fotografie z jednání je v příloze, " +
      'plán budovy je <img src="https://img.firma.example/plan.png" alt="[plán budovy]"> níže.</p><p>S pozdravem<br>Jana Nováková</p>';
    const config = unlockedConfig({
      accounts: fixtureAccounts,
      display: {
        files: {
          "a1/m1/logo": { data: PNG }, "a1/m1/f1": { data: PNG },
          "a1/m1/f2": { data: cp1250(`${CZECH}\nÚkoly: připravit rozpočet, objednat školení.\n`).toString("base64") },
        },
      },
      desk: {
        messages,
        bodies: { "a1/m1": { text: "", html } },
        view: { account: "a1", folder: "", mode: "mail", modeAll: false, selected: "m1", selectedBox: "a1", starts: {}, collapsed: [] },
      },
    });
    const env = await openMailPage(browser, server, { config, init: fakeDisplay });
    try {
      const { page } = env;
      await page.waitForSelector("#detail iframe.display-frame", { timeout: 20000 });
      await page.waitForSelector("#detail .att-thumb", { timeout: 20000 });
      await until(page, () => document.querySelector("#detail .display-images")?.textContent.includes("Externí obrázky jsou skryté"),
        null, { message: "hidden images line" });
      const boxes = await page.evaluate(() => {
        const rect = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
        const detail = document.getElementById("detail");
        return {
          detail: rect(detail),
          cards: [...detail.querySelectorAll(".att-card")].map(rect),
          frame: rect(detail.querySelector("iframe")),
        };
      });
      assert.ok(boxes.cards.length === 3, "the embedded logo has no card");
      for (const card of boxes.cards) {
        assert.ok(card.bottom <= boxes.frame.top + 0.5, "cards stand above the body");
        assert.ok(card.right <= boxes.detail.right + 0.5 && card.left >= boxes.detail.left - 0.5, "cards stay inside the pane");
      }
      await (await (await page.$("#detail iframe.display-frame")).contentFrame()).waitForLoadState();
      await page.screenshot({ path: path.join(shots, "reading-pane.png") });

      await page.click("#detail .att-card:nth-child(2) .att-open");
      await page.waitForSelector("#fileView pre");
      await page.screenshot({ path: path.join(shots, "preview-text.png") });
      await page.click("#viewer .viewer-close");
      await page.click("#detail .att-card:nth-child(3) .att-open");
      await page.waitForSelector("#viewer[open]");
      await until(page, () => document.getElementById("fileView").textContent === "Příloha zatím není uložená. Po připojení ji otevřete znovu.",
        null, { message: "missing preview", timeout: 20000 });
      await page.screenshot({ path: path.join(shots, "preview-missing.png") });
      assert.deepEqual(env.errors, []);
    } finally {
      await env.close();
    }
  });
});
