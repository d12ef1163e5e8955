// The local mail page's appearance preferences and layout: effective preferences over the two
// layers, the pane and column formulas over window widths, saving through deskPrefs, the
// appearance dialog, keyboard and pointer resizing, the responsive and print styles, and
// screenshots of the whole page at three widths (<build>/test-screenshots/look/).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, startPageServer, until } from "./support/harness.mjs";
import { bundleDir, openMailPage, unlockedConfig } from "./support/mail-page.mjs";
import { fixtureConfig } from "./support/mail-fixture.mjs";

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

const ONE = [{ id: "a1", label: "Pošta", email: "jana@example.cz", write: true, folders: [{ id: "inbox", name: "INBOX", role: "inbox" }] }];

// One account whose online preferences are `online` and local ones `local`.
function prefsConfig({ online, local, accounts } = {}) {
  const list = accounts || ONE.map((a) => ({ ...a, desktop: online ? { prefs: online } : undefined }));
  return unlockedConfig({ accounts: list, desk: { local: local ? { a1: local } : {}, messages: {} } });
}

// Opens the page and waits until it has shown its accounts with a layout for this width.
async function open(options = {}) {
  const env = await openMailPage(browser, server, { viewport: { width: options.width || 1200, height: options.height || 800 }, ...options });
  await waitLayout(env.page);
  return env;
}

async function waitLayout(page) {
  await until(page, () => {
    const look = window.__lvLook;
    const layout = look && look.layout();
    return !!layout && layout.windowWidth === window.innerWidth && !document.getElementById("grid").hidden
      && !document.getElementById("display").disabled;
  }, undefined, { timeout: 15000, message: "the page's layout" });
  return layoutOf(page);
}
const layoutOf = (page) => page.evaluate(() => window.__lvLook.layout());

async function resize(page, width, height = 800) {
  await page.setViewportSize({ width, height });
  return waitLayout(page);
}

async function finish(env) {
  try {
    assert.deepEqual(env.errors, [], "no uncaught page errors");
  } finally {
    await env.close();
  }
}

const prefsCalls = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c.method === "deskPrefs").map((c) => ({ account: c.args.account, prefs: c.args.prefs })));
const boxWidth = (page, selector) => page.evaluate((s) => {
  const el = document.querySelector(s);
  if (!el) return null;
  const style = getComputedStyle(el);
  return style.display === "none" ? 0 : Math.round(el.getBoundingClientRect().width);
}, selector);

