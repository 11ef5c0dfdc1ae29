"""Helpers for driving the real client under Xvfb: the X window it shows,
its log, the D-Bus tray item, keyboard input and screenshots."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

from Xlib import X, display, protocol

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(os.environ.get("MORVIA_BUILD_DIR", os.path.join(SOURCE, "build")))
CLIENT = os.path.join(BUILD, "windowsapp", "morvia-community")
ARTIFACTS = os.environ.get("MORVIA_SCREENSHOT_DIR", os.path.join(BUILD, "e2e-artifacts"))
TITLE = "Morvia Community"
DEMO_PASSWORD = "morvia-demo"  # the demo site takes any email with it


def wait_for(what, check, timeout=20.0, interval=0.1):
    """Polls `check` until it returns something truthy; fails with `what`."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Screen:
    """The X display the client draws on."""

    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.net_wm_name = self.d.intern_atom("_NET_WM_NAME")
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.wm_protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.wm_delete = self.d.intern_atom("WM_DELETE_WINDOW")

    def title(self, w):
        try:
            prop = w.get_full_property(self.net_wm_name, self.utf8)
            if prop:
                return prop.value.decode("utf-8", "replace")
            name = w.get_wm_name()
            return name.decode() if isinstance(name, bytes) else name
        except Exception:
            return None

    def windows(self, title):
        found = []
        try:
            children = self.root.query_tree().children
        except Exception:
            return found
        for w in children:
            if self.title(w) == title:
                found.append(w)
        return found

    def mapped(self, title):
        for w in self.windows(title):
            try:
                if w.get_attributes().map_state == X.IsViewable:
                    return w
            except Exception:
                pass
        return None

    def icon_sizes(self, w):
        """(width, height) of each picture in the window's _NET_WM_ICON."""
        prop = w.get_full_property(self.d.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
        data = list(prop.value) if prop else []
        sizes = []
        while len(data) >= 2 and data[0] > 0 and data[1] > 0:
            sizes.append((data[0], data[1]))
            data = data[2 + data[0] * data[1]:]
        return sizes

    def geometry(self, w):
        g = w.get_geometry()
        pos = w.translate_coords(self.root, 0, 0)
        return (-pos.x, -pos.y, g.width, g.height)

    def pixel(self, w, x, y):
        """The colour (r, g, b) window `w` shows at (x, y) of its own."""
        data = w.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
        return (data[2], data[1], data[0])  # 24-bit TrueColor: B, G, R, unused

    def close(self, w):
        """The window manager's close button: a WM_DELETE_WINDOW request."""
        event = protocol.event.ClientMessage(window=w, client_type=self.wm_protocols,
                                             data=(32, [self.wm_delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event)
        self.d.flush()

    def focus_and_type(self, w, keys):
        """Gives `w` the keyboard focus and sends xdotool key/type steps."""
        subprocess.run(["xdotool", "windowfocus", "--sync", str(w.id)], check=True)
        for kind, value in keys:
            if kind == "type":
                subprocess.run(["xdotool", "type", "--delay", "20", value], check=True)
            else:
                subprocess.run(["xdotool", "key", value], check=True)

    def sign_in(self, w, email):
        """Types a sign-in into the demo site's focused form in window `w`."""
        self.focus_and_type(w, [("type", email), ("key", "Tab"), ("type", DEMO_PASSWORD), ("key", "Return")])

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        subprocess.run(["import", "-window", "root", path], check=True)
        return path


class Home:
    """A throwaway user: settings, runtime folder, and a copy of the demo site
    as the application root (the client writes its log and icon there)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="morvia-e2e-")
        self.config = os.path.join(self.dir, "config")
        self.runtime = os.path.join(self.dir, "run")
        self.root = os.path.join(self.dir, "app")
        os.makedirs(self.config)
        os.makedirs(self.runtime, mode=0o700)
        shutil.copytree(os.path.join(SOURCE, "demo-site"), self.root,
                        ignore=shutil.ignore_patterns("windowsapp", "__pycache__"))
        self.log = os.path.join(self.root, "windowsapp", "morvia-windowsapp.log")

    def env(self):
        env = dict(os.environ)
        env.update({"XDG_CONFIG_HOME": self.config, "XDG_RUNTIME_DIR": self.runtime,
                    "PELLMAR_DESKTOP_LOCAL_SERVER": "1", "PYTHONDONTWRITEBYTECODE": "1",
                    # no accessibility bus: nothing here reads it
                    "NO_AT_BRIDGE": "1"})
        return env

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    def __init__(self, home, *args, env=None, program=CLIENT):
        self.home = home
        self.proc = subprocess.Popen([program, *args, home.root], env=env or home.env(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def site(self):
        """The demo site's address, from the client's log."""
        m = re.findall(r"desktop upstream mode: local server \((http://127\.0\.0\.1:\d+)\)", self.home.log_text())
        return m[-1] if m else None

    def post_site(self, path, body):
        req = urllib.request.Request(self.site() + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as res:
            return json.loads(res.read() or b"null")

    def alive(self):
        return self.proc.poll() is None

    def terminate(self, timeout=15):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()


class TrayItem:
    """The client's StatusNotifier item and its menu, driven over D-Bus as a
    panel would drive them."""

    def __init__(self, bus_name, path):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.name = bus_name
        self.path = path

    def _call(self, path, interface, method, args, reply):
        v = self.bus.call_sync(self.name, path, interface, method, args, self.GLib.VariantType.new(reply),
                               self.Gio.DBusCallFlags.NONE, 10000, None)
        return v.unpack()

    def prop(self, name):
        return self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                          self.GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def menu(self):
        """[(id, label)] of the menu's entries, top to bottom (separators as "-")."""
        _, layout = self._call(self.prop("Menu"), "com.canonical.dbusmenu", "GetLayout",
                               self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            ident, props = child[0], child[1]
            entries.append((ident, "-" if props.get("type") == "separator" else props.get("label", "")))
        return entries

    def toggle_state(self, label):
        """The check mark of the entry `label`: 1 on, 0 off, -1 none."""
        _, layout = self._call(self.prop("Menu"), "com.canonical.dbusmenu", "GetLayout",
                               self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        for child in layout[2]:
            if child[1].get("label") == label:
                return child[1].get("toggle-state", -1)
        raise KeyError(label)

    def menu_if_ready(self):
        """The menu, or [] while the item has not exported it yet."""
        try:
            return self.menu()
        except self.GLib.Error:
            return []

    def click(self, label):
        ident = next(i for i, text in self.menu() if text == label)
        self._call(self.prop("Menu"), "com.canonical.dbusmenu", "Event",
                   self.GLib.Variant("(isvu)", (ident, "clicked", self.GLib.Variant("i", 0), 0)), "()")
