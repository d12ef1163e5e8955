// Starts the real lorivan-webmail for a Node test and launches Chromium that trusts it.
// Other areas' browser tests may use it too.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.LORIVAN_CHROMIUM || "/usr/lib/chromium/chromium";

async function waitForReady(file, child) {
  for (let i = 0; i < 1000; i++) {
    if (child.exitCode !== null) throw new Error("lorivan-webmail exited with " + child.exitCode);
    try {
      return JSON.parse(fs.readFileSync(file, "utf8"));
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  throw new Error("lorivan-webmail did not become ready");
}

// Returns { ready, password, control(method, path, body), stop() }.
export async function startWebmail(extraArgs = []) {
  const binDir = process.env.LORIVAN_BIN_DIR;
  if (!binDir) throw new Error("LORIVAN_BIN_DIR is not set");
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "lorivan-webmail-node-"));
  const password = "pw-" + randomBytes(12).toString("hex");
  const child = spawn(path.join(binDir, "lorivan-webmail"), ["--state-dir", stateDir, "--exit-with-parent", ...extraArgs], {
    env: { ...process.env, LORIVAN_WEBMAIL_PASSWORD: password },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const ready = await waitForReady(path.join(stateDir, "ready.json"), child);
  return {
    ready,
    password,
    async control(method, route, body) {
      const response = await fetch(ready.control_url + route, {
        method,
        headers: { "X-Control-Token": ready.control_token, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const reply = await response.json();
      if (!reply.ok) throw new Error(`control ${route}: ${reply.error}`);
      return reply.result;
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await exited;
      }
      fs.rmSync(stateDir, { recursive: true, force: true });
    },
  };
}

// Headless Chromium with the server's certificate accepted and its host names mapped.
export function launchTrustingChromium(ready) {
  const args = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
    `--ignore-certificate-errors-spki-list=${ready.spki}`,
    `--host-resolver-rules=${ready.host_resolver_rules}`,
  ];
  if (typeof process.geteuid === "function" && process.geteuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: CHROMIUM, args, headless: true });
}