describe("layout formula", () => {
  // Window width -> tree, reading pane, list space and the shown columns (no explicit prefs).
  const CASES = [
    { w: 1200, tree: 248, preview: 408, list: 518, columns: ["sender", "subject", "date", "attachments"] },
    { w: 1400, tree: 260, preview: 476, list: 638, columns: ["sender", "subject", "date", "bytes", "attachments"] },
    { w: 1000, tree: 207, preview: 340, list: 427, columns: ["sender", "subject", "date", "attachments"] },
    // No reading pane beside the list: the list space leaves it out.
    { w: 900, tree: 186, preview: 306, list: 688, columns: ["sender", "subject", "date", "bytes", "attachments"], hidden: true },
    { w: 1920, tree: 338, preview: 980, list: 576, columns: ["sender", "subject", "date", "attachments"] },
    // The default tree width stops at 410.
    { w: 2600, tree: 410, preview: 1334, list: 830, columns: ["sender", "subject", "date", "bytes", "attachments", "folder"] },
    // Too narrow for both bounds: 172 for the tree, and the pane's lower bound wins.
    { w: 600, tree: 172, preview: 290, list: 402, columns: ["sender", "subject", "date", "attachments"], hidden: true },
  ];

  test("pane widths, list space and columns over window widths; the grid follows them", async () => {
    const env = await open({ width: 1200, config: prefsConfig() });
    try {
      for (const c of CASES) {
        const layout = await resize(env.page, c.w);
        const got = { w: c.w, tree: layout.treeWidth, preview: layout.previewWidth, list: layout.listSpace, columns: layout.columns };
        assert.deepEqual(got, { w: c.w, tree: c.tree, preview: c.preview, list: c.list, columns: c.columns });
        assert.equal(await boxWidth(env.page, "#aside"), c.tree, `folder side box at ${c.w}`);
        assert.equal(await boxWidth(env.page, "#article"), c.hidden ? 0 : c.preview, `reading pane box at ${c.w}`);
        assert.equal(await boxWidth(env.page, "#rightGrip"), c.hidden ? 0 : 5, `right grip at ${c.w}`);
      }
    } finally {
      await finish(env);
    }
  });

  test("explicit widths from either layer and their clamps", async () => {
    const cases = [
      // [online, local, width, tree, preview]
      [{ treeWidth: 300, previewWidth: 500 }, null, 1400, 300, 500],
      [{ treeWidth: 300 }, { treeWidth: 350 }, 1400, 350, 476],
      // Explicit tree: at most min(620, 0.35 w); the pane then at most w - tree - 390.
      [null, { treeWidth: 900, previewWidth: 900 }, 1400, 490, 520],
      [null, { treeWidth: 700 }, 2400, 620, 1231],
      // Lower bounds.
      [null, { treeWidth: 20, previewWidth: 100 }, 1400, 172, 290],
      // An unusable local value hides the online one and leaves the formula in charge.
      [{ treeWidth: 330 }, { treeWidth: "330" }, 1400, 260, 476],
    ];
    for (const [online, local, width, tree, preview] of cases) {
      const env = await open({ width, config: prefsConfig({ online, local }) });
      try {
        const layout = await layoutOf(env.page);
        assert.deepEqual([layout.treeWidth, layout.previewWidth], [tree, preview], JSON.stringify({ online, local, width }));
        assert.equal(layout.listSpace, width - tree - 10 - preview - 16);
      } finally {
        await finish(env);
      }
    }
  });

  test("column thresholds, exceptions and the grid template", async () => {
    const roomy = { treeWidth: 172, previewWidth: 290 }; // list space 912 at 1400
    const cases = [
      { local: roomy, columns: ["labels", "sender", "subject", "date", "bytes", "attachments", "folder"],
        template: "32px 64px 160px minmax(200px, 1fr) 136px 84px 46px 144px", min: 866 },
      // A narrow list: gutter 22, compact widths, the sender follows the list space.
      { width: 1200, columns: ["sender", "subject", "date", "attachments"], template: "22px 132px minmax(125px, 1fr) 126px 42px", min: 447 },
      // The sort column, a column with a width of its own and chosen columns always show.
      { width: 1200, local: { sort: "bytes" }, columns: ["sender", "subject", "date", "bytes", "attachments"] },
      { width: 1200, local: { widths: { folder: 90 } }, columns: ["sender", "subject", "date", "attachments", "folder"] },
      { width: 1200, local: { columns: ["labels", "subject", "folder", "bytes"] }, columns: ["labels", "subject", "folder", "bytes"] },
      // Custom widths are clamped: subject 125…800, others 36…800.
      { local: { ...roomy, widths: { subject: 50, sender: 2000, date: 10 } }, columns: ["labels", "sender", "subject", "date", "bytes", "attachments", "folder"],
        template: "32px 64px 800px minmax(125px, 1fr) 36px 84px 46px 144px" },
      // Below 560 the gutter is 22 px even with the default widths of chosen columns.
      { width: 1200, local: { widths: { sender: 150 } }, columns: ["sender", "subject", "date", "attachments"], template: "22px 150px minmax(125px, 1fr) 126px 42px" },
    ];
    for (const c of cases) {
      const env = await open({ width: c.width || 1400, config: prefsConfig({ local: c.local }) });
      try {
        const layout = await layoutOf(env.page);
        assert.deepEqual(layout.columns, c.columns, JSON.stringify(c.local));
        if (c.template) assert.equal(layout.template, c.template, JSON.stringify(c.local));
        if (c.min) assert.equal(layout.minRowWidth, c.min);
        const css = await env.page.evaluate(() => document.documentElement.style.getPropertyValue("--list-template"));
        assert.equal(css, layout.template, "the template is on :root for the list's style");
      } finally {
        await finish(env);
      }
    }
  });
});

describe("list repaint", () => {
  test("a resize that changes the visible columns repaints headings and rows; one that does not keeps them", async () => {
    const env = await open({ width: 1400, config: fixtureConfig() });
    try {
      const headings = () => env.page.evaluate(() => [...document.querySelectorAll("#listHead [role=columnheader]")].map((c) => c.dataset.column || c.className));
      await until(env.page, () => document.querySelectorAll("#list .row").length >= 10, undefined, { timeout: 15000, message: "list rows" });
      const wide = await headings();
      assert.equal(wide.length, 5, "sender, subject, date, bytes, attachments at 1,400 px");
      await env.page.evaluate(() => { document.querySelector("#list .row").dataset.lookMark = "1"; });
      await resize(env.page, 1380);
      assert.equal(await env.page.evaluate(() => !!document.querySelector("#list .row[data-look-mark]")), true, "same columns: rows kept");
      await resize(env.page, 1200);
      await until(env.page, () => document.querySelectorAll("#listHead [role=columnheader]").length === 4, undefined, { message: "bytes heading gone" });
      assert.equal(await env.page.evaluate(() => !!document.querySelector("#list .row[data-look-mark]")), false, "rows repainted");
      assert.equal(await env.page.evaluate(() => document.querySelectorAll("#list .row").length >= 10), true);
    } finally {
      await finish(env);
    }
  });
});

