// Benchmark of the local mail page's list and reading pane: the time from a deskPage answer
// to the painted 100-row list, and from a detail answer to the painted reading pane, next
// to the time the store takes for the same deskPage, measured in the same run.
//
// The store time comes from the real LorivanStore (synced from the substitute web mail
// server) when this build has both and the store answers deskPage; its rows and details are
// then what the page paints. Otherwise the store double's own deskPage is the baseline.
// Painted means built and laid out (the page's layout is forced after each paint).
//
//   LORIVAN_BIN_DIR=<build>/bin node bench/web/paint-list.bench.mjs [runs]
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, openPage, startPageServer, until } from "../../tests/web/support/harness.mjs";
import { openMailPage, unlockedConfig } from "../../tests/web/support/mail-page.mjs";
import { bindStore, StoreBridge } from "../../tests/web/support/store-bridge.mjs";
import { startWebmail } from "../../tests/web/support/webmail-server.mjs";

const binDir = process.env.LORIVAN_BIN_DIR || "";
const RUNS = Math.max(5, Math.min(500, Number(process.argv[2]) || 40));
const WARMUP = 5;
const PAGE_ARGS = {
  account: "", folder: "", query: "", mode: "mail", starts: {}, unread: false, subjectOnly: false, label: "",
  sort: "date", descending: true, limit: 100,
};

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const ms = (value) => value.toFixed(2) + " ms";

// ---- the real store -------------------------------------------------------------------

