// Opens the offline UI bundle's local mail page as the build joins it (the four files of
// <build>/web/offline-ui) with the channel double (fake-store.js), the local mail methods'
// double (fake-desk.js) and this page's own methods (fake-offline.js). LORIVAN_OFFLINE_BUNDLE_DIR
// names the joined folder; by default it is derived from LORIVAN_BIN_DIR (<build>/bin).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { EndpointDouble, routeEndpoint, sourceDir } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

export function offlineBundleDir() {
  if (process.env.LORIVAN_OFFLINE_BUNDLE_DIR) return process.env.LORIVAN_OFFLINE_BUNDLE_DIR;
  const bin = process.env.LORIVAN_BIN_DIR || path.join(sourceDir, "build", "bin");
  return path.resolve(bin, "..", "web", "offline-ui");
}

const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

export function serveOfflineBundle(server) {
  const dir = offlineBundleDir();
  for (const name of ["index.html", "mail.css", "sync.js", "mail.js"]) {
    const file = path.join(dir, name);
    if (!fs.existsSync(file)) throw new Error(`joined page file missing: ${file} (build the project first)`);
    server.set(`/ps/posta-offline/${name}`, fs.readFileSync(file), TYPES[path.extname(name)]);
  }
}

// options: config (fake-store config with `desk` and `offline`), viewport, hash, init, clock.
export async function openOfflinePage(browser, server, options = {}) {
  serveOfflineBundle(server);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: options.viewport || { width: 1000, height: 760 }, locale: "cs-CZ", timezoneId: "Europe/Prague" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const config = options.config;
  await page.addInitScript(({ config }) => {
    window.__fakeConfig = config;
    window.__lvMailTestHooks = true;
  }, { config });
  for (const name of ["fake-store.js", "fake-desk.js", "fake-offline.js"]) await page.addInitScript({ path: path.join(here, name) });
  if (options.init) await page.addInitScript(options.init);
  const endpoint = options.endpoint || new EndpointDouble({ accounts: config.settings && config.settings.accounts });
  await routeEndpoint(page, endpoint);
  await page.goto(server.origin + "/ps/posta-offline/index.html" + (options.hash || ""));
  return { page, context, endpoint, errors, close: () => context.close() };
}
