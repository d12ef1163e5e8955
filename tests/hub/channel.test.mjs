// The offline channel script in a simulated page: binding, the native function's checks,
// the receiver, the data-disk pause and its probe timings.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import vm from "node:vm";

const ORIGIN = "https://mail.example.cz";
const SHELL = ORIGIN + "/ps/posta-offline/index.html";
const script = execFileSync(`${process.env.LORIVAN_BIN_DIR}/hub_channel_script`, [ORIGIN], {
  encoding: "utf8",
});

// A page: window, location, timers on a virtual clock, and the runtime's __lvSend.
function page(href, { top = true, sendThrows = false } = {}) {
  const sent = [];
  const events = [];
  const syncCalls = [];
  const listeners = new Map();
  let now = 0;
  let timers = [];
  let nextTimer = 1;
  const url = new URL(href === "about:blank" ? "https://blank.invalid/" : href);
  const location = {
    href,
    origin: href === "about:blank" ? "null" : url.origin,
    pathname: href === "about:blank" ? "blank" : url.pathname,
  };
  const window = {
    location,
    document: { id: 1 },
    navigator: { userActivation: { isActive: false } },
    crypto: globalThis.crypto,
    URL,
    CustomEvent,
    JSON,
    setTimeout(fn, ms) {
      const id = nextTimer++;
      timers.push({ id, due: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      timers = timers.filter((t) => t.id !== id);
    },
    addEventListener(type, fn) {
      if (!listeners.has(type)) listeners.set(type, []);
      listeners.get(type).push(fn);
    },
    dispatchEvent(event) {
      if (event.type === "lorivan-storage") events.push(event.detail);
      for (const fn of listeners.get(event.type) ?? []) fn(event);
      return true;
    },
    Vantorelle: { offline: { sync: (o) => { syncCalls.push(o); return Promise.reject(new Error("x")); } } },
  };
  window.window = window;
  window.top = top ? window : {};
  // As the runtime does: the message function is in the script's scope, not on the window.
  const send = (name, args) => {
    if (sendThrows) throw new Error("gone");
    sent.push({ name, args });
  };
  vm.createContext(window);
  vm.runInContext(`(function (__lvSend) {\n${script}\n})`, window).call(window, send);
  return {
    window,
    sent,
    events,
    syncCalls,
    texts: () => sent.map((m) => m.args[1]),
    channel: () => vm.runInContext("window.VantorelleLorivanOffline", window),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        timers.sort((a, b) => a.due - b.due || a.id - b.id);
        const next = timers[0];
        if (!next || next.due > end) break;
        timers.shift();
        now = next.due;
        next.fn();
      }
      now = end;
    },
    receiver() {
      const names = Object.getOwnPropertyNames(window).filter((n) => n.startsWith("__lvReceive"));
      assert.equal(names.length, 1);
      return { name: names[0], fn: window[names[0]] };
    },
  };
}

const probes = (p) => p.texts().filter((t) => t.includes('"capabilities"')).map((t) => JSON.parse(t));

test("nothing is installed without the runtime's message function", () => {
  const window = { location: { href: SHELL, origin: ORIGIN, pathname: "/ps/posta-offline/index.html" } };
  window.window = window;
  window.top = window;
  vm.createContext(window);
  vm.runInContext(script, window);
  assert.equal(window.VantorelleLorivanOffline, undefined);
});

test("the first read binds once with a braced upper-case token", () => {
  const p = page(SHELL);
  assert.equal(p.sent.length, 0, "nothing is sent before the channel is read");
  const channel = p.channel();
  assert.ok(channel);
  assert.equal(p.channel(), channel);
  assert.equal(p.sent.length, 1);
  const [token, text, activation] = p.sent[0].args;
  assert.equal(p.sent[0].name, "Lorivan.OfflineV1");
  assert.match(token, /^\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$/);
  assert.equal(text, "");
  assert.equal(activation, "0");
  assert.equal(p.receiver().name, "__lvReceive" + token);
  assert.equal(channel.onmessage, null);
  assert.equal(channel.storagePaused, false);
});

test("the getter answers only on the top window of the origin and its three pages", () => {
  for (const href of [ORIGIN + "/ps/plugin-email-klient-schranka", ORIGIN + "/ps/plugin-email-klient-schranka.php?x=1", SHELL + "#settings", SHELL + "#detail/a/b"]) {
    assert.ok(page(href).channel(), href);
  }
  for (const href of [ORIGIN + "/ps/jine.html", "https://evil.example.cz/ps/posta-offline/index.html", SHELL + "#inbox"]) {
    const p = page(href);
    assert.equal(p.channel(), undefined, href);
    assert.equal(Object.getOwnPropertyNames(p.window).some((n) => n.startsWith("__lvReceive")), false, href);
  }
  const frame = page(SHELL, { top: false });
  assert.equal(frame.channel(), undefined);
  // about:blank gets the script, but the getter gives nothing there.
  const blank = page("about:blank");
  assert.equal(blank.channel(), undefined);
  assert.equal(blank.sent.length, 0);
  // A page that leaves the origin loses the channel.
  const p = page(SHELL);
  assert.ok(p.channel());
  p.window.location.origin = "https://evil.example.cz";
  assert.equal(p.channel(), undefined);
});

