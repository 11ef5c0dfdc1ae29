var rawPath = {{path}};
var slotKey = {{slotKey}};
var skipWhenCurrent = {{skip}};
function trimmed(value) {
  return typeof value === "string" ? value.trim() : "";
}
var slot = "";
try {
  slot = trimmed(document.body && document.body.dataset.browserSessionSlot) ||
    trimmed(document.documentElement && document.documentElement.dataset.browserSessionSlot);
} catch (e) {}
if (!slot) {
  try { slot = trimmed(window.sessionStorage.getItem("morvia-browser-session-slot:" + window.location.host)); } catch (e) {}
}
if (!slot) {
  try { slot = trimmed(new URL(window.location.href).searchParams.get(slotKey)); } catch (e) {}
}
var target = rawPath;
try {
  var url = new URL(rawPath, window.location.origin);
  if (slot) url.searchParams.set(slotKey, slot);
  target = url.pathname + url.search + url.hash;
  var here = window.location;
  if (skipWhenCurrent && here.pathname === url.pathname && here.search === url.search && here.hash === url.hash) {
    return;
  }
} catch (e) {
  target = rawPath;
}
window.location.assign(target);
