// The desktop markup the proxy adds to site pages: the "Change community"
// panel in the site's preferences dialog.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { screenshot, startStack } from "./harness.mjs";

describe("change community panel", () => {
  let s;
  before(async () => { s = await startStack({ settings: { remember_login: false, tenant_initialized: true } }); });
  after(async () => { await s.stop(); });

  it("appears once before the dialog's actions, also after the form is rebuilt", async () => {
    await s.page.goto(`${s.url}/login?tab=1`);
    assert.equal(await s.page.locator("#morvia-desktop-shell-server-style").count(), 1);
    for (let round = 0; round < 2; round++) {
      // The demo site replaces its preferences form every time it opens.
      await s.page.click('[data-modal-open="preferences-modal"]');
      await s.page.waitForSelector("#preferences-modal .preferences-form [data-desktop-community-settings]");
      const layout = await s.page.evaluate(() => {
        const form = document.querySelector("#preferences-modal .preferences-form");
        const panels = form.querySelectorAll("[data-desktop-community-settings]");
        return {
          count: panels.length,
          beforeActions: panels[0].nextElementSibling === form.querySelector(".actions"),
          strong: panels[0].querySelector(".desktop-community-copy strong").textContent,
          copy: panels[0].querySelector(".desktop-community-copy p").textContent,
          button: panels[0].querySelector("button.button.desktop-community-button").textContent,
        };
      });
      assert.deepEqual(layout, { count: 1, beforeActions: true, strong: "Community",
        copy: "Switch this app to another community.", button: "Change community" });
      if (round === 0) {
        await screenshot(s.page, "site-preferences-panel");
        await s.page.click("#preferences-modal [data-modal-close]");
      }
    }
  });

  it("opens the chooser in settings mode with the return path", async () => {
    await Promise.all([s.page.waitForURL("**/__desktop/tenant**"), s.page.click(".desktop-community-button")]);
    const url = new URL(s.page.url());
    assert.equal(url.pathname, "/__desktop/tenant");
    assert.equal(url.searchParams.get("settings"), "1");
    assert.equal(url.searchParams.get("return_to"), "/login?tab=1");
    assert.equal(await s.page.locator("h1").textContent(), "Change community");
  });
});
