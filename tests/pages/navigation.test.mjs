// The navigation script the client runs in pages: slot lookup order and the
// skip flag, with the exact script the client builds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, startStack } from "./harness.mjs";

function script(path, skip) {
  return execFileSync(join(buildDir, "tests", "print-navigation-script"), skip ? [path, "skip"] : [path]).toString();
}

describe("navigation script", () => {
  let s;
  before(async () => { s = await startStack({ settings: { remember_login: false, tenant_initialized: true } }); });
  after(async () => { await s.stop(); });

  async function run(startAt, path, skip, setup) {
    await s.page.goto(`${s.url}${startAt}`);
    if (setup) await s.page.evaluate(setup);
    const before = s.page.url();
    await s.page.evaluate(script(path, skip));
    await s.page.waitForURL((u) => u.toString() !== before);
    const u = new URL(s.page.url());
    return u.pathname + u.search;
  }

  it("takes the slot from the body first, then the root, then session storage, then the address", async () => {
    assert.equal(await run("/login?browser_slot=addr", "/login?x=1", false,
      () => { document.body.dataset.browserSessionSlot = " body "; document.documentElement.dataset.browserSessionSlot = "root"; }),
    "/login?x=1&browser_slot=body");
    assert.equal(await run("/login?browser_slot=addr", "/login?x=2", false,
      () => { document.body.dataset.browserSessionSlot = ""; document.documentElement.dataset.browserSessionSlot = "root"; }),
    "/login?x=2&browser_slot=root");
    assert.equal(await run("/login?browser_slot=addr", "/login?x=3", false, () => {
      document.body.dataset.browserSessionSlot = "";
      sessionStorage.setItem("morvia-browser-session-slot:" + location.host, "stored");
    }), "/login?x=3&browser_slot=stored");
    assert.equal(await run("/login?browser_slot=addr", "/login?x=4", false, () => {
      document.body.dataset.browserSessionSlot = "";
      sessionStorage.clear();
    }), "/login?x=4&browser_slot=addr");
  });

  it("replaces a slot the path carried", async () => {
    assert.equal(await run("/login", "/login?browser_slot=old", false,
      () => { document.body.dataset.browserSessionSlot = "new"; }), "/login?browser_slot=new");
  });

  it("skips only when the page already shows the target", async () => {
    await s.page.goto(`${s.url}/login?browser_slot=main`);
    await s.page.evaluate(() => { window.__marker = 1; });
    await s.page.evaluate(script("/login", true));
    await s.page.waitForTimeout(300);
    assert.equal(await s.page.evaluate(() => window.__marker), 1, "the skip flag leaves the current page alone");
    await Promise.all([s.page.waitForEvent("load"), s.page.evaluate(script("/login", false))]);
    assert.equal(await s.page.evaluate(() => window.__marker), undefined, "without it the page loads again");
  });
});
