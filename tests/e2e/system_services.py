"""Stand-ins for the system services that tell a desktop program about sleep
and the network: logind's manager (org.freedesktop.login1) and
NetworkManager's connectivity (org.freedesktop.NetworkManager), both owned on
the bus this process is started on (the test's session bus; the client is
pointed at it with DBUS_SYSTEM_BUS_ADDRESS, and GIO's network monitor is
asked for its NetworkManager backend with GIO_USE_NETWORK_MONITOR).

Prints "ready" once both names are owned. Then reads commands from standard
input, one per line, and answers each with "done <command>" once sent:

  resume        PrepareForSleep(true), then PrepareForSleep(false)
  network-down  Connectivity = 1 (none)
  network-up    Connectivity = 4 (full)

Runs until its input ends or it is terminated.
"""
import sys

from gi.repository import Gio, GLib

LOGIN1_XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>
"""

NM_XML = """
<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="Connectivity" type="u" access="read"/>
    <property name="State" type="u" access="read"/>
    <property name="NetworkingEnabled" type="b" access="read"/>
    <property name="Metered" type="u" access="read"/>
  </interface>
</node>
"""

NM_PATH = "/org/freedesktop/NetworkManager"
NM_INTERFACE = "org.freedesktop.NetworkManager"
CONNECTIVITY_NONE, CONNECTIVITY_FULL = 1, 4
STATE_DISCONNECTED, STATE_CONNECTED_GLOBAL = 20, 70

state = {"connectivity": CONNECTIVITY_FULL}
owned = set()
bus = None


def nm_properties():
    full = state["connectivity"] == CONNECTIVITY_FULL
    return {"Connectivity": GLib.Variant("u", state["connectivity"]),
            "State": GLib.Variant("u", STATE_CONNECTED_GLOBAL if full else STATE_DISCONNECTED),
            "NetworkingEnabled": GLib.Variant("b", True), "Metered": GLib.Variant("u", 4)}


def on_get(connection, sender, path, interface, prop):
    return nm_properties().get(prop)


def set_connectivity(value):
    state["connectivity"] = value
    bus.emit_signal(None, NM_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                    GLib.Variant("(sa{sv}as)", (NM_INTERFACE, nm_properties(), [])))


def on_command(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    command = line.strip()
    if command == "resume":
        for sleeping in (True, False):
            bus.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                            GLib.Variant("(b)", (sleeping,)))
    elif command == "network-down":
        set_connectivity(CONNECTIVITY_NONE)
    elif command == "network-up":
        set_connectivity(CONNECTIVITY_FULL)
    else:
        print("unknown " + command, flush=True)
        return True
    bus.flush_sync(None)
    print("done " + command, flush=True)
    return True


def on_name(connection, name):
    owned.add(name)
    if len(owned) == 2:
        print("ready", flush=True)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_command)


def main():
    global bus
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/org/freedesktop/login1", Gio.DBusNodeInfo.new_for_xml(LOGIN1_XML).interfaces[0],
                        None, None, None)
    bus.register_object(NM_PATH, Gio.DBusNodeInfo.new_for_xml(NM_XML).interfaces[0], None, on_get, None)
    for name in ("org.freedesktop.login1", "org.freedesktop.NetworkManager"):
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_name, None)
    loop.run()


loop = GLib.MainLoop()

if __name__ == "__main__":
    main()
