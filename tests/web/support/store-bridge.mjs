// Runs the real store process "LorivanStore" over its pipes for browser tests: length-prefixed
// frames, seven-field requests, replies strictly in order. Its data lives in a private
// temporary home with the file key store.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export class StoreBridge {
  constructor(binDir) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "lorivan-web-store-"));
    this.localAppData = path.join(this.root, "local");
    fs.mkdirSync(this.localAppData, { recursive: true });
    const env = { ...process.env };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    Object.assign(env, {
      LOCALAPPDATA: this.localAppData, XDG_DATA_HOME: path.join(this.root, "data"),
      XDG_CONFIG_HOME: path.join(this.root, "config"), HOME: this.root, LORIVAN_KEYSTORE: "file",
    });
    this.binDir = binDir;
    this.env = env;
    this.waiting = [];
    this.storeMs = 0; // time spent waiting for the store's replies
    this.requests = 0;
    this.start();
    // A scope is 64 lower-case hex digits; one per test run.
    this.scope = (randomUUID() + randomUUID()).replace(/-/g, "");
    this.token = "{" + randomUUID().toUpperCase() + "}";
  }

  start() {
    const child = spawn(path.join(this.binDir, "LorivanStore"), [], { env: this.env, stdio: ["pipe", "pipe", "ignore"] });
    this.child = child;
    this.buffer = Buffer.alloc(0);
    child.stdout.on("data", (chunk) => this.onData(chunk));
    child.on("exit", () => {
      if (this.child !== child) return;
      for (const pending of this.waiting.splice(0)) pending.reject(new Error("store exited"));
    });
  }

  // Kills the store process (as a crash would) and starts a fresh one on the same data:
  // it knows none of the old process's handles and leases.
  async restart() {
    const old = this.child;
    const gone = new Promise((resolve) => old.once("exit", resolve));
    old.kill("SIGKILL");
    await gone;
    for (const pending of this.waiting.splice(0)) pending.reject(new Error("store exited"));
    this.start();
  }

  get dataFolder() {
    return path.join(this.localAppData, "LorivanCEF", "OfflineV1", this.scope);
  }

  onData(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    while (this.buffer.length >= 4) {
      const length = this.buffer.readInt32LE(0);
      if (this.buffer.length < 4 + length) return;
      const text = this.buffer.subarray(4, 4 + length).toString("utf8");
      this.buffer = this.buffer.subarray(4 + length);
      const pending = this.waiting.shift();
      if (pending) pending.resolve(text);
    }
  }

  send(command, payload, { kind = "shell", origin, activation = "0" } = {}) {
    const text = [command, this.token, activation, kind, this.scope, origin, payload].join("|");
    const body = Buffer.from(text, "utf8");
    const head = Buffer.alloc(4);
    head.writeInt32LE(body.length, 0);
    const started = performance.now();
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(Buffer.concat([head, body]));
    }).then((reply) => {
      this.storeMs += performance.now() - started;
      this.requests++;
      return reply;
    });
  }

  close() {
    try {
      this.child.stdin.end();
    } catch {
      // already gone
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// Page-side half: the channel double forwards request envelopes to `__lvStoreSend` and gets
// "head|body" back. This installs the binding on a context for one bridge.
export async function bindStore(context, bridge, origin) {
  await context.exposeBinding("__lvStoreSend", async (_source, text) => bridge.send("RPC", text, { origin }));
}
