// Harness for page-script tests: the real desktop proxy (build/bench/proxy-runner,
// local mode) in front of the bundled demo site, and Debian's Chromium driven
// by playwright-core. Each stack gets its own settings folder, ports and
// browser profile, and is torn down by stop().
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, "..", "..");
export const buildDir = resolve(process.env.MORVIA_BUILD_DIR || join(sourceDir, "build"));
export const artifactsDir = join(buildDir, "pages-artifacts");

function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

async function waitForPort(port, deadlineMs = 10000) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/login`);
      if (res.status < 500) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`demo site on port ${port} did not start`);
}

function firstLine(child) {
  return new Promise((ok, fail) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const nl = text.indexOf("\n");
      if (nl >= 0) ok(text.slice(0, nl));
    });
    child.once("exit", (code) => fail(new Error(`proxy-runner exited with ${code}`)));
  });
}

// settings: the settings record to start from (written as chat.settings), or null.
// baseDomain: MORVIA_TENANT_BASE_DOMAIN for the proxy (the chooser's preview).
export async function startStack({ settings = null, baseDomain = "hub.example", javaScriptEnabled = true } = {}) {
  const home = mkdtempSync(join(tmpdir(), "morvia-pages-"));
  mkdirSync(join(home, "morvia"), { recursive: true });
  const settingsFile = join(home, "morvia", "chat.settings");
  if (settings) writeFileSync(settingsFile, JSON.stringify(settings, null, 2));

  const sitePort = await freePort();
  const site = spawn("python3", [join(sourceDir, "demo-site", "app.py")], {
    env: { ...process.env, PELLMAR_HOST: "127.0.0.1", PELLMAR_PORT: String(sitePort), PYTHONDONTWRITEBYTECODE: "1" },
    stdio: "ignore",
  });
  await waitForPort(sitePort);

  const runner = spawn(join(buildDir, "bench", "proxy-runner"), ["--upstream", `http://127.0.0.1:${sitePort}`], {
    env: { ...process.env, XDG_CONFIG_HOME: home, MORVIA_TENANT_BASE_DOMAIN: baseDomain },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const { url, bootstrap } = JSON.parse(await firstLine(runner));

  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-quic"],
  });
  const context = await browser.newContext({ viewport: { width: 1460, height: 980 }, javaScriptEnabled });
  const page = await context.newPage();
  // The web view's own way in: the one-time bootstrap address sets the
  // access cookie, then redirects to the proxy's "/".
  const boot = await page.goto(bootstrap);
  if (!boot || !boot.ok()) throw new Error(`bootstrap answered ${boot && boot.status()}`);
  if ((await context.cookies(url)).length === 0) throw new Error("bootstrap set no access cookie");
  const dialogs = [];
  page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });

  return {
    url, page, context, dialogs, sitePort,
    settings: () => JSON.parse(readFileSync(settingsFile, "utf8")),
    // Ends the demo site, so the proxy answers with its offline page.
    async stopSite() {
      if (site.exitCode !== null || site.signalCode !== null) return;
      const gone = new Promise((r) => site.once("exit", r));
      site.kill("SIGTERM");
      await gone;
    },
    async stop() {
      await browser.close();
      runner.kill("SIGTERM");
      site.kill("SIGTERM");
      // Wait only for a runner still running: "exit" is not emitted again.
      if (runner.exitCode === null && runner.signalCode === null) await new Promise((r) => runner.once("exit", r));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const path = join(artifactsDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}
