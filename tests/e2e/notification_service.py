"""A stand-in for the desktop's notification service
(org.freedesktop.Notifications) on the test's session bus.

Prints "ready" once it owns the name, then one line per notification:
"notify <id> <json of [app_name, app_icon, summary, body, actions, hints]>".
A line "click <id>" on its standard input emits ActionInvoked(id, "default")
as a desktop does when the user clicks the notification.
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"
next_id = [1]


def on_call(conn, sender, path, interface, method, params, invocation):
    if method == "Notify":
        app, _replaces, icon, summary, body, actions, hints, _timeout = params.unpack()
        ident = next_id[0]
        next_id[0] += 1
        print("notify %d %s" % (ident, json.dumps([app, icon, summary, body, actions, sorted(hints)])), flush=True)
        invocation.return_value(GLib.Variant("(u)", (ident,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "morvia-tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object(PATH, node.interfaces[0], on_call, None, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())

    def read_commands():
        for line in sys.stdin:
            parts = line.split()
            if len(parts) == 2 and parts[0] == "click":
                ident = int(parts[1])
                GLib.idle_add(lambda: bus.emit_signal(None, PATH, NAME, "ActionInvoked",
                                                      GLib.Variant("(us)", (ident, "default"))) and False)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
