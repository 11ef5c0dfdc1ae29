"""A classic system tray (the freedesktop XEmbed system tray protocol) for
the end-to-end tests: a visible 240 x 48 strip at the screen's top-left
that docks the icons programs ask it to.

Prints "managing" once it owns the tray selection, then "docked <window>"
and "undocked <window>" as icons arrive and go. Runs until terminated.
"""
from Xlib import X, display, error, protocol

d = display.Display()
screen = d.screen()
root = screen.root
SELECTION = d.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
OPCODE = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
XEMBED = d.intern_atom("_XEMBED")
REQUEST_DOCK, EMBEDDED_NOTIFY = 0, 0

tray = root.create_window(0, 0, 240, 48, 0, screen.root_depth, background_pixel=0x404850,
                          event_mask=X.SubstructureNotifyMask)
tray.set_wm_name("stand-in tray")
tray.map()
tray.set_selection_owner(SELECTION, X.CurrentTime)
root.send_event(protocol.event.ClientMessage(window=root, client_type=d.intern_atom("MANAGER"),
                                             data=(32, [X.CurrentTime, SELECTION, tray.id, 0, 0])),
                event_mask=X.StructureNotifyMask)
d.sync()
print("managing", flush=True)

docked = []
while True:
    e = d.next_event()
    try:
        if e.type == X.ClientMessage and e.client_type == OPCODE and e.data[1][1] == REQUEST_DOCK:
            icon = d.create_resource_object("window", e.data[1][2])
            icon.reparent(tray, 8 + 40 * len(docked), 8)
            icon.configure(width=32, height=32)
            icon.send_event(protocol.event.ClientMessage(window=icon, client_type=XEMBED,
                                                         data=(32, [X.CurrentTime, EMBEDDED_NOTIFY, 0, tray.id, 1])))
            icon.map()
            docked.append(icon.id)
            print("docked", icon.id, flush=True)
        elif e.type in (X.DestroyNotify, X.UnmapNotify) and e.window.id in docked:
            docked.remove(e.window.id)
            print("undocked", e.window.id, flush=True)
    except error.XError:
        pass
