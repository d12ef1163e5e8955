// Opens the local mail page as the build joins it (index.html, mail.css, sync.js, mail.js of
// <build>/web/desktop) with the channel double, the local mail methods' double and the
// scripted endpoint. LORIVAN_DESKTOP_BUNDLE_DIR names the joined folder; by default it is
// derived from LORIVAN_BIN_DIR (<build>/bin).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { EndpointDouble, routeEndpoint, sourceDir } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

export function bundleDir() {
  if (process.env.LORIVAN_DESKTOP_BUNDLE_DIR) return process.env.LORIVAN_DESKTOP_BUNDLE_DIR;
  const bin = process.env.LORIVAN_BIN_DIR || path.join(sourceDir, "build", "bin");
  return path.resolve(bin, "..", "web", "desktop");
}

const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

// Puts the four joined files on the page server under /ps/posta-offline/.
export function serveBundle(server) {
  const dir = bundleDir();
  for (const name of ["index.html", "mail.css", "sync.js", "mail.js"]) {
    const file = path.join(dir, name);
    if (!fs.existsSync(file)) throw new Error(`joined page file missing: ${file} (build the project first)`);
    server.set(`/ps/posta-offline/${name}`, fs.readFileSync(file), TYPES[path.extname(name)]);
  }
}

// A profile that unlocks at once, with the given accounts and settings.
export function unlockedConfig({ accounts, settings = {}, desk = {}, ...rest } = {}) {
  const list = accounts || [{ id: "a1", label: "Pošta", email: "jana@example.cz", write: true, folders: [{ id: "inbox", name: "INBOX", role: "inbox" }] }];
  return {
    unlock: { handle: "H-test", identity: { tenant_id: "t1", user_id: "u1" } },
    settings: { days: 0, maxBytes: 0, files: true, accounts: list, scopes: list.map((a) => ({ account: a.id, folders: (a.folders || []).map((f) => f.id) })), ...settings },
    desk,
    ...rest,
  };
}

// options: config (fake-store config with `desk`), viewport, hash, endpoint, init (script run
// before the page's scripts), hooks (expose the mail page's test hooks).
export async function openMailPage(browser, server, options = {}) {
  serveBundle(server);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: options.viewport || { width: 1400, height: 900 }, locale: "cs-CZ", timezoneId: "Europe/Prague" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const config = options.config || unlockedConfig();
  await page.addInitScript(({ config }) => {
    window.__fakeConfig = config;
    window.__lvMailTestHooks = true;
  }, { config });
  await page.addInitScript({ path: path.join(here, "fake-store.js") });
  await page.addInitScript({ path: path.join(here, "fake-desk.js") });
  if (options.init) await page.addInitScript(options.init);
  const endpoint = options.endpoint || new EndpointDouble({ accounts: config.settings && config.settings.accounts });
  await routeEndpoint(page, endpoint);
  if (options.clock !== undefined) await page.clock.install({ time: options.clock });
  await page.goto(server.origin + "/ps/posta-offline/index.html" + (options.hash || ""));
  return {
    page, context, endpoint, errors,
    fake: (fn, arg) => page.evaluate(fn, arg),
    close: () => context.close(),
  };
}
