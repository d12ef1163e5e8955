// The main window's connection watch script (main/ConnectionWatch.cpp) in a window double:
// one watcher per page, the status packets (their fields, clamping and repeats), the lost
// connection reported once until the state is "ok" again, the background-login request and
// the periodic sync. Timers are Node's mock timers.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";

const root = process.env.LORIVAN_SOURCE_DIR || path.resolve(import.meta.dirname, "../..");
const source = fs.readFileSync(path.join(root, "main/ConnectionWatch.cpp"), "utf8");
const script = source.match(/kWatchScript = R"JS\(([\s\S]*?)\)JS";/)[1];

// A page with the channel and, unless `engine` is null, the sync interface.
function page({ state = { enabled: true, status: "ok", ready: true, missing: 0, pendingCount: 0, lastSyncAt: null },
                engine = true, online = true, paused = false } = {}) {
  const posted = [];
  const syncs = [];
  const target = new EventTarget();
  const window = {
    addEventListener: target.addEventListener.bind(target),
    dispatchEvent: target.dispatchEvent.bind(target),
    VantorelleLorivanOffline: { postMessage: (text) => posted.push(text), storagePaused: paused },
  };
  const p = { posted, syncs, window, state, online };
  if (engine) {
    window.Vantorelle = {
      offline: {
        getState: async () => ({ ...p.state }),
        sync: async (options) => { syncs.push(options.reason); return { status: "ok" }; },
      },
    };
  }
  const context = vm.createContext({
    window, navigator: { get onLine() { return p.online; } }, setTimeout, setInterval, clearTimeout,
    Promise, Date, Number, JSON, CustomEvent, Event,
  });
  p.run = () => vm.runInContext(script, context);
  p.event = (name, detail) => target.dispatchEvent(new CustomEvent(name, { detail }));
  return p;
}

const settle = async () => { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); };

test("one watcher per page, and the first state it reads", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const p = page({ state: { enabled: true, status: "ok", ready: true, missing: 3, pendingCount: 1,
                            lastSyncAt: "2026-12-20T10:00:00.000Z" } });
  p.run();
  p.run();
  await settle();
  assert.deepEqual(p.posted, [`SYNC_STATE/ok/1/3/1/${Date.parse("2026-12-20T10:00:00.000Z")}`]);
});

test("packets clamp what is no safe non-negative integer and are not repeated", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const p = page();
  p.run();
  await settle();
  p.posted.length = 0;
  for (const [state, packet] of [
    [{ status: "syncing", ready: false, missing: -1, pendingCount: 2 ** 53, lastSyncAt: "garbage" }, "SYNC_STATE/syncing/0/0/0/0"],
    [{ status: "syncing", ready: false, missing: 1.5, pendingCount: "7", lastSyncAt: null }, null],  // same packet again
    [{ status: 5, ready: 1, missing: 2 ** 53 - 1, pendingCount: 0 }, `SYNC_STATE/unavailable/1/${2 ** 53 - 1}/0/0`],
  ]) {
    p.event("vantorelle:offline-state", state);
    if (packet) assert.equal(p.posted.at(-1), packet);
  }
  assert.equal(p.posted.length, 2);
  p.event("lorivan-storage", false);
  p.event("lorivan-storage", true);
  assert.equal(p.posted.at(-1), "SYNC_STATE/location/0/0/0/0");
});

test("a paused data disk reports location, a missing engine unavailable", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const paused = page({ paused: true });
  paused.run();
  await settle();
  assert.equal(paused.posted[0].split("/")[1], "location");
  const bare = page({ engine: null });
  bare.run();
  await settle();
  assert.deepEqual(bare.posted, ["SYNC_STATE/unavailable/0/0/0/0"]);
  t.mock.timers.tick(60000);
  await settle();
  assert.equal(bare.posted.length, 1, "nothing to synchronise without the engine");
});

test("the lost connection is reported once, again only after the state was ok", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const p = page({ online: false });
  p.run();
  await settle();
  assert.equal(p.posted.filter((x) => x === "NET_LOST").length, 1, "offline at injection");
  p.window.dispatchEvent(new Event("offline"));
  assert.equal(p.posted.filter((x) => x === "NET_LOST").length, 1);
  p.event("vantorelle:offline-state", { enabled: true, status: "ok" });
  p.window.dispatchEvent(new Event("offline"));
  assert.equal(p.posted.filter((x) => x === "NET_LOST").length, 2);
});

test("an offline state with a copy counts as lost when it lasts 2.5 s", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  for (const [still, lastSyncAt, expected] of [["offline", "2026-12-20T10:00:00Z", 1], ["ok", "2026-12-20T10:00:00Z", 0],
                                                ["offline", null, 0]]) {
    const p = page();
    p.run();
    await settle();
    p.state = { enabled: true, status: still };
    p.event("vantorelle:offline-state", { enabled: true, status: "offline", lastSyncAt });
    t.mock.timers.tick(2499);
    await settle();
    assert.equal(p.posted.includes("NET_LOST"), false);
    t.mock.timers.tick(1);
    await settle();
    assert.equal(p.posted.filter((x) => x === "NET_LOST").length, expected, `${still} ${lastSyncAt}`);
  }
});

test("a background login is asked for only while the browser is online", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const p = page();
  p.run();
  await settle();
  p.online = false;
  p.event("vantorelle:offline-state", { enabled: true, status: "auth_required" });
  assert.equal(p.posted.includes("SYNC_AUTH"), false);
  p.event("vantorelle:offline-state", { enabled: false, status: "auth_required" });
  p.online = true;
  p.event("vantorelle:offline-state", { enabled: false, status: "auth_required" });
  assert.equal(p.posted.includes("SYNC_AUTH"), false, "not for a page without a local profile");
  p.event("vantorelle:offline-state", { enabled: true, status: "auth_required" });
  assert.equal(p.posted.includes("SYNC_AUTH"), true);
});

test("every 20 s the copy synchronises unless a cycle runs or it cannot", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const p = page();
  p.run();
  await settle();
  for (const [status, enabled, runs] of [["ok", true, 1], ["syncing", true, 0], ["full", true, 0],
                                          ["locked", true, 0], ["offline", true, 1], ["ok", false, 0]]) {
    p.syncs.length = 0;
    p.state = { enabled, status };
    t.mock.timers.tick(19999);
    await settle();
    assert.equal(p.syncs.length, 0);
    t.mock.timers.tick(1);
    await settle();
    assert.deepEqual(p.syncs, Array(runs).fill("periodic"), `${status} ${enabled}`);
  }
  // Back online: the loss may be reported again, and the copy synchronises at once.
  p.state = { enabled: true, status: "ok" };
  p.syncs.length = 0;
  p.window.dispatchEvent(new Event("online"));
  await settle();
  assert.deepEqual(p.syncs, ["periodic"]);
});
