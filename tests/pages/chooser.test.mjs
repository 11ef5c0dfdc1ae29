// The community chooser page in a real browser: modes, preview, cards,
// the remove dialog, keyboard use and escaping.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { screenshot, startStack } from "./harness.mjs";

const recent = ["north-shore", "", "riverside-runners", "chess-club", "bay-area-makers"];
const seeded = { remember_login: false, tenant_initialized: true, tenant_slug: "north-shore", recent_tenants: recent };

describe("chooser, first choice", () => {
  let s;
  before(async () => { s = await startStack(); });
  after(async () => { await s.stop(); });

  it("focuses and selects the input, shows the first-choice mode", async () => {
    await s.page.goto(`${s.url}/__desktop/tenant?return_to=%2Flogin%3Ffrom%3Dchooser`);
    assert.equal(await s.page.title(), "Choose your community");
    assert.equal(await s.page.locator(".desktop-community-primary").first().textContent(), "Save and continue");
    assert.equal(await s.page.locator("a.desktop-community-secondary").count(), 0);
    assert.equal(await s.page.locator(".desktop-community-history").count(), 0);
    const state = await s.page.evaluate(() => {
      const input = document.activeElement;
      return { id: input.id, start: input.selectionStart, end: input.selectionEnd, value: input.value };
    });
    assert.deepEqual(state, { id: "desktop-community-input", start: 0, end: 3, value: "hub" });
    assert.equal(await s.page.textContent("#desktop-community-preview"), "https://www.hub.example");
    await screenshot(s.page, "chooser-first-choice");
  });

  it("previews addresses as the user types", async () => {
    const cases = [
      ["North Shore", "https://north-shore.hub.example"],
      ["HUB", "https://www.hub.example"],
      ["www.hub.example", "https://www.hub.example"],
      ["https://Club.hub.example", "https://club.hub.example"],
      ["www.club", "https://club.hub.example"],          // the server keeps www-club
      ["a!b", "https://a-b.hub.example"],                // the server gives ab
      ["www", "https://www.hub.example"],
      ["  -x..y-  ", "https://x-y.hub.example"],
      ["", "https://www.hub.example"],
    ];
    for (const [typed, want] of cases) {
      await s.page.fill("#desktop-community-input", typed);
      assert.equal(await s.page.textContent("#desktop-community-preview"), want, typed);
    }
  });

  it("saves with Enter and goes back to the return path", async () => {
    await s.page.fill("#desktop-community-input", "Riverside Runners");
    await Promise.all([s.page.waitForURL("**/login?from=chooser"),
      s.page.press("#desktop-community-input", "Enter")]);
    assert.equal(s.settings().tenant_slug, "riverside-runners");
  });
});

