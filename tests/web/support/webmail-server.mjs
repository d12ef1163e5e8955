// Starts the substitute web mail server (tools/webmail, "lorivan-webmail") for browser tests
// and logs a browser context in through the real login form.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export async function startWebmail(binDir, extraArgs = []) {
  const password = "pw-" + randomBytes(12).toString("hex");
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "lorivan-web-webmail-"));
  const child = spawn(path.join(binDir, "lorivan-webmail"), ["--state-dir", stateDir, "--exit-with-parent", ...extraArgs], {
    env: { ...process.env, LORIVAN_WEBMAIL_PASSWORD: password },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const file = path.join(stateDir, "ready.json");
  let ready = null;
  for (let i = 0; i < 500 && !ready; i++) {
    if (child.exitCode !== null) throw new Error("lorivan-webmail exited with " + child.exitCode);
    try {
      ready = JSON.parse(fs.readFileSync(file, "utf8"));
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  if (!ready) throw new Error("lorivan-webmail did not become ready");
  return {
    ready,
    browserArgs: [`--ignore-certificate-errors-spki-list=${ready.spki}`, `--host-resolver-rules=${ready.host_resolver_rules},MAP * ~NOTFOUND`],
    async control(method, pathname, body) {
      const response = await fetch(ready.control_url + pathname, {
        method,
        headers: { "X-Control-Token": ready.control_token, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!response.ok) throw new Error(`control ${pathname}: ${response.status}`);
      return response.json();
    },
    async login(context, user = "demo") {
      const page = await context.newPage();
      await page.goto(ready.origin + "/ps/");
      await page.fill("input[name=login]", user);
      await page.fill("input[name=password]", password);
      await Promise.all([page.waitForURL("**/ps/plugin-email-klient-schranka.php"), page.click("form#login-form button[type=submit]")]);
      await page.close();
    },
    stop() {
      child.kill("SIGTERM");
      fs.rmSync(stateDir, { recursive: true, force: true });
    },
  };
}
