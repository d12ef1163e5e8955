// The sync script's pure algorithms, called alone in a page: Retry-After parsing, the
// back-off formula, step names, failure classes, account-list validation, the automatic
// selection and its scopes, and the base64 helpers.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startPageServer } from "./support/harness.mjs";

let browser;
let server;
let env;
const call = (name, ...args) => env.page.evaluate(([name, args]) => {
  try {
    return { value: window.__lvSyncInternals[name](...args) };
  } catch (error) {
    return { error: error.code || String(error) };
  }
}, [name, args]);

before(async () => {
  browser = await launchBrowser();
  server = await startPageServer();
  env = await openPage(browser, server, { config: { noChannel: true } });
});
after(async () => {
  await env?.close();
  await server?.close();
  await browser?.close();
});

describe("parseRetryAfter", () => {
  const now = Date.parse("2026-05-01T12:00:00Z");
  const cases = [
    ["120", 120000], ["0", 0], ["007", 7000], [" 5 ", 5000],
    ["Fri, 01 May 2026 12:00:30 GMT", 30000], ["Fri, 01 May 2026 11:00:00 GMT", 0],
    ["99999999999", 2147483000], ["-5", 0], ["1.5", 0], ["soon", 0], ["", 0],
  ];
  for (const [value, expected] of cases) {
    test(`${JSON.stringify(value)} -> ${expected} ms`, async () => {
      assert.deepEqual(await call("parseRetryAfter", value, now), { value: expected });
    });
  }
});

describe("backoffDelay", () => {
  const cases = [
    [1, 0, 0, 4000], [1, 0, 0.999999, 5000], [2, 0, 0, 8000], [6, 0, 0, 128000], [6, 0, 0.999999, 160000],
    [7, 0, 0, 180000], [7, 0, 0.999999, 225000], [30, 0, 0.5, 202500], [1, 120000, 0.5, 120000], [1, 1000, 0, 4000],
  ];
  for (const [count, retryAfter, random, expected] of cases) {
    test(`failure ${count}, Retry-After ${retryAfter}, r ${random} -> ${expected} ms`, async () => {
      assert.deepEqual(await call("backoffDelay", count, retryAfter, random), { value: expected });
    });
  }
});

describe("stepName, diagnosticCode and classifyFailure", () => {
  test("step names", async () => {
    const cases = [
      ["content", { draft_id: "d", attachment_id: "a" }, "drafts"], ["content", { attachment_id: "a" }, "attachment"],
      ["content", { message_id: "m" }, "body"], ["sync", { collection: "drafts" }, "drafts"], ["sync", {}, "sync"],
      ["session", {}, "session"], ["upload", {}, "upload"], ["apply", null, "apply"],
    ];
    for (const [action, fields, expected] of cases) assert.deepEqual(await call("stepName", action, fields), { value: expected }, `${action} ${JSON.stringify(fields)}`);
  });

  test("diagnostic codes keep 1-48 lower-case letters and underscores", async () => {
    for (const [code, expected] of [["network", "network"], ["a".repeat(48), "a".repeat(48)], ["a".repeat(49), "program_error"],
      ["Bad", "program_error"], ["x-y", "program_error"], [undefined, "program_error"], ["", "program_error"]]) {
      assert.deepEqual(await call("diagnosticCode", code), { value: expected });
    }
  });

  test("failure classes", async () => {
    const cases = [
      [{ code: "x", status: 401 }, "auth_required"], [{ code: "csrf", status: 403 }, "auth_required"],
      [{ code: "session_expired" }, "auth_required"], [{ code: "auth_required" }, "auth_required"],
      [{ code: "full" }, "full"], [{ code: "quota" }, "full"], [{ code: "network" }, "offline"],
      [{ code: "unexpected_response" }, "error"], [{ code: "draft_busy", status: 503 }, "error"],
    ];
    for (const [error, expected] of cases) assert.deepEqual(await call("classifyFailure", error), { value: expected }, JSON.stringify(error));
  });
});