describe("effective preferences", () => {
  test("types, columns, fonts, colours and sort are checked; local beats online", async () => {
    const cases = [
      { online: { readingSize: "18" }, expect: { readingSize: 16 } },
      { online: { readingSize: 18 }, expect: { readingSize: 18 } },
      { online: { fontSize: 12, compact: true }, local: { fontSize: 14 }, expect: { fontSize: 14, compact: true } },
      { online: { compact: true }, local: { compact: "yes" }, expect: { compact: false } },
      { local: { columns: ["sender", "date"] }, expect: { columns: ["sender", "subject", "date"] } },
      { local: { columns: ["date"] }, expect: { columns: ["date", "subject"] } },
      { local: { columns: [] }, expect: { columns: ["subject"] } },
      { local: { columns: ["date", "bogus", "date", "sender"] }, expect: { columns: ["date", "subject", "sender"] } },
      { online: { columns: ["folder", "subject"] }, expect: { columns: ["folder", "subject"] } },
      { online: { columns: ["folder", "subject"] }, local: { columns: ["sender", "subject"] }, expect: { columns: ["sender", "subject"] } },
      { online: {}, expect: { columns: ["labels", "sender", "subject", "date", "bytes", "attachments", "folder"] } },
      { online: { font: 'Ari"al' }, expect: { font: "Open Sans" } },
      { online: { font: "x".repeat(61) }, expect: { font: "Open Sans" } },
      { online: { font: "DejaVu Sans-Mono 2" }, expect: { font: "DejaVu Sans-Mono 2" } },
      { online: { font: "Příliš žluťoučký" }, expect: { font: "Příliš žluťoučký" } },
      { online: { accent: "#12345", unreadColor: "red", selectedColor: "#ABCDEF", treeBackground: "#ffffff00" },
        expect: { accent: "#1269bd", unreadColor: "#284f92", selectedColor: "#ABCDEF", treeBackground: "#f8f8f8" } },
      { online: { sort: "nonsense" }, expect: { sort: "date" } },
      { online: { sort: "sender", descending: false }, expect: { sort: "sender", descending: false } },
      { online: { widths: { sender: 120, subject: 300 } }, local: { widths: { sender: 140, bogus: 9, date: "90" } },
        expect: { customWidths: { sender: 140, subject: 300 }, widths: { labels: 64, sender: 140, subject: 300, date: 136, bytes: 84, attachments: 46, folder: 144 } } },
    ];
    for (const c of cases) {
      const env = await open({ config: prefsConfig({ online: c.online, local: c.local }) });
      try {
        const options = await env.page.evaluate(() => window.__lvLook.options("a1"));
        for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(options[key], value, `${key} from ${JSON.stringify(c)}`);
      } finally {
        await finish(env);
      }
    }
  });

  test("the account's desktop data can carry the columns beside the preferences", async () => {
    const accounts = ONE.map((a) => ({ ...a, desktop: { prefs: {}, columns: ["sender", "subject"], widths: { sender: 111 } } }));
    const env = await open({ config: prefsConfig({ accounts }) });
    try {
      const options = await env.page.evaluate(() => window.__lvLook.options("a1"));
      assert.deepEqual(options.columns, ["sender", "subject"]);
      assert.equal(options.widths.sender, 111);
    } finally {
      await finish(env);
    }
  });

  test("fonts and colours reach the page as custom properties, clamped", async () => {
    const env = await open({
      config: prefsConfig({
        online: { font: "DejaVu Sans", fontSize: 40, treeGap: 30, listSize: 4, readingSize: "18", accent: "#aa0000" },
        local: { unreadColor: "#00aa00", previewBackground: "bad" },
      }),
    });
    try {
      const vars = await env.page.evaluate(() => {
        const s = document.documentElement.style;
        return Object.fromEntries(["--font", "--ui-size", "--tree-gap", "--list-size", "--reading-size", "--accent", "--unread", "--preview-bg"]
          .map((n) => [n, s.getPropertyValue(n)]));
      });
      assert.deepEqual(vars, {
        "--font": '"DejaVu Sans", "Segoe UI", sans-serif', "--ui-size": "32px", "--tree-gap": "16px", "--list-size": "10px",
        "--reading-size": "16px", "--accent": "#aa0000", "--unread": "#00aa00", "--preview-bg": "#ffffff",
      });
      const font = await env.page.evaluate(() => getComputedStyle(document.body).fontFamily);
      assert.match(font, /DejaVu Sans/);
    } finally {
      await finish(env);
    }
  });
});