test("postMessage checks its argument and carries the user activation", () => {
  const p = page(SHELL);
  const channel = p.channel();
  assert.throws(() => channel.postMessage(42), { message: "unsupported" });
  assert.throws(() => channel.postMessage("x".repeat(33554433)), { message: "unsupported" });
  channel.postMessage("x".repeat(33554432));
  p.window.navigator.userActivation.isActive = true;
  channel.postMessage('{"v":1}');
  const last = p.sent.at(-1).args;
  assert.deepEqual([...last.slice(1)], ['{"v":1}', "1"]);
  assert.equal(p.sent.length, 3);
  assert.equal(p.sent[1].args[1].length, 33554432);
  assert.equal(p.sent[1].args[2], "0");

  const broken = page(SHELL, { sendThrows: true });
  assert.throws(() => broken.channel().postMessage("a"), { message: "unsupported" });
});

test("the window's online event sends ONLINE", () => {
  const p = page(SHELL);
  p.channel();
  p.window.dispatchEvent(new CustomEvent("online"));
  assert.equal(p.texts().at(-1), "ONLINE");
});

test("the receiver is fixed and hands replies to onmessage", () => {
  const p = page(SHELL);
  const channel = p.channel();
  const got = [];
  channel.onmessage = (e) => got.push(e.data);
  const { name, fn } = p.receiver();
  assert.throws(() => { p.window[name] = () => {}; }, TypeError);
  assert.equal(p.window[name], fn);
  fn('{"v":1,"id":"a","ok":true}');
  assert.deepEqual(got, ['{"v":1,"id":"a","ok":true}']);
  assert.throws(() => { channel.storagePaused = true; }, TypeError);
  assert.equal(channel.storagePaused, false);
});

test("a lost reply pauses, probes after 2000 ms and again every 10000 ms", () => {
  const p = page(SHELL);
  const channel = p.channel();
  const got = [];
  channel.onmessage = (e) => got.push(e.data);
  const { fn: receive } = p.receiver();

  receive('{"v":1,"id":"r1","ok":false,"code":"location"}', true);
  assert.equal(channel.storagePaused, true);
  assert.deepEqual(p.events, [true]);
  assert.equal(got.length, 1, "the marked reply still reaches the page");
  p.advance(1999);
  assert.equal(probes(p).length, 0);
  p.advance(1);
  assert.equal(probes(p).length, 1);
  const first = probes(p)[0];
  assert.deepEqual({ ...first, id: undefined }, { v: 1, id: undefined, method: "capabilities", args: {} });
  p.advance(9999);
  assert.equal(probes(p).length, 1);
  p.advance(1);
  assert.equal(probes(p).length, 2, "an unanswered probe is sent again after 10000 ms");
  const second = probes(p)[1];
  assert.notEqual(second.id, first.id);

  // A second lost reply while paused changes nothing.
  receive('{"v":1,"id":"r2","ok":false}', true);
  assert.deepEqual(p.events, [true]);

  // The probe answered with the loss mark: again after 2000 ms.
  receive(JSON.stringify({ v: 1, id: second.id, ok: false, code: "location" }), true);
  p.advance(1999);
  assert.equal(probes(p).length, 2);
  p.advance(1);
  assert.equal(probes(p).length, 3);
  // Answered with code "location" without the mark: again after 2000 ms.
  receive(JSON.stringify({ v: 1, id: probes(p)[2].id, ok: false, code: "location" }));
  p.advance(2000);
  assert.equal(probes(p).length, 4);
  assert.equal(channel.storagePaused, true);

  // A good answer resumes and asks the sync engine to reconnect; it is not passed on.
  const before = got.length;
  receive(JSON.stringify({ v: 1, id: probes(p)[3].id, ok: true, result: {} }));
  assert.equal(channel.storagePaused, false);
  assert.deepEqual(p.events, [true, false]);
  assert.equal(JSON.stringify(p.syncCalls), '[{"reason":"reconnect"}]');
  assert.equal(got.length, before);
  p.advance(30000);
  assert.equal(probes(p).length, 4, "no probe once resumed");
});

test("a probe answered with another error resumes without a reconnect", () => {
  const p = page(SHELL);
  p.channel();
  const { fn: receive } = p.receiver();
  receive("{}", true);
  p.advance(2000);
  receive(JSON.stringify({ v: 1, id: probes(p)[0].id, ok: false, code: "locked" }));
  assert.equal(p.channel().storagePaused, false);
  assert.deepEqual(p.syncCalls, []);
});

test("a reply that only mentions the probe's id is an ordinary reply", () => {
  const p = page(SHELL);
  const channel = p.channel();
  const got = [];
  channel.onmessage = (e) => got.push(e.data);
  const { fn: receive } = p.receiver();
  receive("{}", true);
  p.advance(2000);
  const id = probes(p)[0].id;
  receive(JSON.stringify({ v: 1, id: "other", note: id }));
  assert.equal(channel.storagePaused, true);
  assert.equal(got.length, 2);
});

test("the probe stops when the page no longer has the channel", () => {
  const p = page(SHELL);
  p.channel();
  p.receiver().fn("{}", true);
  p.window.location.pathname = "/ps/jine.html";
  p.advance(20000);
  assert.equal(probes(p).length, 0);
});

test("a good probe answer after the page lost the channel resumes without a reconnect", () => {
  const p = page(SHELL);
  const channel = p.channel();
  const { fn: receive } = p.receiver();
  receive("{}", true);
  p.advance(2000);
  const id = probes(p)[0].id;
  p.window.location.pathname = "/ps/jine.html";
  receive(JSON.stringify({ v: 1, id, ok: true, result: {} }));
  assert.equal(channel.storagePaused, false);
  assert.deepEqual(p.events, [true, false]);
  assert.deepEqual(p.syncCalls, []);
});
