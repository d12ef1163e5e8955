// The login script in Debian's Chromium on hand-made login pages: the page cannot reach the
// parameters through a replaced array iterator, a page of another origin learns nothing, and
// a form that its own validation refuses is not reported as submitted and keeps no password.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { launchBrowser } from "../web/support/harness.mjs";

const ORIGIN = "https://mail.example.cz";
const PASSWORD = "Heslo-jen-pro-test-7";

const loginScript = (login) =>
  execFileSync(`${process.env.LORIVAN_BIN_DIR}/session_login_script`, [ORIGIN, login], {
    input: PASSWORD,
    encoding: "utf8",
  });

// A page that records every array its own replaced iterator is asked to walk.
const ITERATOR_TRAP = `<script>
  window.__seen = [];
  const values = Array.prototype[Symbol.iterator];
  Array.prototype[Symbol.iterator] = function () {
    Array.prototype.push.apply(window.__seen, Array.prototype.slice.call(this).map(String));
    return values.call(this);
  };
</script>`;

const loginPage = ({ userType = "text", formAttributes = "", extra = "" } = {}) => `<!doctype html>
<meta charset="utf-8"><title>Přihlášení</title>${ITERATOR_TRAP}
<form id="login" method="post" action="/ps/login" ${formAttributes}>
  <input name="login" type="${userType}" autocomplete="username">
  <input name="password" type="password" autocomplete="current-password">
  ${extra}
  <button type="submit">Přihlásit</button>
</form>`;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Serves `html` at `url` and records the form posts; returns the page, the posts and a
// promise of the first post.
async function open(url, html) {
  const page = await browser.newPage();
  const posts = [];
  let posted;
  const firstPost = new Promise((resolve) => (posted = resolve));
  await page.route("**/*", (route) => {
    const request = route.request();
    if (request.method() === "POST") {
      posts.push(request.postData() ?? "");
      posted();
      return route.fulfill({ status: 200, contentType: "text/html", body: "<title>Pošta</title>" });
    }
    if (request.url() === url) return route.fulfill({ status: 200, contentType: "text/html", body: html });
    return route.fulfill({ status: 404, body: "" });
  });
  await page.goto(url);
  return { page, posts, firstPost };
}

const fieldValues = (page) =>
  page.evaluate(() => Array.from(document.querySelectorAll("input"), (input) => input.value));

test("the parameters never pass through the page's array iterator, also on a foreign page", async () => {
  for (const [url, expected] of [
    [`${ORIGIN}/ps/`, true],
    ["https://other.example.cz/ps/", false],
  ]) {
    const { page, posts, firstPost } = await open(url, loginPage());
    // What the page's iterator saw is read in the same turn, before the form's post leaves it.
    const { answer, seen } = await page.evaluate(
      `(() => { const answer = ${loginScript("jana")}; return { answer, seen: Array.prototype.slice.call(window.__seen) }; })()`,
    );
    assert.equal(answer, expected, url);
    if (expected) await firstPost;
    assert.ok(!seen.includes(PASSWORD), `${url}: the page's iterator saw the password`);
    assert.ok(!seen.includes("jana"), `${url}: the page's iterator saw the login`);
    if (!expected) {
      assert.deepEqual(await fieldValues(page), ["", ""], "a foreign page gets nothing filled in");
      assert.equal(posts.length, 0);
    }
    await page.close();
  }
});

test("a form whose own validation refuses the values answers false and keeps no password", async () => {
  const cases = [
    { name: "email field, login without @", page: { userType: "email" }, login: "jana", submits: false },
    { name: "email field, full address", page: { userType: "email" }, login: "jana@example.cz", submits: true },
    { name: "text field", page: { userType: "text" }, login: "jana", submits: true },
    {
      name: "a required field left empty",
      page: { extra: '<input name="code" type="text" required>' },
      login: "jana",
      submits: false,
    },
    { name: "form without validation", page: { userType: "email", formAttributes: "novalidate" }, login: "jana", submits: true },
  ];
  for (const c of cases) {
    const { page, posts, firstPost } = await open(`${ORIGIN}/ps/`, loginPage(c.page));
    assert.equal(await page.evaluate(loginScript(c.login)), c.submits, c.name);
    if (c.submits) {
      await firstPost;
      assert.equal(posts.length, 1, c.name);
    } else {
      const values = await fieldValues(page);
      assert.ok(!values.includes(PASSWORD), `${c.name}: the password stayed in the page`);
      assert.equal(posts.length, 0, c.name);
    }
    await page.close();
  }
});