describe("saving", () => {
  test("the dense toggle saves the whole local layer, marks the list and tells other pages", async () => {
    const local = { fontSize: 14, trusted: ["petr@example.cz"], widths: { sender: 150 } };
    const env = await open({ config: prefsConfig({ local }) });
    try {
      await env.page.evaluate(() => {
        window.__lookBroadcasts = [];
        const channel = new BroadcastChannel("lorivan-offline-v1");
        channel.onmessage = (event) => window.__lookBroadcasts.push(event.data && event.data.type);
      });
      assert.equal(await env.page.getAttribute("#dense", "aria-pressed"), "false");
      await env.page.click("#dense");
      await until(env.page, () => document.getElementById("list").classList.contains("compact"), undefined, { message: "compact list" });
      assert.equal(await env.page.getAttribute("#dense", "aria-pressed"), "true");
      assert.deepEqual(await prefsCalls(env.page), [{ account: "a1", prefs: { ...local, compact: true } }]);
      await until(env.page, () => window.__lookBroadcasts.includes("changed"), undefined, { message: "changed broadcast" });

      await env.page.click("#dense");
      await until(env.page, () => !document.getElementById("list").classList.contains("compact"), undefined, { message: "normal list" });
      assert.deepEqual((await prefsCalls(env.page))[1], { account: "a1", prefs: { ...local, compact: false } });
    } finally {
      await finish(env);
    }
  });

  test("a failed save changes nothing and shows the failure", async () => {
    const env = await open({ config: { ...prefsConfig({ local: { fontSize: 14 } }), fail: { deskPrefs: "full" } } });
    try {
      await env.page.click("#dense");
      await until(env.page, () => !document.getElementById("notice").hidden, undefined, { message: "notice" });
      assert.equal(await env.page.textContent("#notice"), "V zařízení není dost místa. Uvolněte místo a zkuste to znovu.");
      assert.equal(await env.page.getAttribute("#dense", "aria-pressed"), "false");
      const options = await env.page.evaluate(() => window.__lvLook.options("a1"));
      assert.equal(options.compact, false);
    } finally {
      await finish(env);
    }
  });
});

