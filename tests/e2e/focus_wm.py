"""A window manager stand-in for the end-to-end tests that maps and places
windows as they ask, but never hands out the focus on a program's request
(_NET_ACTIVE_WINDOW), as desktops with focus-stealing prevention treat a
program in the background. Only the user's own focus change (xdotool
windowfocus) activates a window.

Prints "managing" once it is the window manager, then "activation refused
<window>" for each request it turns down. Runs until terminated; the X
server drops its hold on the screen when it goes.
"""
from Xlib import X, Xatom, display, error

d = display.Display()
root = d.screen().root
atom = d.intern_atom
ACTIVE, CHECK, SUPPORTED = atom("_NET_ACTIVE_WINDOW"), atom("_NET_SUPPORTING_WM_CHECK"), atom("_NET_SUPPORTED")

check = root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent)
check.change_property(CHECK, Xatom.WINDOW, 32, [check.id])
check.change_property(atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, b"focus-refusing stand-in")
root.change_property(CHECK, Xatom.WINDOW, 32, [check.id])
root.change_property(SUPPORTED, Xatom.ATOM, 32, [ACTIVE, CHECK, SUPPORTED])
root.change_attributes(event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
d.sync()  # fails here if another window manager runs
print("managing", flush=True)

FIELDS = [(X.CWX, "x"), (X.CWY, "y"), (X.CWWidth, "width"), (X.CWHeight, "height"),
          (X.CWBorderWidth, "border_width")]
while True:
    e = d.next_event()
    try:
        if e.type == X.MapRequest:
            e.window.map()
        elif e.type == X.ConfigureRequest:
            e.window.configure(**{name: getattr(e, name) for bit, name in FIELDS if e.value_mask & bit})
        elif e.type == X.ClientMessage and e.client_type == ACTIVE:
            print("activation refused", e.window.id, flush=True)
    except error.XError:
        pass  # the window went meanwhile
