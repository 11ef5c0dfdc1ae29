// The page's Notification API on the client's own pages (every top-level
// document here is the desktop proxy's). Permission is granted, and each
// notification is shown by the desktop through desktopShowNotification,
// as the client's own notifications are. A click on one comes back through
// window.__morviaNotificationClicked(id): the object fires "click" (and its
// onclick) as a browser's would.
(() => {
  if (typeof window.desktopShowNotification !== "function") return;
  const shown = new Map(); // id -> notification, the latest few dozen
  let last = 0;
  const fire = (target, type) => {
    const event = new Event(type);
    const handler = target["on" + type];
    if (typeof handler === "function") {
      try { handler.call(target, event); } catch (e) { setTimeout(() => { throw e; }); }
    }
    target.dispatchEvent(event);
  };
  class DesktopNotification extends EventTarget {
    constructor(title, options) {
      super();
      const o = options || {};
      this.title = String(title);
      this.body = o.body === undefined ? "" : String(o.body);
      this.tag = o.tag === undefined ? "" : String(o.tag);
      this.data = o.data === undefined ? null : o.data;
      this.onclick = this.onshow = this.onclose = this.onerror = null;
      const id = String(++last);
      shown.set(id, this);
      if (shown.size > 32) shown.delete(shown.keys().next().value);
      window.desktopShowNotification(id, this.title, this.body)
        .then(() => fire(this, "show"), () => fire(this, "error"));
    }
    close() { fire(this, "close"); }
    static get permission() { return "granted"; }
    static requestPermission(callback) {
      if (typeof callback === "function") callback("granted");
      return Promise.resolve("granted");
    }
  }
  Object.defineProperty(window, "Notification", { value: DesktopNotification, writable: true, configurable: true });
  Object.defineProperty(window, "__morviaNotificationClicked", {
    value: (id) => { const n = shown.get(String(id)); if (n) fire(n, "click"); },
  });
})();