describe("resizing", () => {
  test("arrow keys move the pane grips by 12 px and save each step; quick steps all land", async () => {
    const env = await open({ width: 1200, config: prefsConfig({ local: { fontSize: 14 } }) });
    try {
      await env.page.focus("#leftGrip");
      await env.page.keyboard.press("ArrowRight");
      await env.page.keyboard.press("ArrowRight");
      await until(env.page, () => window.__fake.calls.filter((c) => c.method === "deskPrefs").length === 2, undefined, { message: "two saves" });
      let calls = await prefsCalls(env.page);
      assert.deepEqual(calls.map((c) => c.prefs), [{ fontSize: 14, treeWidth: 260 }, { fontSize: 14, treeWidth: 272 }]);
      assert.equal((await layoutOf(env.page)).treeWidth, 272);

      // The right grip grows the reading pane when moved to the left.
      await env.page.focus("#rightGrip");
      await env.page.keyboard.press("ArrowLeft");
      await until(env.page, () => window.__fake.calls.filter((c) => c.method === "deskPrefs").length === 3, undefined, { message: "third save" });
      calls = await prefsCalls(env.page);
      assert.deepEqual(calls[2].prefs, { fontSize: 14, treeWidth: 272, previewWidth: 420 });
      assert.equal(await boxWidth(env.page, "#article"), 420);
    } finally {
      await finish(env);
    }
  });

  test("dragging a pane grip saves when released; a cancelled drag changes nothing", async () => {
    const env = await open({ width: 1200, config: prefsConfig() });
    try {
      const grip = await env.page.locator("#leftGrip").boundingBox();
      const y = grip.y + grip.height / 2;
      const x = grip.x + grip.width / 2;
      await env.page.mouse.move(x, y);
      await env.page.mouse.down();
      await env.page.mouse.move(x + 20, y, { steps: 2 });
      await env.page.mouse.move(x + 40, y, { steps: 2 });
      await until(env.page, () => window.__lvLook.layout().treeWidth === 288, undefined, { message: "live width" });
      assert.deepEqual(await prefsCalls(env.page), [], "nothing saved while dragging");
      await env.page.mouse.up();
      await until(env.page, () => window.__fake.calls.some((c) => c.method === "deskPrefs"), undefined, { message: "save" });
      assert.deepEqual((await prefsCalls(env.page))[0].prefs, { treeWidth: 288 });

      // Escape cancels: the width goes back and nothing more is saved.
      await env.page.mouse.move(x + 40, y);
      await env.page.mouse.down();
      await env.page.mouse.move(x + 100, y, { steps: 3 });
      await until(env.page, () => window.__lvLook.layout().treeWidth > 288, undefined, { message: "second drag" });
      await env.page.keyboard.press("Escape");
      await env.page.mouse.up();
      await until(env.page, () => window.__lvLook.layout().treeWidth === 288, undefined, { message: "width restored" });
      assert.equal((await prefsCalls(env.page)).length, 1);

      // Dragging far is clamped to 0.58 of the window while dragging.
      await env.page.mouse.move(x + 40, y);
      await env.page.mouse.down();
      await env.page.mouse.move(x + 900, y, { steps: 3 });
      await env.page.mouse.up();
      await until(env.page, () => window.__fake.calls.filter((c) => c.method === "deskPrefs").length === 2, undefined, { message: "clamped save" });
      assert.equal((await prefsCalls(env.page))[1].prefs.treeWidth, 696);
    } finally {
      await finish(env);
    }
  });

  test("column grips: keys and drags merge into the local widths, and a grip never sorts", async () => {
    const env = await open({ width: 1400, config: fixtureConfig({ local: { a1: { widths: { folder: 120 } } } }) });
    try {
      const grip = env.page.locator('#listHead .col-grip[data-column="sender"]');
      await grip.waitFor({ timeout: 15000 });
      const sorted = () => env.page.evaluate(() => window.__fake.calls.filter((c) => c.method === "deskPage").map((c) => `${c.args.sort}:${c.args.descending}`));
      const before = await sorted();
      await grip.focus();
      await env.page.keyboard.press("ArrowRight");
      await until(env.page, () => window.__fake.calls.some((c) => c.method === "deskPrefs"), undefined, { message: "column save" });
      assert.deepEqual((await prefsCalls(env.page))[0], { account: "a1", prefs: { widths: { folder: 120, sender: 172 } } });

      const box = await grip.boundingBox();
      await env.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await env.page.mouse.down();
      await env.page.mouse.move(box.x + box.width / 2 - 30, box.y + box.height / 2, { steps: 3 });
      await env.page.mouse.up();
      await until(env.page, () => window.__fake.calls.filter((c) => c.method === "deskPrefs").length === 2, undefined, { message: "drag save" });
      assert.deepEqual((await prefsCalls(env.page))[1].prefs, { widths: { folder: 120, sender: 142 } });

      // A plain click on the grip does not sort either. A sort would be saved through the
      // same chain as the key step after it, so once that step is saved, any sort would be too.
      await grip.click();
      await grip.focus();
      await env.page.keyboard.press("ArrowRight");
      await until(env.page, () => window.__fake.calls.filter((c) => c.method === "deskPrefs").length === 3, undefined, { message: "key step save" });
      assert.deepEqual((await prefsCalls(env.page)).map((c) => c.prefs), [
        { widths: { folder: 120, sender: 172 } }, { widths: { folder: 120, sender: 142 } }, { widths: { folder: 120, sender: 154 } }]);
      assert.deepEqual((await sorted()).filter((s) => !before.includes(s)), [], "no new sort order requested");
    } finally {
      await finish(env);
    }
  });
});

