(() => {
  const w = window.chrome && window.chrome.webview;
  if (!w || window.__morviaCalls) return;
  const calls = { next: 1, pending: new Map() };
  Object.defineProperty(window, "__morviaCalls", { value: calls });
  w.addEventListener("message", (event) => {
    const m = event.data;
    if (!m || typeof m !== "object" || !calls.pending.has(m.id)) return;
    const settle = calls.pending.get(m.id);
    calls.pending.delete(m.id);
    if (typeof m.error === "string") settle.reject(new Error(m.error)); else settle.resolve();
  });
  calls.call = (name, args) => new Promise((resolve, reject) => {
    const id = calls.next++;
    calls.pending.set(id, { resolve, reject });
    w.postMessage({ id, name, args });
  });
})();