async function syncUntilReady(page, limit = 200) {
  for (let round = 0; round < limit; round++) {
    const result = await page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" }));
    const stats = await page.evaluate(() => window.lvLocal.store("stats")).catch(() => null);
    const state = await page.evaluate(() => window.Vantorelle.offline.getState());
    if (stats && stats.ready && stats.missing === 0 && state.status === "ok") return;
    if (!["ok", "partial", "deferred"].includes(result.status)) await page.clock.fastForward(6000);
    else await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the real store did not become ready");
}

// Syncs a copy into the real store and times its deskPage; null when it cannot answer.
async function realStoreBaseline(browser, webmail) {
  const store = new StoreBridge(binDir);
  const context = await browser.newContext();
  try {
    await webmail.login(context);
    await bindStore(context, store, webmail.ready.origin);
    const env = await openPage(browser, null, { context, origin: webmail.ready.origin, noEndpoint: true, clock: Date.now(), config: { realStore: true } });
    await syncUntilReady(env.page);
    return await env.page.evaluate(async ({ args, runs, warmup }) => {
      let probe;
      try {
        probe = await window.lvLocal.store("deskPage", args);
      } catch (error) {
        return { unavailable: error.code || String(error) };
      }
      if (!probe || !Array.isArray(probe.rows) || probe.rows.length < 100) return { unavailable: "fewer than 100 rows (" + (probe && probe.rows ? probe.rows.length : 0) + ")" };
      const times = [];
      for (let i = 0; i < runs + warmup; i++) {
        const started = performance.now();
        await window.lvLocal.store("deskPage", args);
        if (i >= warmup) times.push(performance.now() - started);
      }
      const details = [];
      for (const row of probe.rows.slice(0, 2)) details.push(await window.lvLocal.store("detail", { account: row.account_id, id: row.id, mode: "mail" }));
      const accounts = (await window.lvLocal.store("settings")).accounts;
      return { times, page: probe, details, accounts };
    }, { args: PAGE_ARGS, runs: RUNS, warmup: WARMUP });
  } finally {
    await context.close();
    store.close();
  }
}

// ---- the page -------------------------------------------------------------------------

// Mail of two accounts for the double: enough for two full pages.
function doubleConfig() {
  const now = Date.now();
  const folders = [{ id: "inbox", name: "INBOX", role: "inbox" }, { id: "proj", name: "INBOX/Projekty" }, { id: "arch", name: "Archiv" }];
  const accounts = ["a1", "a2"].map((id) => ({ id, label: "Schránka " + id, email: id + "@example.cz", write: true, folders }));
  const messages = {};
  const bodies = {};
  for (const account of accounts) {
    messages[account.id] = Array.from({ length: 150 }, (_, i) => ({
      id: "m" + i, name: "Odesílatel " + i, sender: "odesilatel" + i + "@example.cz", subject: "Zpráva číslo " + i + " o poradě oddělení",
      date: new Date(now - (i * 2 + (account.id === "a2" ? 1 : 0)) * 3600e3).toISOString(), bytes: 1000 + i * 731,
      folder_id: folders[i % 3].id, read: i % 3 !== 0, answered: i % 7 === 1, starred: i % 11 === 0, labels: i % 5 === 0 ? ["Práce"] : [],
      to: "jana@example.cz", revision: "r" + i, body_revision: "b" + i,
    }));
    for (let i = 0; i < 4; i++) bodies[account.id + "/m" + i] = { text: ("Dobrý den,\nposílám podklady k poradě.\n").repeat(30) };
  }
  return unlockedConfig({
    accounts,
    desk: { messages, bodies, local: { a1: { columns: ["labels", "sender", "subject", "date", "bytes", "attachments", "folder"] } }, view: { account: "a1", mode: "mail", modeAll: true } },
  });
}

// Times the page's own work after each answer (installed in the page).
const INSTRUMENT = () => {
  const bench = (window.__bench = { listPaint: [], panePaint: [], pageStore: [], pageAnswer: 0, detailAnswer: 0, painted: 0, shown: 0 });
  const orig = window.lvLocal.store;
  window.lvLocal.store = (method, args) => {
    const started = performance.now();
    return orig(method, args).then((result) => {
      if (method === "deskPage") {
        bench.pageStore.push(performance.now() - started);
        bench.pageAnswer = performance.now();
      }
      if (method === "detail") bench.detailAnswer = performance.now();
      return result;
    });
  };
  addEventListener("lv-list-painted", () => {
    void document.body.offsetHeight;
    bench.listPaint.push(performance.now() - bench.pageAnswer);
    bench.painted++;
  });
  addEventListener("lv-detail-shown", (event) => {
    if (!event.detail.repainted) return;
    void document.body.offsetHeight;
    bench.panePaint.push(performance.now() - bench.detailAnswer);
    bench.shown++;
  });
};

async function measurePage(browser, server, real) {
  const config = doubleConfig();
  if (real) {
    config.settings.accounts = real.accounts;
    config.settings.scopes = real.accounts.map((a) => ({ account: a.id, folders: (a.folders || []).map((f) => f.id) }));
  }
  const env = await openMailPage(browser, server, { config, viewport: { width: 1600, height: 1000 } });
  const { page } = env;
  try {
    await until(page, () => document.querySelectorAll("#list .row").length === 100, null, { timeout: 30000, message: "a 100-row list" });
    if (real) {
      // The real store's rows and details, answered by the double.
      await page.evaluate(({ pageResult, details }) => {
        window.__fake.methods.deskPage = async () => JSON.parse(JSON.stringify(pageResult));
        window.__fake.methods.detail = async (args) => JSON.parse(JSON.stringify(details.find((d) => d && d.id === args.id) || details[0]));
        window.__fake.methods.deskTree = async () => [];
      }, { pageResult: real.page, details: real.details });
    }
    await page.evaluate(INSTRUMENT);
    const total = RUNS + WARMUP;
    for (let i = 0; i < total; i++) {
      const painted = await page.evaluate(() => window.__bench.painted);
      await page.click(i % 2 ? "#prev" : "#next");
      await until(page, (n) => window.__bench.painted > n, painted, { timeout: 30000, message: "the list painted" });
      const shown = await page.evaluate(() => window.__bench.shown);
      await page.locator("#list .row").nth(i % 2).click();
      await until(page, (n) => window.__bench.shown > n, shown, { timeout: 30000, message: "the pane painted" });
    }
    const result = await page.evaluate(() => window.__bench);
    if (env.errors.length) throw new Error("page errors: " + env.errors.join("; "));
    return {
      list: result.listPaint.slice(WARMUP), pane: result.panePaint.slice(WARMUP), store: result.pageStore.slice(WARMUP),
      rows: await page.$$eval("#list .row", (rows) => rows.length),
    };
  } finally {
    await env.close();
  }
}

// ---- run ------------------------------------------------------------------------------

const haveReal = binDir && fs.existsSync(path.join(binDir, "LorivanStore")) && fs.existsSync(path.join(binDir, "lorivan-webmail"));
let webmail = null;
let real = null;
let realNote = haveReal ? "" : "LorivanStore or lorivan-webmail not built in " + (binDir || "(LORIVAN_BIN_DIR unset)");
const browserArgs = [];
if (haveReal) {
  webmail = await startWebmail(binDir, ["--messages", "240"]);
  browserArgs.push(...webmail.browserArgs);
}
const browser = await launchBrowser(browserArgs);
const server = await startPageServer();
try {
  if (webmail) {
    try {
      const answer = await realStoreBaseline(browser, webmail);
      if (answer.unavailable) realNote = "the real store does not answer deskPage: " + answer.unavailable;
      else real = answer;
    } catch (error) {
      realNote = "the real store could not be measured: " + error.message;
    }
  }
  const measured = await measurePage(browser, server, real);
  const storeTimes = real ? real.times : measured.store;
  const store = median(storeTimes);
  const list = median(measured.list);
  const pane = median(measured.pane);
  const both = list + pane;
  console.log(`paint-list: ${RUNS} runs, ${measured.rows} rows per page, medians`);
  console.log(`  baseline deskPage (${real ? "real LorivanStore, " + real.page.rows.length + " rows of " + real.page.total : "store double; " + realNote}): ${ms(store)}`);
  if (real) console.log(`  store double's deskPage in the same run: ${ms(median(measured.store))}`);
  console.log(`  list painted after the deskPage answer: ${ms(list)} (p90 ${ms([...measured.list].sort((a, b) => a - b)[Math.floor(measured.list.length * 0.9)])})`);
  console.log(`  reading pane painted after the detail answer: ${ms(pane)}`);
  console.log(`  list + pane: ${ms(both)}; ratio to the store's deskPage: ${(both / store).toFixed(2)} (target at most 2.00), under 50 ms: ${both < 50 ? "yes" : "no"}`);
} finally {
  await server.close();
  await browser.close();
  webmail?.stop();
}