describe("appearance dialog", () => {
  const LABELS = ["Písmo", "Velikost písma", "Písmo složek", "Odstup složek", "Písmo seznamu", "Písmo náhledu", "Písmo editoru",
    "Barva aktivní složky", "Nepřečtené zprávy", "Vybraný řádek", "Pozadí složek", "Pozadí seznamu", "Pozadí náhledu",
    "Šířka stromu", "Šířka náhledu", "Kompaktní řádky", "Seskupit podle dne", "Zobrazovat celkový počet zpráv",
    "Automaticky označit jako přečtené", "Prodleva v sekundách", "Označit po otevření detailu", "Dvojklik otevře samostatné okno",
    "Šířka okna zprávy", "Výška okna zprávy", "Náhledy obrázků příloh", "Pouze samostatné přílohy", "Textový podpis",
    "Podpis v nové zprávě", "Podpis při odpovědi", "Podpis při přeposlání"];

  const rows = (page) => page.evaluate(() => [...document.querySelectorAll("#options .pref-row")].map((row) => {
    const field = row.querySelector("input, textarea");
    return {
      key: row.dataset.key, label: row.querySelector("label").textContent,
      kind: field.tagName === "TEXTAREA" ? "area" : field.type,
      value: field.type === "checkbox" ? field.checked : field.value,
      reset: row.querySelector(".pref-reset").textContent, resetOn: !row.querySelector(".pref-reset").disabled,
    };
  }));

  test("every labelled key is a row with its control, the effective value and Podle online Pošty", async () => {
    const accounts = ONE.map((a) => ({ ...a, label: "Pracovní pošta", email: "jana.novakova@example.cz", desktop: { prefs: { fontSize: 12, readingSize: "18" } } }));
    const env = await open({ config: prefsConfig({ accounts, local: { fontSize: 14, compact: true, signature: "Jana" } }) });
    try {
      await env.page.click("#display");
      await env.page.locator("#appearance[open]").waitFor();
      assert.equal(await env.page.textContent("#appearance h2"), "Vzhled a čtení");
      assert.equal(await env.page.textContent("#prefAccount"), "Pracovní pošta · jana.novakova@example.cz");
      assert.match(await env.page.textContent("#appearance"), /Zvolené výjimky platí pouze na tomto počítači\. Ostatní hodnoty přebíráme z online Pošty\./);
      const list = await rows(env.page);
      assert.deepEqual(list.map((r) => r.label), LABELS);
      assert.ok(list.every((r) => r.reset === "Podle online Pošty"));
      const byKey = Object.fromEntries(list.map((r) => [r.key, r]));
      assert.deepEqual([byKey.font.kind, byKey.fontSize.kind, byKey.accent.kind, byKey.compact.kind, byKey.signature.kind],
        ["text", "number", "color", "checkbox", "area"]);
      assert.deepEqual([byKey.fontSize.value, byKey.readingSize.value, byKey.compact.value, byKey.signature.value, byKey.accent.value],
        ["14", "16", true, "Jana", "#1269bd"]);
      assert.deepEqual(list.filter((r) => r.resetOn).map((r) => r.key), ["fontSize", "compact", "signature"]);

      // Back to the online value: the local key goes, the field shows the online 12.
      await env.page.click('#options [data-key="fontSize"] .pref-reset');
      await until(env.page, () => document.querySelector('#options [data-key="fontSize"] input').value === "12", undefined, { message: "online value" });
      assert.deepEqual((await prefsCalls(env.page)).at(-1), { account: "a1", prefs: { compact: true, signature: "Jana" } });
      assert.equal(await env.page.isDisabled('#options [data-key="fontSize"] .pref-reset'), true);

      // A number is saved as a number, a check box as a Boolean.
      await env.page.fill('#options [data-key="listSize"] input', "15");
      await env.page.press('#options [data-key="listSize"] input', "Enter");
      await until(env.page, () => window.__fake.calls.filter((c) => c.method === "deskPrefs").length === 2, undefined, { message: "number save" });
      assert.deepEqual((await prefsCalls(env.page)).at(-1).prefs, { compact: true, signature: "Jana", listSize: 15 });
      // The page takes the value once the store has it; the rebuilt dialog keeps the focus.
      await until(env.page, () => document.documentElement.style.getPropertyValue("--list-size") === "15px"
        && document.querySelector('#options [data-key="listSize"] .pref-reset').disabled === false, undefined, { message: "list font applied, dialog rebuilt" });
      assert.equal(await env.page.evaluate(() => document.activeElement && document.activeElement.id), "pref-listSize", "focus stays on the field after the rebuild");

      await env.page.click('#options [data-key="groupDays"] input');
      await until(env.page, () => window.__fake.calls.filter((c) => c.method === "deskPrefs").length === 3, undefined, { message: "check save" });
      assert.equal((await prefsCalls(env.page)).at(-1).prefs.groupDays, false);

      await env.page.click("#finishPrefs");
      assert.equal(await env.page.locator("#appearance[open]").count(), 0, "Hotovo closes the dialog");
    } finally {
      await finish(env);
    }
  });

  test("window size changes forget the stored detail window size", async () => {
    const env = await open({ config: prefsConfig() });
    try {
      await env.page.evaluate(() => localStorage.setItem("lvOfflineSize", JSON.stringify({ w: 900, h: 700 })));
      await env.page.click("#display");
      await env.page.fill('#options [data-key="readDelay"] input', "7");
      await env.page.press('#options [data-key="readDelay"] input', "Enter");
      await until(env.page, () => window.__fake.calls.some((c) => c.method === "deskPrefs"), undefined, { message: "save" });
      assert.notEqual(await env.page.evaluate(() => localStorage.getItem("lvOfflineSize")), null, "other keys keep it");
      await env.page.fill('#options [data-key="windowWidth"] input', "1200");
      await env.page.press('#options [data-key="windowWidth"] input', "Enter");
      await until(env.page, () => localStorage.getItem("lvOfflineSize") === null, undefined, { message: "size forgotten" });
      assert.equal((await prefsCalls(env.page)).at(-1).prefs.windowWidth, 1200);
      // An empty number field saves nothing and shows the value again.
      await env.page.fill('#options [data-key="windowHeight"] input', "");
      await env.page.press('#options [data-key="windowHeight"] input', "Enter");
      await until(env.page, () => document.querySelector('#options [data-key="windowHeight"] input').value === "760", undefined, { message: "value shown again" });
      assert.equal((await prefsCalls(env.page)).length, 2);
    } finally {
      await finish(env);
    }
  });

  test("list columns: the subject stays on, others are added in place or removed", async () => {
    const env = await open({ width: 1400, config: prefsConfig({ local: { columns: ["sender", "subject", "folder"] } }) });
    try {
      await env.page.click("#display");
      const boxes = await env.page.evaluate(() => [...document.querySelectorAll(".pref-columns input")].map((b) => [b.dataset.column, b.checked, b.disabled, b.parentElement.textContent.trim()]));
      assert.deepEqual(boxes, [["labels", false, false, "Štítky"], ["sender", true, false, "Od"], ["subject", true, true, "Předmět"],
        ["date", false, false, "Přijato"], ["bytes", false, false, "Velikost"], ["attachments", false, false, "Přílohy"], ["folder", true, false, "Složka"]]);
      assert.equal(await env.page.textContent(".pref-columns legend"), "Sloupce seznamu");
      await env.page.click('.pref-columns input[data-column="date"]');
      await until(env.page, () => window.__fake.calls.some((c) => c.method === "deskPrefs"), undefined, { message: "columns save" });
      assert.deepEqual((await prefsCalls(env.page)).at(-1).prefs.columns, ["sender", "subject", "date", "folder"]);
      await env.page.click('.pref-columns input[data-column="sender"]');
      await until(env.page, () => window.__fake.calls.filter((c) => c.method === "deskPrefs").length === 2, undefined, { message: "second save" });
      assert.deepEqual((await prefsCalls(env.page)).at(-1).prefs.columns, ["subject", "date", "folder"]);
      await until(env.page, () => window.__lvLook.layout().columns.join() === "subject,date,folder", undefined, { message: "columns applied" });
    } finally {
      await finish(env);
    }
  });

  test("trusted senders are removed one by one; Vše podle online Pošty keeps only them", async () => {
    const local = { fontSize: 14, treeWidth: 300, columns: ["sender", "subject"], trusted: ["petr@example.cz", "marie@example.cz"] };
    const env = await open({ config: prefsConfig({ local }) });
    try {
      await env.page.evaluate(() => localStorage.setItem("lvOfflineSize", JSON.stringify({ w: 900, h: 700 })));
      await env.page.click("#display");
      assert.match(await env.page.textContent("#appearance"), /Povolení odesílatelé při vypnutém automatickém načítání/);
      assert.deepEqual(await env.page.locator("#senders .pref-sender").allTextContents(), ["petr@example.cz ×", "marie@example.cz ×"]);
      await env.page.click("#senders .pref-sender >> nth=0");
      await until(env.page, () => document.querySelectorAll("#senders .pref-sender").length === 1, undefined, { message: "one sender left" });
      assert.deepEqual((await prefsCalls(env.page)).at(-1).prefs.trusted, ["marie@example.cz"]);

      await env.page.click("#defaults");
      await until(env.page, () => window.__fake.calls.filter((c) => c.method === "deskPrefs").length === 2, undefined, { message: "defaults save" });
      assert.deepEqual((await prefsCalls(env.page)).at(-1), { account: "a1", prefs: { trusted: ["marie@example.cz"] } });
      await until(env.page, () => window.__lvLook.layout().treeWidth === 248, undefined, { message: "layout back to the formula" });
      assert.equal(await env.page.evaluate(() => localStorage.getItem("lvOfflineSize")), null);
      const list = await rows(env.page);
      assert.deepEqual(list.filter((r) => r.resetOn), [], "no local value left");
      assert.equal(list.find((r) => r.key === "fontSize").value, "13");

      await env.page.click("#senders .pref-sender");
      await env.page.locator("#senders .pref-empty").waitFor();
      assert.equal(await env.page.textContent("#senders"), "Zatím není povolena žádná adresa.");
      assert.deepEqual((await prefsCalls(env.page)).at(-1).prefs, { trusted: [] });
    } finally {
      await finish(env);
    }
  });

  test("the remote image switch sits in the dialog", async () => {
    const env = await open({ config: prefsConfig() });
    try {
      await env.page.click("#display");
      await env.page.locator("#appearance[open]").waitFor();
      const text = await env.page.textContent("#prefImages");
      assert.match(text, /Vždy zobrazovat obrázky/);
    } finally {
      await finish(env);
    }
  });
});

