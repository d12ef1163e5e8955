// The set-up shared by the page test files: one browser and one page server for the whole
// file, and pages that must end without uncaught errors.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startPageServer } from "./harness.mjs";

// Call at the top of a test file. Returns withPage(options, body): opens a page with the
// harness options, runs body(env), checks that the page raised no error, closes the page.
export function usePageSuite() {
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
  return async function withPage(options, body) {
    const env = await openPage(browser, server, options);
    try {
      await body(env);
      assert.deepEqual(env.errors, [], "no uncaught page errors");
    } finally {
      await env.close();
    }
  };
}
