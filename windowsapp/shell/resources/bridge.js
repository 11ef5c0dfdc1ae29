// Runs in every top-level document before the page's own scripts. Adapts
// the page to the desktop window, keeps the page's presence alive, reports
// the site's incoming chat/call dialog to the client and asks the client for
// window layout refreshes. Every step ignores its own failure.
(function () {
  if (window.__pellmarDesktopBridgeInstalled) {
    return;
  }
  window.__pellmarDesktopBridgeInstalled = true;
  var desktopPresenceTimer = 0;

  var shellTargets = [
    [".site-shell",
      "--site-sidebar-width:clamp(18.5rem,21vw,23.5rem)!important;" +
      "--site-sidebar-collapsed-width:6.4rem!important;" +
      "grid-template-columns:var(--site-sidebar-width) minmax(0,1fr)!important;" +
      "padding-left:.5rem!important;padding-right:.5rem!important;"],
    [".site-header",
      "display:grid!important;position:fixed!important;inset:.5rem auto .5rem .5rem!important;" +
      "width:var(--site-sidebar-width)!important;height:calc(100vh - 1rem)!important;" +
      "max-height:calc(100vh - 1rem)!important;overflow-y:auto!important;overflow-x:hidden!important;"],
    [".site-main", "grid-column:2!important;padding-top:0!important;"],
    [".site-shell.is-sidebar-collapsed",
      "grid-template-columns:var(--site-sidebar-collapsed-width) minmax(0,1fr)!important;"],
    [".site-shell.is-sidebar-collapsed .site-header", "width:var(--site-sidebar-collapsed-width)!important;"]
  ];

  function shellRules() {
    var rules = "";
    for (var i = 0; i < shellTargets.length; i++) {
      var target = shellTargets[i][0];
      rules += "html.morvia-desktop-shell body " + target + ",body.morvia-desktop-shell " + target +
        "{" + shellTargets[i][1] + "}\n";
    }
    return rules;
  }

  function installDesktopShellStyle() {
    try {
      if (!document.getElementById("morvia-desktop-shell-style")) {
        var style = document.createElement("style");
        style.id = "morvia-desktop-shell-style";
        style.textContent = shellRules();
        // Without a head yet the style is dropped; a later call adds it.
        if (document.head) {
          document.head.appendChild(style);
        }
      }
    } catch (e) {}
    try {
      if (document.documentElement) {
        document.documentElement.classList.add("morvia-desktop-shell");
      }
    } catch (e) {}
    try {
      if (document.body) {
        document.body.classList.add("morvia-desktop-shell");
      }
    } catch (e) {}
  }

  function dispatchDesktopLayoutRefresh() {
    try { document.documentElement.getBoundingClientRect(); } catch (e) {}
    try { window.dispatchEvent(new Event("resize")); } catch (e) {}
    try {
      if (window.visualViewport) {
        window.visualViewport.dispatchEvent(new Event("resize"));
      }
    } catch (e) {}
  }

  function requestNativeDesktopLayoutRefresh() {
    try {
      if (typeof window.desktopRefreshLayout === "function") {
        var pending = window.desktopRefreshLayout();
        if (pending && typeof pending.catch === "function") {
          pending.catch(function () {});
        }
      }
    } catch (e) {}
  }

  function refreshBoth() {
    dispatchDesktopLayoutRefresh();
    requestNativeDesktopLayoutRefresh();
  }

  function scheduleDesktopLayoutRefresh(delays) {
    var list = Array.isArray(delays) && delays.length > 0 ? delays : [0, 120, 420, 900];
    refreshBoth();
    try {
      if (typeof window.requestAnimationFrame === "function") {
        window.requestAnimationFrame(refreshBoth);
      }
    } catch (e) {}
    for (var i = 0; i < list.length; i++) {
      try {
        setTimeout(refreshBoth, Math.max(0, Number(list[i]) || 0));
      } catch (e) {}
    }
  }

  function pingDesktopPresence() {
    try {
      var sent = fetch("/api/mobile/ping", {
        method: "POST",
        credentials: "same-origin",
        cache: "no-store",
        keepalive: true
      });
      if (sent && typeof sent.catch === "function") {
        sent.catch(function () {});
      }
    } catch (e) {}
  }

  function startDesktopPresenceHeartbeat() {
    try {
      if (desktopPresenceTimer) {
        clearInterval(desktopPresenceTimer);
      }
    } catch (e) {}
    pingDesktopPresence();
    try {
      desktopPresenceTimer = setInterval(pingDesktopPresence, 45000);
    } catch (e) {}
  }

  function trimmedText(id) {
    var element = document.getElementById(id);
    return element ? String(element.textContent || "").trim() : "";
  }

  function incomingKind(heading) {
    var text = heading.toLowerCase();
    if (text === "audio call") return "audio_call";
    if (text === "video call") return "video_call";
    if (text === "screen share") return "screen_share";
    return "chat";
  }

  function notifyDesktopAboutIncomingRequest() {
    try {
      var modal = document.getElementById("incoming-chat-modal");
      if (!modal) return;
      var open = modal.classList.contains("is-open") || modal.getAttribute("aria-hidden") === "false";
      if (!open) return;
      var kind = incomingKind(trimmedText("incoming-chat-eyebrow"));
      if (typeof window.desktopIncomingRequest !== "function") return;
      var copy = trimmedText("incoming-chat-copy");
      var marker = [kind, trimmedText("incoming-chat-person"), copy].join("|");
      if (marker === window.__pellmarDesktopLastIncomingMarker) return;
      window.__pellmarDesktopLastIncomingMarker = marker;
      var pending = window.desktopIncomingRequest(kind, copy);
      if (pending && typeof pending.catch === "function") {
        pending.catch(function () {});
      }
    } catch (e) {}
  }

  function installDesktopIncomingObserver() {
    try {
      var root = document.body || document.documentElement;
      if (!root) {
        setTimeout(installDesktopIncomingObserver, 250);
        return;
      }
      var observer = new MutationObserver(function () {
        setTimeout(notifyDesktopAboutIncomingRequest, 0);
      });
      observer.observe(root, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
        attributeFilter: ["class", "hidden", "aria-hidden"]
      });
    } catch (e) {}
    notifyDesktopAboutIncomingRequest();
    scheduleDesktopLayoutRefresh([0, 120, 420, 900, 1500]);
  }

  function onShown() {
    installDesktopShellStyle();
    scheduleDesktopLayoutRefresh([0, 120, 420]);
    startDesktopPresenceHeartbeat();
  }

  try {
    window.addEventListener("load", function () {
      installDesktopShellStyle();
      scheduleDesktopLayoutRefresh([0, 120, 420, 900, 1500]);
    }, { once: true });
  } catch (e) {}
  try { window.addEventListener("pageshow", onShown); } catch (e) {}
  try {
    document.addEventListener("visibilitychange", function () {
      if (!document.hidden) onShown();
    });
  } catch (e) {}

  function onReady() {
    installDesktopShellStyle();
    installDesktopIncomingObserver();
    startDesktopPresenceHeartbeat();
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", onReady, { once: true });
  } else {
    onReady();
  }
})();