describe("account lists and selections", () => {
  const accounts = [
    { id: "a1", write: true, folders: [{ id: "inbox" }, { id: "sent" }] },
    { id: "a2", write: false, folders: [{ id: "inbox" }] },
    { id: "a3", write: true, folders: [{ id: "x" }, { id: "y" }, { id: "z" }] },
  ];

  test("account list validation", async () => {
    const bad = [
      null, [{ id: "", write: true, folders: [] }], [{ id: "a", write: "yes", folders: [] }],
      [{ id: "a", write: true }], [{ id: "a", write: true, folders: [{ id: "f" }, { id: "f" }] }],
      [{ id: "a", write: true, folders: [] }, { id: "a", write: true, folders: [] }], [{ id: "a", write: true, folders: [{ name: "x" }] }],
    ];
    assert.deepEqual(await call("validAccountList", accounts), { value: true });
    assert.deepEqual(await call("validAccountList", []), { value: true });
    for (const list of bad) assert.deepEqual(await call("validAccountList", list), { value: false }, JSON.stringify(list));
  });

  test("selectionFor: nothing saved, a saved selection, a malformed one, settings that predate selections", async () => {
    assert.deepEqual(await call("selectionFor", accounts, null), { value: { excluded: [], partial: [] } });
    const selection = { excluded: ["a2"], partial: [{ account: "a3", folders: ["y"] }] };
    assert.deepEqual(await call("selectionFor", accounts, { selection }), { value: selection });
    for (const malformed of [{ excluded: [""], partial: [] }, { excluded: [], partial: [{ account: "a3", folders: [] }] },
      { excluded: "a2", partial: [] }, { excluded: [], partial: [{ folders: ["y"] }] }]) {
      assert.deepEqual(await call("selectionFor", accounts, { selection: malformed }), { error: "storage" }, JSON.stringify(malformed));
    }
    // Before selections: a1 saved with all folders, a2 missing, a3 saved with two of three.
    const legacy = { scopes: [{ account: "a1", folders: ["sent", "inbox"] }, { account: "a3", folders: ["x", "y"] }] };
    assert.deepEqual(await call("selectionFor", accounts, legacy), { value: { excluded: ["a2"], partial: [{ account: "a3", folders: ["x", "y"] }] } });
    const savedEmpty = { accounts: [{ id: "a1", folders: [] }, { id: "a2", folders: [{ id: "inbox" }] }, { id: "a3", folders: [{ id: "x" }, { id: "y" }, { id: "z" }] }] };
    assert.deepEqual(await call("selectionFor", accounts, savedEmpty), { value: { excluded: ["a1"], partial: [] } });
  });

  test("selectedScopes keeps new accounts, restricts partial ones and drops empty ones", async () => {
    const withNew = [...accounts, { id: "a4", write: true, folders: [{ id: "n" }] }];
    const selection = { excluded: ["a2"], partial: [{ account: "a3", folders: ["y", "gone"] }, { account: "a1", folders: ["gone"] }] };
    assert.deepEqual(await call("selectedScopes", withNew, selection), {
      value: [{ account: "a3", folders: ["y"] }, { account: "a4", folders: ["n"] }],
    });
    assert.deepEqual(await call("selectedScopes", accounts, { excluded: [], partial: [] }), {
      value: accounts.map((a) => ({ account: a.id, folders: a.folders.map((f) => f.id) })),
    });
  });
});

test("base64 round trip over slice boundaries", async () => {
  const ok = await env.page.evaluate(() => {
    const { bytesToBase64, base64ToBytes } = window.__lvSyncInternals;
    for (const size of [0, 1, 8191, 8192, 8193, 98304, 100000]) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 255;
      const text = bytesToBase64(bytes);
      const back = base64ToBytes(text);
      if (back.length !== size || back.some((b, i) => b !== bytes[i])) return `mismatch at ${size}`;
      if (size === 3 && text !== btoa(String.fromCharCode(...bytes))) return "encoding";
    }
    return "ok";
  });
  assert.equal(ok, "ok");
});
