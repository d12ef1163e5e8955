// Opens a stand-in of the online web mail's mailbox page with the offline UI bundle's sync
// script, for the browser tests of that script: the server's user script element (or none),
// the page's own refresh and confirmation functions, logout links, a switchable page
// visibility, the channel double and the scripted endpoint. Every text the page gives to the
// channel is also noted on the Node side, so it survives the page's navigation.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { EndpointDouble, readSource, routeEndpoint, wrapSyncScript } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const fakeStorePath = path.join(here, "fake-store.js");
export const MAILBOX_PATH = "/ps/plugin-email-klient-schranka.php";
export const variantScript = () => readSource("web/offline-ui/sync.js");

// Runs before every page script: a visibility the test can switch.
function pageDoubles({ hidden }) {
  let isHidden = hidden;
  Object.defineProperty(document, "visibilityState", { get: () => (isHidden ? "hidden" : "visible"), configurable: true });
  Object.defineProperty(document, "hidden", { get: () => isHidden, configurable: true });
  window.__setHidden = (value) => {
    isHidden = value;
    document.dispatchEvent(new Event("visibilitychange"));
  };
}

// Notes on the Node side every text the page gives to the channel (installed after the
// channel double). Returns `sent(method)`: the parsed store requests, or all texts.
export async function watchChannel(page) {
  const notes = [];
  await page.exposeFunction("__note", (kind, data) => { notes.push({ kind, data }); });
  await page.addInitScript(noteChannel);
  return (method) => notes.filter((n) => n.kind === "sent").map((n) => {
    try {
      return JSON.parse(n.data);
    } catch {
      return { control: n.data };
    }
  }).filter((m) => !method || m.method === method);
}

// The first call of `method` the page sent. The notes reach the test asynchronously, so a call
// the page has made may not be recorded yet: this waits for it, with a generous bound.
export async function firstSent(sent, method, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!sent(method).length) {
    if (Date.now() > end) throw new Error(`the page sent no ${method} call`);
    await new Promise((resolve) => setTimeout(resolve, 15));
  }
  return sent(method)[0];
}

function noteChannel() {
  const channel = window.VantorelleLorivanOffline;
  if (!channel) return;
  const send = channel.postMessage.bind(channel);
  channel.postMessage = (text) => {
    window.__note?.("sent", text);
    return send(text);
  };
}

// The server page's own functions: a refresh that answers `refresh` (none when null) and,
// when `confirm` is set, a bsConfirm whose questions wait for the test's answer.
function serverScript({ refresh, confirm }) {
  const lines = ["window.Vantorelle = window.Vantorelle || {};", "window.__refreshCalls = [];"];
  if (refresh !== null) {
    lines.push(`window.__serverRefresh = ${JSON.stringify(refresh)};`,
      "window.Vantorelle.refreshMailbox = async (options) => { __refreshCalls.push(options); return { status: __serverRefresh, from: \"server\" }; };");
  }
  if (confirm) {
    lines.push("window.__confirms = []; const answers = [];",
      "window.bsConfirm = (question, title, yes, no) => { __confirms.push({ question, title }); answers.push([yes, no]); };",
      "window.__answer = (value) => { const [yes, no] = answers.shift(); (value ? yes : no)(); };");
  }
  return lines.join("\n");
}

// options: config (channel double), endpoint, userId (null: no user script element),
// wrap ("gate" | "timing" | null), refresh (the server refresh's status, null: none),
// confirm (the page has bsConfirm, default true), hidden, query, clock, pausedAt.
export async function openOnlinePage(browser, server, options = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript(pageDoubles, { hidden: !!options.hidden });
  await page.addInitScript(({ config }) => {
    window.__fakeConfig = config;
    window.__lvSyncTestHooks = true;
  }, { config: options.config || {} });
  await page.addInitScript({ path: fakeStorePath });
  const sent = await watchChannel(page);

  let script = options.script || variantScript();
  if (options.wrap === "gate") script = wrapSyncScript(readSource("web/adapters/gate.js").trimEnd(), script, false);
  if (options.wrap === "timing") script = wrapSyncScript(readSource("web/adapters/timing.js").trimEnd(), script, true);
  const userId = options.userId === undefined ? "u1" : options.userId;
  const userScript = userId === null ? ""
    : `<script src="/ps/plugin-email-klient-lorivan.js" data-user-id="${userId}" data-tenant-id="t1"></script>`;
  const html = `<!doctype html><html lang="cs"><head><meta charset="utf-8"><title>Pošta</title></head><body>
<header><span id="state" data-lv-state></span><a id="offline" data-lv-offline hidden href="/ps/posta-offline/index.html">Místní pošta</a>
<a id="logout" href="/ps/odhlasit.php">Odhlásit</a> <a id="logout-short" href="${server.origin}/ps/odhlasit">Odhlásit</a>
<a id="elsewhere" href="https://jinde.invalid/ps/odhlasit.php">Jinde</a> <a id="folder" href="/ps/plugin-email-klient-schranka.php?slozka=x">Složka</a></header>
<script>${serverScript({ refresh: options.refresh === undefined ? "ok" : options.refresh, confirm: options.confirm !== false })}</script>
${userScript}<script src="/ps/posta-offline/sync.js"></script></body></html>`;

  const visits = [];
  await page.route((url) => url.origin === server.origin && url.pathname.startsWith("/ps/") &&
    !url.pathname.startsWith("/ps/ajax-email-klient-lorivan"), (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === MAILBOX_PATH) {
      visits.push(url.pathname + url.search);
      return route.fulfill({ status: 200, headers: { "Content-Type": "text/html; charset=utf-8" }, body: html });
    }
    if (url.pathname === "/ps/posta-offline/sync.js") {
      return route.fulfill({ status: 200, headers: { "Content-Type": "text/javascript" }, body: script });
    }
    if (url.pathname === "/ps/plugin-email-klient-lorivan.js") {
      return route.fulfill({ status: 200, headers: { "Content-Type": "text/javascript" }, body: "" });
    }
    visits.push(url.pathname);
    return route.fulfill({ status: 200, headers: { "Content-Type": "text/html; charset=utf-8" }, body: "<!doctype html><p>Odhlášeno</p>" });
  });
  const endpoint = options.endpoint || new EndpointDouble();
  await routeEndpoint(page, endpoint);
  if (options.clock !== undefined) await page.clock.install({ time: options.clock });
  if (options.pausedAt !== undefined) await page.clock.pauseAt(options.pausedAt);
  await page.goto(server.origin + MAILBOX_PATH + (options.query || ""));
  return {
    page, context, endpoint, errors, visits, sent,
    // Another page of the origin that collects the broadcasts of the test's page.
    async listener() {
      const other = await context.newPage();
      await other.route((url) => url.origin === server.origin, (route) =>
        route.fulfill({ status: 200, headers: { "Content-Type": "text/html" }, body: "<!doctype html><p>jinde</p>" }));
      await other.goto(server.origin + "/ps/jinde.html");
      await other.evaluate(() => {
        window.__heard = [];
        new BroadcastChannel("lorivan-offline-v1").onmessage = (event) => window.__heard.push(event.data && event.data.type);
      });
      return other;
    },
    close: () => context.close(),
  };
}
