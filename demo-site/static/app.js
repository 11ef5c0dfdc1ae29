// Page script of the demo community site: dialogs open and close like the
// real site's (class "is-open" plus aria-hidden), and the preferences form is
// rendered afresh from its template each time it opens, as the real site does.
(function () {
  var prefsTemplate = document.getElementById("preferences-form-template");
  function open(modal) {
    modal.classList.add("is-open");
    modal.setAttribute("aria-hidden", "false");
  }
  function close(modal) {
    modal.classList.remove("is-open");
    modal.setAttribute("aria-hidden", "true");
  }
  document.addEventListener("click", function (event) {
    var opener = event.target.closest("[data-modal-open]");
    if (opener) {
      var modal = document.getElementById(opener.getAttribute("data-modal-open"));
      if (modal) {
        var form = modal.querySelector(".preferences-form");
        if (form && prefsTemplate) {
          form.replaceWith(prefsTemplate.content.firstElementChild.cloneNode(true));
        }
        open(modal);
      }
      return;
    }
    var closer = event.target.closest("[data-modal-close]");
    if (closer) close(closer.closest(".modal"));
    if (event.target.closest("[data-open-chat-launcher]")) window.location.assign("/chat");
  });
  // Shows a queued incoming request in the dialog, as the real site does.
  async function poll() {
    try {
      var res = await fetch("/api/chat/incoming", { credentials: "same-origin", cache: "no-store" });
      if (!res.ok) return;
      var reply = await res.json();
      if (reply && reply.navigate_pending) fetchSteps();
      var request = reply && reply.request;
      var modal = document.getElementById("incoming-chat-modal");
      if (!request || !modal) return;
      var kinds = { audio_call: "Audio call", video_call: "Video call", screen_share: "Screen share" };
      document.getElementById("incoming-chat-eyebrow").textContent = kinds[request.kind] || "Chat";
      document.getElementById("incoming-chat-person").textContent = request.sender_name || "";
      document.getElementById("incoming-chat-copy").textContent =
        (request.sender_name || "Someone") + " wants to talk in " + (request.room_name || "a chat") + ".";
      open(modal);
    } catch (e) {}
  }
  // Test helper of the demo site only: navigation steps queued with POST
  // /__demo/navigate, carried out as a page's own script would. "now" steps
  // run at once, from the poll (no user gesture); the others wait in order
  // for the F9 key, one per press, so they run within the user's gesture.
  var steps = [];
  async function fetchSteps() {
    try {
      for (;;) {
        var res = await fetch("/__demo/navigate/next", { credentials: "same-origin", cache: "no-store" });
        var step = res.ok ? await res.json() : {};
        if (!step.url && !step.how) return;
        if (step.how === "assign-now") window.location.assign(step.url);
        else if (nowSteps[step.how]) nowSteps[step.how](step);
        else steps.push(step);
      }
    } catch (e) {}
  }
  // What a page could do on its own, for the tests of what it reaches: keep
  // data in the origin, say what the origin holds, and load an image, a
  // stylesheet, a fetch and a WebSocket from an address (as a chat message
  // with such content would).
  var nowSteps = {
    "store-now": function (step) {
      localStorage.setItem("demo-left", step.value);
      sessionStorage.setItem("demo-left", step.value);
      var opened = indexedDB.open("demo-" + step.value);
      opened.onsuccess = function () { opened.result.close(); report("stored=" + step.value); };
    },
    "embed-now": function (step) {
      var image = new Image();
      image.src = step.url + "/image.png";
      document.body.appendChild(image);
      var sheet = document.createElement("link");
      sheet.rel = "stylesheet";
      sheet.href = step.url + "/style.css";
      document.head.appendChild(sheet);
      fetch(step.url + "/fetch", { mode: "no-cors", credentials: "include" }).catch(function () {});
      try { new WebSocket(step.url.replace(/^http/, "ws") + "/socket"); } catch (e) {}
      setTimeout(function () { report("embedded=1"); }, 1500);
    },
    // A WebSocket to the page's own origin (as the real site's chat keeps
    // one): sends the step's value and reports what came back.
    "websocket-now": function (step) {
      var socket = new WebSocket(location.origin.replace(/^http/, "ws") + "/__demo/ws");
      socket.onopen = function () { socket.send(step.value); };
      socket.onmessage = function (event) {
        report("ws=" + encodeURIComponent(event.data));
        socket.close();
      };
      socket.onerror = function () { report("ws=error"); };
    },
  };
  function reportStore() {
    indexedDB.databases().then(function (dbs) {
      report("store=" + encodeURIComponent(JSON.stringify({
        local: localStorage.getItem("demo-left"), session: sessionStorage.getItem("demo-left"),
        databases: dbs.map(function (d) { return d.name; }),
      })));
    });
  }
  if (new URLSearchParams(window.location.search).get("report_store")) reportStore();
  document.addEventListener("keydown", function (event) {
    if (event.key !== "F9" || !steps.length) return;
    var step = steps.shift();
    if (step.how === "open") window.open(step.url, "_blank");
    else window.location.assign(step.url);
  });
  // Bench helper of the demo site only: "?tour=/a,/b" visits each listed
  // section in turn, the next one shortly after this page has loaded.
  // "&laps=N" goes round the list N times ("&lap=" carries the whole list),
  // "&pause=MS" waits that long after each load (300 ms unless given).
  var tourParams = new URLSearchParams(window.location.search);
  var tour = tourParams.get("tour");
  if (tour) {
    window.addEventListener("load", function () {
      var rest = tour.split(",");
      var next = rest.shift();
      if (next.charAt(0) !== "/" || next.charAt(1) === "/") return;
      var laps = parseInt(tourParams.get("laps") || "1", 10);
      var pause = parseInt(tourParams.get("pause") || "300", 10);
      var lap = tourParams.get("lap") || tour;
      var query = "?tour=" + rest.join(",");
      if (!rest.length && laps > 1) {
        query = "?tour=" + lap;
        laps -= 1;
      }
      if (tourParams.get("laps")) query += "&lap=" + lap + "&laps=" + laps + "&pause=" + pause;
      setTimeout(function () { window.location.assign(next + query); }, pause);
    });
  }
  // Test hooks: what the page sees of its window and of the selection,
  // reported as the desktop client changes them (a zoom fires "resize" with
  // a new width in CSS pixels; find in page moves the selection).
  function report(what) {
    fetch("/__demo/echo?" + what, { credentials: "same-origin", cache: "no-store" }).catch(function () {});
  }
  var reportedWidth = 0;
  function reportWidth() {
    if (window.innerWidth === reportedWidth) return;
    reportedWidth = window.innerWidth;
    report("w=" + reportedWidth);
  }
  window.addEventListener("resize", reportWidth);
  document.addEventListener("selectionchange", function () {
    var s = window.getSelection();
    if (!s.rangeCount || s.isCollapsed) return;
    var r = s.getRangeAt(0).getBoundingClientRect();
    report("sel=" + encodeURIComponent(String(s)) + "&x=" + Math.round(r.left) + "&y=" + Math.round(r.top));
  });
  // F7 asks to show notifications and shows one; F4 asks where the user
  // is. Each outcome is reported (a click on the notification too).
  document.addEventListener("keydown", function (event) {
    if (event.key === "F7" && window.Notification) {
      Notification.requestPermission().then(function (answer) {
        report("notifications=" + answer);
        if (answer !== "granted") return;
        var shown = new Notification("Lobby", { body: "Grace: are you there?" });
        shown.onclick = function () { report("notification=clicked"); };
      });
    } else if (event.key === "F4" && navigator.geolocation) {
      navigator.geolocation.getCurrentPosition(function () { report("location=given"); },
        function (error) { report("location=error" + error.code); });
    }
  });
  if (document.querySelector(".site-shell") && !/^\/login/.test(location.pathname)) {
    // The page is the window's now (its request alone does not say so).
    report("loaded=" + encodeURIComponent(location.pathname));
    reportWidth();
    poll();
    setInterval(poll, 4000);

  }
})();
