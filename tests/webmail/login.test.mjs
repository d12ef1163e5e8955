// Real Chromium against the real substitute server: log in through the form by hand,
// reach the mailbox, open a message window, call the sync endpoint from the page, log out.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchTrustingChromium, startWebmail } from "./support/webmail.mjs";

let server;
let ready;
let password;
let browser;

before(async () => {
  server = await startWebmail();
  ({ ready, password } = server);
  browser = await launchTrustingChromium(ready);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("logs in through the form by hand and reaches the mailbox page", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  try {
    const start = await page.goto(ready.origin + "/ps/");
    assert.equal(start.status(), 200);
    assert.equal(new URL(page.url()).origin, ready.origin, "the certificate is trusted through its SPKI hash");
    await page.locator("input[name=login]").click();
    await page.keyboard.type("demo");
    await page.locator("input[name=password]").click();
    await page.keyboard.type(password);
    await Promise.all([
      page.waitForURL("**/ps/plugin-email-klient-schranka.php"),
      page.locator("form#login-form button[type=submit]").click(),
    ]);
    await page.locator("#ek-schranka-root[data-ready='1']").waitFor();
    const facts = await page.evaluate(() => ({
      opener: typeof window.ekMailBrowserWindow?.open,
      confirm: typeof window.bsConfirm,
      userId: document.querySelector("script[src*='plugin-email-klient-lorivan']")?.dataset.userId,
      rows: document.querySelectorAll("#ek-seznam a[data-ek-zprava]").length,
      messageWindow: "ekOknoZpravy" in document.getElementById("ek-schranka-root").dataset,
    }));
    assert.deepEqual(facts, { opener: "function", confirm: "function", userId: "u1001", rows: 50, messageWindow: false });

    // The session cookie serves the synchronisation endpoint from the page.
    const sync = await page.evaluate(async () => {
      const post = (action, body, csrf) => fetch("/ps/ajax-email-klient-lorivan?akce=offline_" + action, {
        method: "POST", credentials: "same-origin", cache: "no-store", redirect: "manual",
        headers: { "X-Lorivan-Offline": "1", "Content-Type": "application/json", ...(csrf ? { "X-CSRF-Token": csrf } : {}) },
        body: JSON.stringify({ v: 1, ...body }),
      }).then((r) => r.json());
      const session = await post("session", {});
      const info = await post("info", { tenant_id: session.tenant_id, user_id: session.user_id }, session.csrf);
      return { user: session.user_id, accounts: info.accounts.map((a) => a.id) };
    });
    assert.deepEqual(sync, { user: "u1001", accounts: ["a1", "a2", "a3"] });

    // A message link opens a message window through the page's own opener.
    const [popup] = await Promise.all([
      page.waitForEvent("popup"),
      page.locator("#ek-seznam a[data-ek-zprava]").first().click(),
    ]);
    await popup.waitForLoadState();
    const popupUrl = new URL(popup.url());
    assert.equal(popupUrl.pathname, "/ps/plugin-email-klient-schranka.php");
    assert.equal(popupUrl.searchParams.get("ucet"), "a1");
    assert.ok(popupUrl.searchParams.get("ek_okno_zpravy"));
    assert.equal(await popup.locator("#ek-schranka-root").getAttribute("data-ek-okno-zpravy"),
      popupUrl.searchParams.get("ek_okno_zpravy"));
    await popup.close();

    // Logging out leads back to the login form, and the mailbox needs a login again.
    await Promise.all([page.waitForURL("**/ps/index.php"), page.locator("#ek-odhlasit").click()]);
    assert.equal(await page.locator("input[type=password]").count(), 1);
    await page.goto(ready.origin + "/ps/plugin-email-klient-schranka.php");
    assert.equal(new URL(page.url()).pathname, "/ps/index.php");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a wrong password keeps the user on the login page", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.goto(ready.origin + "/ps/index.php");
    await page.locator("input[name=login]").fill("demo");
    await page.locator("input[name=password]").fill("spatne-heslo");
    await Promise.all([page.waitForLoadState("load"), page.locator("button[type=submit]").click()]);
    await page.locator("p.ek-err").waitFor();
    assert.equal(new URL(page.url()).pathname, "/ps/index.php");
    assert.equal((await context.cookies()).filter((c) => c.name === "PSSESSID").length, 0);
  } finally {
    await context.close();
  }
});
