// The page side of the WebView2 host's calls (webview2_calls.js) in
// Chromium, with a stand-in for window.chrome.webview that records what the
// page posts and lets the test answer as the host does: {id} resolves the
// call's promise, {id, error} rejects it, anything else changes nothing.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { sourceDir, startStack } from "./harness.mjs";

const calls = readFileSync(join(sourceDir, "windowsapp", "platform", "webview", "resources", "webview2_calls.js"), "utf8");

// What the runtime offers the page: postMessage out, "message" events in.
const standInWebView = `
  window.__posted = [];
  const listeners = [];
  window.chrome = { webview: {
    postMessage(message) { window.__posted.push(message); },
    addEventListener(type, listener) { if (type === "message") listeners.push(listener); },
  } };
  window.__answer = (data) => { for (const l of listeners) l({ data }); };
`;

describe("WebView2 call runtime", () => {
  let s;
  before(async () => {
    s = await startStack({ settings: { remember_login: false, tenant_initialized: true } });
  });
  after(async () => { await s.stop(); });

  async function openPage({ webview = true } = {}) {
    const page = await s.context.newPage();
    page.errors = [];
    page.on("pageerror", (error) => page.errors.push(error.message));
    if (webview) await page.addInitScript(standInWebView);
    await page.addInitScript(calls);
    await page.addInitScript(calls); // injected twice: one runtime
    await page.goto(`${s.url}/login`);
    return page;
  }

  it("settles each call by its own answer and ignores every other message", async () => {
    const page = await openPage();
    const outcome = await page.evaluate(async () => {
      const settled = [];
      const track = (name, promise) =>
        promise.then(() => settled.push(name + " resolved"), (e) => settled.push(name + " rejected: " + e.message));
      const first = track("first", window.__morviaCalls.call("desktopNotify", ["a", "b"]));
      const second = track("second", window.__morviaCalls.call("desktopRaise", []));
      const posted = window.__posted.slice();
      for (const stray of [null, "text", 7, { id: 99 }, { id: String(posted[0].id) }, { error: "no id" }]) {
        window.__answer(stray);
      }
      await new Promise((r) => setTimeout(r, 0));
      const beforeAnswers = settled.slice();
      window.__answer({ id: posted[1].id, error: "expected 1 text arguments" });
      window.__answer({ id: posted[0].id });
      window.__answer({ id: posted[0].id, error: "a second answer" });
      await Promise.all([first, second]);
      return { posted, beforeAnswers, settled };
    });
    assert.deepEqual(outcome.posted, [
      { id: 1, name: "desktopNotify", args: ["a", "b"] },
      { id: 2, name: "desktopRaise", args: [] },
    ]);
    assert.deepEqual(outcome.beforeAnswers, []);
    assert.deepEqual(outcome.settled, ["second rejected: expected 1 text arguments", "first resolved"]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it("stays fixed once installed and is absent outside the host", async () => {
    const page = await openPage();
    const fixed = await page.evaluate(() => {
      const runtime = window.__morviaCalls;
      try { window.__morviaCalls = {}; } catch {}
      return window.__morviaCalls === runtime && typeof runtime.call === "function";
    });
    assert.equal(fixed, true);
    await page.close();

    const outside = await openPage({ webview: false });
    assert.equal(await outside.evaluate(() => typeof window.__morviaCalls), "undefined");
    await outside.close();
  });
});
