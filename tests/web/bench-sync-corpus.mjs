// Benchmark, run by hand (never by CTest):
//   LORIVAN_BIN_DIR=build/bin node tests/web/bench-sync-corpus.mjs [messages]
// Time to make a corpus (default 10,000 messages of the main account, with bodies and the
// corpus' attachments) available offline end to end: the sync script in Debian's Chromium,
// the real store process over pipes, the substitute web mail server over HTTPS. Printed
// against two baselines of the same run: the lower bound that the engine's own pacing
// allows (pages of 100, at most 3 per cycle, 450 ms before the next cycle) and a plain
// pass over all message pages straight from the endpoint without store or pacing.
import { launchBrowser, openPage } from "./support/harness.mjs";
import { bindStore, StoreBridge } from "./support/store-bridge.mjs";
import { startWebmail } from "./support/webmail-server.mjs";

const binDir = process.env.LORIVAN_BIN_DIR;
if (!binDir) {
  console.error("set LORIVAN_BIN_DIR to the build's bin folder");
  process.exit(2);
}
const messages = Number(process.argv[2] || 10000);
const webmail = await startWebmail(binDir, ["--messages", String(messages), "--large-attachment", "100000"]);
const store = new StoreBridge(binDir);
const browser = await launchBrowser(webmail.browserArgs);
try {
  const context = await browser.newContext();
  await webmail.login(context);
  await bindStore(context, store, webmail.ready.origin);
  const { page } = await openPage(browser, null, {
    context, origin: webmail.ready.origin, noEndpoint: true, config: { realStore: true },
  });
  const start = await page.evaluate(() => window.Vantorelle.offline.getState());
  if (start.status !== "offline") throw new Error("enrolment failed: " + start.status);

  // Baseline: every message page of every account, straight from the endpoint.
  const plain = await page.evaluate(async () => {
    const endpoint = "/ps/ajax-email-klient-lorivan?akce=offline_";
    const headers = { "X-Lorivan-Offline": "1", "Content-Type": "application/json" };
    const began = performance.now();
    const session = await (await fetch(endpoint + "session", { method: "POST", headers, body: "{\"v\":1}" })).json();
    const auth = { ...headers, "X-CSRF-Token": session.csrf };
    const identity = { tenant_id: session.tenant_id, user_id: session.user_id };
    const info = await (await fetch(endpoint + "info", { method: "POST", headers: auth, body: JSON.stringify({ v: 1, ...identity }) })).json();
    const pages = {};
    for (const account of info.accounts) {
      let cursor;
      pages[account.id] = 0;
      for (;;) {
        const body = { v: 1, ...identity, account_id: account.id, folder_ids: account.folders.map((f) => f.id), days: 0, limit: 100, counts: true };
        if (cursor) body.cursor = cursor;
        const reply = await (await fetch(endpoint + "sync", { method: "POST", headers: auth, body: JSON.stringify(body) })).json();
        pages[account.id]++;
        if (!reply.has_more) break;
        cursor = reply.next_cursor;
      }
    }
    return { ms: performance.now() - began, pages };
  });

  const began = Date.now();
  store.storeMs = 0;
  store.requests = 0;
  let cycles = 0;
  for (;;) {
    const result = await page.evaluate(() => window.Vantorelle.offline.sync({ reason: "manual" }));
    cycles++;
    const stats = await page.evaluate(() => window.lvLocal.store("stats"));
    if (stats.ready && stats.missing === 0) break;
    if (!["ok", "partial", "deferred"].includes(result.status)) throw new Error("cycle failed: " + result.status);
    if (Date.now() - began > 30 * 60 * 1000) throw new Error("no result within 30 minutes");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const measured = Date.now() - began;
  // Cycles needed by the page limit: the account with the most pages decides.
  const mostPages = Math.max(...Object.values(plain.pages));
  const pacedCycles = Math.ceil(mostPages / 3);
  const bound = (pacedCycles - 1) * 450;
  const final = await page.evaluate(() => window.lvLocal.store("stats"));
  console.log(JSON.stringify({ messages, pages: plain.pages, usedBytes: final.usedBytes, syncCalls: cycles }));
  console.log(`offline copy ready:        ${measured} ms`);
  console.log(`pacing lower bound:        ${bound} ms (${pacedCycles} cycles of at most 3 pages, 450 ms between)`);
  console.log(`plain page pass:           ${Math.round(plain.ms)} ms (no store, no pacing, no bodies)`);
  console.log(`of which store replies:    ${Math.round(store.storeMs)} ms over ${store.requests} requests`);
  console.log(`ratio to pacing bound:     ${(measured / Math.max(1, bound)).toFixed(2)}`);
  console.log(`ratio to plain page pass:  ${(measured / Math.max(1, plain.ms)).toFixed(2)}`);
} finally {
  await browser.close();
  store.close();
  webmail.stop();
}