describe("responsive and print styles", () => {
  // Width -> whether the toolbar shows texts of the narrow-icon buttons and of "Nový".
  const CASES = [
    { w: 1400, unreadText: true, newText: true },
    { w: 1370, unreadText: false, newText: true },
    { w: 1000, unreadText: false, newText: true },
    { w: 910, unreadText: false, newText: false },
  ];
  test("toolbar texts give way to icons at 1,370 and 910 px", async () => {
    const env = await open({ width: 1400, config: prefsConfig() });
    try {
      for (const c of CASES) {
        await resize(env.page, c.w);
        const sizes = await env.page.evaluate(() => ["unread", "new", "display"].map((id) => parseFloat(getComputedStyle(document.getElementById(id)).fontSize)));
        assert.deepEqual(sizes.map((s) => s > 0), [c.unreadText, c.newText, c.unreadText], `toolbar at ${c.w}`);
      }
    } finally {
      await finish(env);
    }
  });

  test("full and popup reading show the reading pane alone; print shows only it", async () => {
    const env = await open({ width: 1200, config: prefsConfig() });
    try {
      const shown = () => env.page.evaluate(() => Object.fromEntries(["aside", "center", "article", "leftGrip", "rightGrip", "back", "bar", "bottom"]
        .map((id) => [id, getComputedStyle(document.getElementById(id)).display !== "none"])));
      assert.deepEqual(await shown(), { aside: true, center: true, article: true, leftGrip: true, rightGrip: true, back: false, bar: true, bottom: true });
      await env.page.evaluate(() => document.body.classList.add("full"));
      assert.deepEqual(await shown(), { aside: false, center: false, article: true, leftGrip: false, rightGrip: false, back: true, bar: true, bottom: true });
      assert.equal(await boxWidth(env.page, "#article"), 1200);
      await env.page.evaluate(() => document.body.classList.replace("full", "popup"));
      assert.deepEqual(await shown(), { aside: false, center: false, article: true, leftGrip: false, rightGrip: false, back: false, bar: true, bottom: true });
      await env.page.evaluate(() => document.body.classList.remove("popup"));

      await env.page.emulateMedia({ media: "print" });
      assert.deepEqual(await shown(), { aside: false, center: false, article: true, leftGrip: false, rightGrip: false, back: false, bar: false, bottom: false });
      await env.page.emulateMedia({ media: "screen" });

      // Narrow: the pane only shows alone while reading, with the way back.
      await resize(env.page, 900);
      assert.deepEqual(await shown(), { aside: true, center: true, article: false, leftGrip: true, rightGrip: false, back: false, bar: true, bottom: true });
      await env.page.evaluate(() => document.body.classList.add("reading"));
      assert.deepEqual(await shown(), { aside: false, center: false, article: true, leftGrip: false, rightGrip: false, back: true, bar: true, bottom: true });
    } finally {
      await finish(env);
    }
  });
});

