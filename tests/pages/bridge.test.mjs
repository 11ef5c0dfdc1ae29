// The desktop bridge script in Chromium, with stand-in page bindings that
// record their calls: install guard, incoming dialog detection and kinds,
// marker de-duplication, presence pings and layout refresh scheduling.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { sourceDir, startStack } from "./harness.mjs";

const bridge = readFileSync(join(sourceDir, "windowsapp", "shell", "resources", "bridge.js"), "utf8");

// Stand-ins for the client's bindings: each returns a promise, as the real
// ones do, and records its call.
const standInBindings = `
  window.__calls = [];
  window.desktopIncomingRequest = function (kind, message) {
    window.__calls.push(["incoming", kind, message]);
    return Promise.resolve();
  };
  window.desktopRefreshLayout = function () {
    window.__calls.push(["refresh"]);
    return Promise.resolve();
  };
`;

describe("desktop bridge script", () => {
  let s;
  let pings = 0;
  before(async () => {
    s = await startStack({ settings: { remember_login: false, tenant_initialized: true } });
    await s.context.route("**/api/mobile/ping", (route) => {
      pings++;
      route.fulfill({ status: 204 });
    });
  });
  after(async () => { await s.stop(); });

  async function openPage({ bindings = true } = {}) {
    const page = await s.context.newPage();
    if (bindings) await page.addInitScript(standInBindings);
    else await page.addInitScript("window.__calls = [];");
    await page.addInitScript(bridge);
    return page;
  }

  async function incomingCalls(page) {
    return page.evaluate(() => window.__calls.filter((c) => c[0] === "incoming"));
  }

  // Returns once the bridge's check of the last DOM change has run: the
  // observer queued it as a 0 ms timer, so a 0 ms timer queued after it
  // fires after it.
  function observerChecked(page) {
    return page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }

  // Polls the ping count until it reaches `n` (or 5 s pass); the caller then
  // asserts the exact count.
  async function pingsReach(page, n) {
    for (let i = 0; i < 100 && pings < n; i++) await page.waitForTimeout(50);
  }

  // Builds (or changes) the site's incoming dialog in the page.
  async function showDialog(page, { heading, person = "Ada", copy = "wants to talk", open = "class" }) {
    await page.evaluate(({ heading, person, copy, open }) => {
      let modal = document.getElementById("incoming-chat-modal");
      if (!modal) {
        modal = document.createElement("div");
        modal.id = "incoming-chat-modal";
        modal.innerHTML = '<p id="incoming-chat-eyebrow"></p><p id="incoming-chat-person"></p><p id="incoming-chat-copy"></p>';
        document.body.appendChild(modal);
      }
      modal.classList.toggle("is-open", open === "class");
      modal.setAttribute("aria-hidden", open === "aria" ? "false" : "true");
      if (heading !== null) modal.querySelector("#incoming-chat-eyebrow").textContent = heading;
      else modal.querySelector("#incoming-chat-eyebrow").remove();
      modal.querySelector("#incoming-chat-person").textContent = person;
      modal.querySelector("#incoming-chat-copy").textContent = copy;
    }, { heading, person, copy, open });
    await observerChecked(page);
  }

  it("reports each open dialog once with its kind", async () => {
    const page = await openPage();
    await page.goto(`${s.url}/login`);
    const table = [
      [" Video Call ", "video_call"],
      ["AUDIO CALL", "audio_call"],
      ["screen share", "screen_share"],
      ["New message", "chat"],
      ["", "chat"],
    ];
    for (const [i, [heading, kind]] of table.entries()) {
      await showDialog(page, { heading, copy: `  request ${i}  ` });
      const calls = await incomingCalls(page);
      assert.deepEqual(calls.at(-1), ["incoming", kind, `request ${i}`], `heading ${JSON.stringify(heading)}`);
    }
    assert.equal((await incomingCalls(page)).length, table.length);

    // The same kind, person and text again (another mutation batch): no call.
    await showDialog(page, { heading: "", copy: "request 4" });
    await page.evaluate(() => document.body.appendChild(document.createElement("span")));
    await observerChecked(page);
    assert.equal((await incomingCalls(page)).length, table.length);
    // A change of person alone is a new request; aria-hidden="false" counts as open.
    await showDialog(page, { heading: "", person: "Grace", copy: "request 4", open: "aria" });
    assert.deepEqual((await incomingCalls(page)).at(-1), ["incoming", "chat", "request 4"]);
    assert.equal((await incomingCalls(page)).length, table.length + 1);
    await page.close();
  });

  it("never reports a closed dialog, and keeps the marker while no binding exists", async () => {
    const page = await openPage({ bindings: false });
    await page.goto(`${s.url}/login`);
    await showDialog(page, { heading: "Video call", open: "none" });
    await showDialog(page, { heading: "Video call", open: "class" }); // open, but no binding yet
    assert.equal(await page.evaluate(() => window.__pellmarDesktopLastIncomingMarker), undefined);
    await page.evaluate(() => {
      window.desktopIncomingRequest = (k, m) => { window.__calls.push(["incoming", k, m]); return Promise.reject(new Error("refused")); };
    });
    await showDialog(page, { heading: "Video call", copy: "now" });
    assert.deepEqual(await incomingCalls(page), [["incoming", "video_call", "now"]], "a rejected promise is ignored");
    await showDialog(page, { heading: "Video call", copy: "closed", open: "none" });
    assert.equal((await incomingCalls(page)).length, 1);
    await page.close();
  });

  it("installs once per document: style, classes, listeners", async () => {
    const page = await openPage();
    pings = 0;
    await page.goto(`${s.url}/login`);
    await pingsReach(page, 2);
    await page.waitForTimeout(200); // room for a third ping, which must not come
    const state = await page.evaluate(() => ({
      styles: document.querySelectorAll("#morvia-desktop-shell-style").length,
      html: document.documentElement.classList.contains("morvia-desktop-shell"),
      body: document.body.classList.contains("morvia-desktop-shell"),
      rule: document.getElementById("morvia-desktop-shell-style").textContent,
    }));
    assert.equal(state.styles, 1);
    assert.ok(state.html && state.body);
    assert.match(state.rule, /html\.morvia-desktop-shell body \.site-header,body\.morvia-desktop-shell \.site-header\{display:grid!important;position:fixed!important;/);
    // The demo site's header becomes the fixed sidebar.
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".site-header")).position), "fixed");

    // Ready and pageshow each start the heartbeat: two pings at load.
    assert.equal(pings, 2);
    await page.evaluate(bridge); // injected a second time: nothing more is installed
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pageshow")));
    await pingsReach(page, 3);
    await page.waitForTimeout(200);
    assert.equal(pings, 3, "one pageshow listener, one ping");
    assert.equal(await page.evaluate(() => document.querySelectorAll("#morvia-desktop-shell-style").length), 1);
    await page.close();
  });

  it("replaces the presence interval instead of doubling it", async () => {
    const page = await openPage();
    await page.clock.install();
    pings = 0;
    await page.goto(`${s.url}/login`);
    await pingsReach(page, 2);
    await page.waitForTimeout(200);
    const atLoad = pings;
    await page.clock.runFor(45000);
    await pingsReach(page, atLoad + 1);
    await page.waitForTimeout(200);
    assert.equal(pings, atLoad + 1, "one interval after two starts");
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pageshow")));
    await page.clock.runFor(45000);
    await pingsReach(page, atLoad + 3);
    await page.waitForTimeout(200);
    assert.equal(pings, atLoad + 3, "the pageshow ping, then one per 45 s");
    await page.close();
  });

  it("refreshes layout at every scheduled moment, with or without the native binding", async () => {
    for (const bindings of [true, false]) {
      const page = await openPage({ bindings });
      await page.addInitScript(() => {
        window.__resizes = 0;
        window.addEventListener("resize", () => { window.__resizes++; });
      });
      await page.goto(`${s.url}/login`);
      await page.waitForTimeout(2500);
      const { resizes, refreshes } = await page.evaluate(() => ({
        resizes: window.__resizes,
        refreshes: window.__calls.filter((c) => c[0] === "refresh").length,
      }));
      // Observer [0,120,420,900,1500], load [0,120,420,900,1500] and
      // pageshow [0,120,420]: each runs at once, on the next frame and per delay.
      assert.equal(resizes, 19, `page resize events (bindings: ${bindings})`);
      assert.equal(refreshes, bindings ? 19 : 0);
      await page.close();
    }
  });
});