describe("chooser, settings mode with recent communities", () => {
  let s;
  before(async () => { s = await startStack({ settings: seeded }); });
  after(async () => { await s.stop(); });

  it("shows every card, marks the current one and falls back to initials", async () => {
    await s.page.goto(`${s.url}/__desktop/tenant?settings=1&return_to=%2Fchat`);
    assert.equal(await s.page.locator("h1").textContent(), "Change community");
    assert.equal(await s.page.locator("a.desktop-community-secondary").getAttribute("href"), "/chat");
    const names = await s.page.locator(".desktop-community-history-name").allTextContents();
    assert.deepEqual(names, ["North Shore", "Hub", "Riverside Runners", "Chess Club", "Bay Area Makers"]);
    assert.equal(await s.page.locator(".is-current .desktop-community-history-name").textContent(), "North Shore");
    // Branding images live on the site's own hosts, which this machine cannot reach.
    await s.page.waitForFunction(() => document.querySelectorAll(".is-fallback").length === 5);
    assert.equal(await s.page.locator(".is-current .desktop-community-history-initials").textContent(), "NS");
    await screenshot(s.page, "chooser-settings-recent");
    await s.page.setViewportSize({ width: 700, height: 980 });
    await screenshot(s.page, "chooser-settings-narrow");
    await s.page.setViewportSize({ width: 1460, height: 980 });
  });

  it("asks before removing: Cancel, backdrop and Escape keep the card", async () => {
    const backdrop = s.page.locator("#desktop-community-confirm-backdrop");
    const openFor = async (name) => {
      await s.page.click(`[data-remove-community="${name}"]`);
      assert.match(await backdrop.getAttribute("class"), /is-open/);
      assert.equal(await backdrop.getAttribute("aria-hidden"), "false");
    };
    await openFor("chess-club");
    assert.equal(await s.page.textContent("#desktop-community-confirm-copy"), "Chess Club from your recent communities?");
    assert.equal(await s.page.evaluate(() => document.activeElement.id), "desktop-community-confirm-cancel");
    await s.page.keyboard.press("Tab");
    assert.equal(await s.page.evaluate(() => document.activeElement.id), "desktop-community-confirm-remove");
    await s.page.keyboard.press("Tab");
    assert.equal(await s.page.evaluate(() => document.activeElement.id), "desktop-community-confirm-cancel",
      "focus stays in the dialog");
    await screenshot(s.page, "chooser-remove-dialog");

    await s.page.click("#desktop-community-confirm-cancel");
    assert.doesNotMatch(await backdrop.getAttribute("class"), /is-open/);
    await openFor("chess-club");
    await s.page.mouse.click(10, 10); // the backdrop, outside the panel
    assert.doesNotMatch(await backdrop.getAttribute("class"), /is-open/);
    await openFor("chess-club");
    await s.page.keyboard.press("Escape");
    assert.equal(await backdrop.getAttribute("aria-hidden"), "true");
    assert.equal(await s.page.locator('[data-remove-community="chess-club"]').count(), 1);
  });

  it("Remove submits the hidden form and keeps the mode", async () => {
    await s.page.click('[data-remove-community="chess-club"]');
    await Promise.all([s.page.waitForLoadState("load"), s.page.click("#desktop-community-confirm-remove")]);
    await s.page.waitForSelector("h1");
    assert.equal(await s.page.locator('[data-remove-community="chess-club"]').count(), 0);
    assert.equal(await s.page.locator("h1").textContent(), "Change community");
    assert.deepEqual(s.settings().recent_tenants, ["north-shore", "", "riverside-runners", "bay-area-makers"]);
  });
});

describe("chooser without page scripts", () => {
  let s;
  before(async () => { s = await startStack({ settings: seeded, javaScriptEnabled: false }); });
  after(async () => { await s.stop(); });

  it("a card still chooses its community", async () => {
    await s.page.goto(`${s.url}/__desktop/tenant?settings=1&return_to=%2Flogin%3Fcard%3D1`);
    await Promise.all([s.page.waitForURL("**/login?card=1"),
      s.page.click('.desktop-community-history-open[value="riverside-runners"]')]);
    assert.equal(s.settings().tenant_slug, "riverside-runners");
    assert.equal(s.settings().recent_tenants[0], "riverside-runners");
  });
});

describe("chooser with hostile text", () => {
  let s;
  const hostile = '"><img src=x onerror=alert(1)><script>alert(2)</script>';
  before(async () => {
    s = await startStack({ settings: { remember_login: false, recent_tenants: [hostile, "ok"] } });
  });
  after(async () => { await s.stop(); });

  it("shows it as text and runs none of it", async () => {
    const ret = encodeURIComponent('/x"><script>alert(3)</script>');
    const err = encodeURIComponent("<b>bold</b><script>alert(4)</script>");
    await s.page.goto(`${s.url}/__desktop/tenant?return_to=${ret}&error=${err}`);
    await s.page.waitForTimeout(300);
    assert.deepEqual(s.dialogs, []);
    assert.equal(await s.page.textContent(".desktop-community-error"), "<b>bold</b><script>alert(4)</script>");
    assert.equal(await s.page.locator('input[name="return_to"]').first().inputValue(), '/x"><script>alert(3)</script>');
    // Stored entries are normalised to slugs on load, so markup in them never reaches the page.
    assert.deepEqual(await s.page.locator(".desktop-community-history-name").allTextContents(),
      ["Hub", "Img Srcx Onerroralert1scriptalert2script", "Ok"]);
    assert.equal(await s.page.locator("script").count(), 1);
  });
});
