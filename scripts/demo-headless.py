"""The headless demo: runs the real client under Xvfb and photographs it.

1. A first start in hosted mode with nothing chosen shows the community
   chooser (the page a new user sees; it needs no network).
2. A start in local mode on the demo site: the sign-in is typed into the
   window, the signed-in site shows with the desktop sidebar.
3. The window is hidden to the tray (Ctrl+W); an incoming chat queued at the
   demo site brings it back on the chat page.
Each start ends through SIGTERM, as a session logout would end it.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
from desktop import TITLE, Client, Home, Screen, wait_for  # noqa: E402


def main():
    screen = Screen()
    home = Home()
    shots = []
    try:
        env = home.env()
        # 1. Hosted mode, no community chosen yet: the chooser.
        hosted = Client(home, env={k: v for k, v in env.items() if k != "PELLMAR_DESKTOP_LOCAL_SERVER"})
        wait_for("the window", lambda: screen.mapped(TITLE))
        time.sleep(3)
        shots.append(screen.screenshot("demo-1-chooser"))
        hosted.terminate()

        # 2. Local mode on the demo site: sign in through the window.
        client = Client(home)
        window = wait_for("the window", lambda: screen.mapped(TITLE), timeout=40)
        wait_for("the sign-in page", lambda: "GET /login" in home.log_text(), timeout=40)
        time.sleep(1.5)
        screen.sign_in(window, "demo@morvia.example")
        wait_for("the signed-in site", lambda: '"GET /news HTTP/1.1" 200' in home.log_text())
        time.sleep(2)
        shots.append(screen.screenshot("demo-2-site-with-desktop-sidebar"))

        # 3. Hidden to the tray, brought back by an incoming chat.
        screen.focus_and_type(window, [("key", "ctrl+w")])
        wait_for("the window to hide", lambda: screen.mapped(TITLE) is None)
        client.post_site("/__demo/incoming", {"kind": "chat", "sender_name": "Ada", "room_name": "Welcome"})
        wait_for("the window to come back", lambda: screen.mapped(TITLE), timeout=20)
        wait_for("the chat page", lambda: "GET /chat?browser_slot=main" in home.log_text())
        time.sleep(5)
        shots.append(screen.screenshot("demo-3-revealed-chat"))
        code = client.terminate()
        print("The client ended with exit code %d." % code)
        print("Screenshots:")
        for s in shots:
            print("  " + s)
        return 0 if code == 0 else 1
    finally:
        home.cleanup()


if __name__ == "__main__":
    sys.exit(main())
