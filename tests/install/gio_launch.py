#!/usr/bin/python3
"""Starts a desktop entry the way the desktop does (GIO's GDesktopAppInfo).

Usage: gio_launch.py ENTRY WAIT_FOR
Exits 0 once the started program has written WAIT_FOR (10 s at most); 1 when
GIO rejects the entry, 2 when the launch fails or the file never appears.
"""
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402


def main() -> int:
    entry, wait_for = sys.argv[1], sys.argv[2]
    try:
        info = Gio.DesktopAppInfo.new_from_filename(entry)
    except TypeError:  # the constructor returns NULL for an entry it rejects
        info = None
    if info is None:
        print(f"GIO rejected {entry}")
        return 1
    try:
        info.launch([], None)
    except Exception as e:  # GLib.Error: the program could not be started
        print(f"GIO could not start {entry}: {e}")
        return 2
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(wait_for):
            time.sleep(0.1)  # the program writes it in one go; let it finish
            return 0
        time.sleep(0.05)
    print(f"{wait_for} did not appear")
    return 2


if __name__ == "__main__":
    sys.exit(main())