describe("whole page", () => {
  const shots = path.resolve(bundleDir(), "..", "..", "test-screenshots", "look");
  for (const width of [1400, 1000, 900]) {
    test(`screenshot at ${width} px with two accounts, nested folders, 40 messages and a shown message`, async () => {
      const env = await open({ width, height: 820, config: fixtureConfig() });
      try {
        await until(env.page, () => document.querySelectorAll("#list [role=row], #list .row").length >= 10, undefined, { timeout: 15000, message: "list rows" });
        // The shown message's body: its sandboxed frame laid out, or a text body.
        if (width > 980) {
          await until(env.page, () => {
            const detail = document.getElementById("detail");
            const frame = detail.querySelector("iframe");
            return /Pozvánka na poradu/.test(detail.textContent) && (frame ? frame.offsetHeight > 60 : /Dobrý den/.test(detail.textContent));
          }, undefined, { timeout: 15000, message: "shown message with its body" });
          const body = env.page.frames().find((frame) => frame !== env.page.mainFrame());
          if (body) await body.waitForFunction(() => /Dobrý den/.test(document.body ? document.body.textContent : ""), undefined, { timeout: 15000 });
        }
        // Nothing of the page may stick out sideways.
        const overflow = await env.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `page wider than the window by ${overflow} px`);
        fs.mkdirSync(shots, { recursive: true });
        await env.page.screenshot({ path: path.join(shots, `page-${width}.png`) });
        if (width === 1000) {
          await env.page.click("#display");
          await env.page.locator("#appearance[open]").waitFor();
          await env.page.screenshot({ path: path.join(shots, `appearance-${width}.png`) });
        }
      } finally {
        await finish(env);
      }
    });
  }
});

