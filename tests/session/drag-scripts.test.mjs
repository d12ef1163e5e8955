// The attachment drag's page side in a simulated page: the renderer's function refuses what
// the host would refuse, and the injected script tracks the active request, releases it on
// pointer up or Escape, and re-publishes statuses as "lorivan-attachment-drag".
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import vm from "node:vm";

const ORIGIN = "https://posta.example.cz";
const MAILBOX = ORIGIN + "/ps/plugin-email-klient-schranka.php?ucet=a1";
const URL_OK = ORIGIN + "/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m1_a1&id_ucet=a1";
const TOKEN = "{22222222-2222-2222-2222-222222222222}";
const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const tool = `${process.env.LORIVAN_BIN_DIR}/session_drag_scripts`;
const functionScript = execFileSync(tool, ["function"], { encoding: "utf8" });
const pageScript = execFileSync(tool, ["page", TOKEN, ORIGIN], { encoding: "utf8" });

function page(href, { top = true, active = true } = {}) {
  const sent = [];
  const events = [];
  const listeners = new Map();
  const url = new URL(href);
  const window = {
    location: { href, origin: url.origin, pathname: url.pathname },
    navigator: { userActivation: { isActive: active } },
    document: {
      addEventListener(type, fn) {
        if (!listeners.has(type)) listeners.set(type, []);
        listeners.get(type).push(fn);
      },
    },
    dispatchEvent(event) { events.push(event.detail); },
    CustomEvent: class { constructor(type, init) { this.type = type; this.detail = init.detail; } },
    URL,
    __lvSend(name, args) { sent.push([name, args]); return true; },
  };
  window.window = window;
  window.top = top ? window : {};
  window.globalThis = window;
  const context = vm.createContext(window);
  const run = (code) => vm.runInContext(code, context);
  const fire = (type, init = {}) => {
    for (const fn of listeners.get(type) || []) fn({ type, preventDefault() {}, stopImmediatePropagation() {}, ...init });
  };
  return { window, sent, events, run, fire };
}

test("the renderer's function sends only well-formed requests from a mailbox page", () => {
  const p = page(MAILBOX);
  p.run(`const __lvSend = globalThis.__lvSend; ${functionScript}`);
  const drag = (...args) => p.window.__lorivanAttachmentDrag(...args);
  assert.equal(drag(TOKEN, ID, URL_OK, "faktura.pdf"), true);
  assert.equal(drag(TOKEN, ID, "", ""), true, "a release needs no gesture and no address");
  const refused = [
    [TOKEN.slice(1), ID, URL_OK, "a.pdf"],
    [TOKEN, "{" + ID + "}", URL_OK, "a.pdf"],
    [TOKEN, ID, URL_OK + "#x", "a.pdf"],
    [TOKEN, ID, URL_OK.replace("stahnout_prilohu", "stahnout"), "a.pdf"],
    [TOKEN, ID, URL_OK.replace("v=2", "v=3"), "a.pdf"],
    [TOKEN, ID, URL_OK + "&x=1", "a.pdf"],
    [TOKEN, ID, URL_OK + "&id=m2", "a.pdf"],
    [TOKEN, ID, URL_OK.replace("id=m1_a1", "id="), "a.pdf"],
    [TOKEN, ID, URL_OK.replace(ORIGIN, "https://jinde.cz"), "a.pdf"],
    [TOKEN, ID, URL_OK, "con.txt"],
    [TOKEN, ID, URL_OK, "LPT1"],
    [TOKEN, ID, URL_OK, "COM\u00b9.log"],
    [TOKEN, ID, URL_OK, " a.txt"],
    [TOKEN, ID, URL_OK, "a.txt."],
    [TOKEN, ID, URL_OK, "a".repeat(181)],
    [TOKEN, ID, URL_OK, "a/b"],
    [TOKEN, ID, URL_OK],
    [TOKEN, ID, URL_OK, 5],
  ];
  for (const args of refused) assert.equal(drag(...args), false, JSON.stringify(args));
  assert.equal(drag(TOKEN, ID, URL_OK, "console.txt"), true);
  assert.equal(drag(TOKEN, ID, URL_OK, "COM10"), true);
  assert.deepEqual(p.sent.map(([name, args]) => [name, args[2]]), [
    ["Lorivan.AttachmentDrag", URL_OK], ["Lorivan.AttachmentDrag", ""],
    ["Lorivan.AttachmentDrag", URL_OK], ["Lorivan.AttachmentDrag", URL_OK],
  ]);
});

test("without a gesture, off the mailbox or in a frame nothing is sent", () => {
  for (const [href, options] of [[MAILBOX, { active: false }], [ORIGIN + "/ps/index.php", {}], [MAILBOX, { top: false }]]) {
    const p = page(href, options);
    p.run(`const __lvSend = globalThis.__lvSend; ${functionScript}`);
    if (typeof p.window.__lorivanAttachmentDrag === "function")
      assert.equal(p.window.__lorivanAttachmentDrag(TOKEN, ID, URL_OK, "a.pdf"), false, href);
    assert.deepEqual(p.sent, []);
  }
});

test("the page script keeps the active request, releases it once and publishes statuses", () => {
  const p = page(MAILBOX);
  const calls = [];
  p.window.__lorivanAttachmentDrag = (...args) => { calls.push(args); return true; };
  p.run(pageScript);
  assert.equal(p.window.VantorelleLorivanDragAttachment(URL_OK, "a.pdf", ID), true);
  p.fire("pointerup");
  p.fire("mouseup");
  assert.deepEqual(calls, [[TOKEN, ID, URL_OK, "a.pdf"], [TOKEN, ID, "", ""]], "released once");
  p.window.__lorivanAttachmentDragStatus("{33333333-3333-3333-3333-333333333333}", ID, "ready");
  assert.deepEqual(p.events, [], "a stale token publishes nothing");
  p.window.__lorivanAttachmentDragStatus(TOKEN, ID, "ready");
  assert.deepEqual(JSON.parse(JSON.stringify(p.events)), [{ id: ID, state: "ready" }]);
  // Escape releases too; "dragging" keeps the request active.
  assert.equal(p.window.VantorelleLorivanDragAttachment(URL_OK, "a.pdf", ID), true);
  p.window.__lorivanAttachmentDragStatus(TOKEN, ID, "dragging");
  p.fire("keydown", { key: "Escape" });
  assert.deepEqual(calls.at(-1), [TOKEN, ID, "", ""]);
  // A refused request is not kept.
  p.window.__lorivanAttachmentDrag = () => false;
  assert.equal(p.window.VantorelleLorivanDragAttachment(URL_OK, "a.pdf", ID), false);
});

test("the page script does nothing on another origin or page", () => {
  const p = page("https://jinde.cz/ps/plugin-email-klient-schranka.php");
  p.run(pageScript);
  assert.equal(p.window.VantorelleLorivanDragAttachment, undefined);
});
