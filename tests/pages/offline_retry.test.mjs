// The script the client runs on a wake or a network change: on the proxy's
// real offline page it asks the site again at once, as Retry does; while the
// page is already asking, and on any other page, it does nothing.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { sourceDir, startStack } from "./harness.mjs";

const retryScript = readFileSync(join(sourceDir, "windowsapp", "proxy", "resources", "offline_retry.js"), "utf8");

describe("offline page retry script", () => {
  let s;
  const asked = [];
  before(async () => {
    s = await startStack({ settings: { remember_login: false, tenant_initialized: true } });
    s.page.on("request", (r) => { if (r.url().includes("/__desktop/reachable")) asked.push(new URL(r.url()).search); });
  });
  after(async () => { await s.stop(); });

  it("does nothing on a page that is not the offline page", async () => {
    await s.page.goto(`${s.url}/login`);
    asked.length = 0;
    await s.page.evaluate(retryScript);
    await s.page.waitForTimeout(300);
    assert.deepEqual(asked, []);
  });

  it("asks the site at once on the offline page, once while an answer is awaited", async () => {
    await s.stopSite();
    await s.page.goto(`${s.url}/login`);
    await s.page.waitForSelector("#morvia-offline-retry");
    asked.length = 0;
    // Hold the answer, so the page is still asking when the script runs again.
    let release, answered;
    const held = new Promise((r) => { release = r; });
    const passedOn = new Promise((r) => { answered = r; });
    await s.page.route("**/__desktop/reachable*", async (route) => { await held; await route.continue(); answered(); });
    const first = s.page.waitForRequest((r) => r.url().includes("/__desktop/reachable"));
    await s.page.evaluate(retryScript);
    await first;
    assert.equal(await s.page.locator("#morvia-offline-retry").isDisabled(), true);
    await s.page.evaluate(retryScript);
    await s.page.waitForTimeout(300);
    assert.deepEqual(asked, ["?retry=1"]);
    release();
    await passedOn;
    await s.page.unroute("**/__desktop/reachable*");
    // The site is still away: the page waits again, with Retry usable.
    await s.page.waitForFunction(() => !document.getElementById("morvia-offline-retry").disabled);
  });
});
