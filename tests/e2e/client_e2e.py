"""End-to-end tests of the real client on the real demo site, under Xvfb in a
private D-Bus session with a Secret Service and a StatusNotifier watcher.

Run through tests/e2e/run (CTest label e2e). Screenshots go to
build/e2e-artifacts. MORVIA_KEEP=1 keeps every test's throwaway home (and
the client's log in it); otherwise only a failed test's is kept.
"""
import fcntl
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import ARTIFACTS, CLIENT, DEMO_PASSWORD, SOURCE, TITLE, Client, Home, Screen, TrayItem, wait_for  # noqa: E402

FIXTURES = os.path.join(SOURCE, "tests", "fixtures")
OWN_AGENT = "Morvia-Community-Desktop"  # the client's own requests; the web view's carry its own


def helper(script, ready_line, **kwargs):
    """One of the stand-ins next to this file, once it printed `ready_line`."""
    proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), script)],
                            stdout=subprocess.PIPE, text=True, **kwargs)
    line = proc.stdout.readline().strip()
    if line != ready_line:
        proc.kill()
        raise AssertionError("%s did not start: %r" % (script, line))
    return proc


def stop(proc):
    proc.terminate()
    proc.wait()
    proc.stdout.close()


def end(proc):
    """Ends a process of the test's own: asked first, killed after 10 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HostedSite:
    """The demo site over https as the hosted site, its communities named as
    sub-domains of `domain`. It keeps its port, and its sessions, across
    stop() and start(), as a site that is restarted does."""

    def __init__(self, folder, domain):
        self.domain = domain
        self.ca = os.path.join(folder, "ca.pem")
        subprocess.run([os.path.join(FIXTURES, "make-test-cert.sh"), folder, domain], check=True)
        self.port = free_port()
        self.log = os.path.join(folder, "site.log")
        self.env = {k: v for k, v in os.environ.items() if k != "PELLMAR_LISTEN_FD"}
        self.env.update(PELLMAR_HOST="127.0.0.1", PELLMAR_PORT=str(self.port), MORVIA_TENANT_BASE_DOMAIN=domain,
                        DEMO_TLS_CERT=os.path.join(folder, "server.pem"),
                        DEMO_TLS_KEY=os.path.join(folder, "server.key"),
                        DEMO_SESSIONS_FILE=os.path.join(folder, "sessions.json"), PYTHONDONTWRITEBYTECODE="1")
        open(self.log, "w").close()
        self.site = None
        self.start()

    def start(self):
        """The site, once it listens (told by its first line, not by
        connecting: the site keeps a record of every connection). The log
        goes on where the last run left it."""
        started = len(self.log_text())
        with open(self.log, "a") as log:
            self.site = subprocess.Popen([sys.executable, os.path.join(SOURCE, "demo-site", "app.py")],
                                         cwd=os.path.join(SOURCE, "demo-site"), env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            wait_for("the demo site",
                     lambda: self.site.poll() is not None or "listening on" in self.log_text()[started:])
            if self.site.poll() is not None:
                raise AssertionError("the demo site did not start: " + self.log_text()[started:])
        except BaseException:
            end(self.site)
            raise

    def stop(self):
        end(self.site)

    def host(self, community):
        return "%s.%s:%d" % (community, self.domain, self.port)

    def log_text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def connection(self, community):
        return http.client.HTTPSConnection("%s.%s" % (community, self.domain), self.port, timeout=10,
                                           context=ssl.create_default_context(cafile=self.ca))

    def request(self, community, method, path, body=None):
        """A request of the test's own to the community's site; the reply's
        JSON."""
        conn = self.connection(community)
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body),
                         headers={"Content-Type": "application/json"})
            res = conn.getresponse()
            data = res.read()
            if res.status >= 300:
                raise AssertionError("%s %s: %d" % (method, path, res.status))
            return json.loads(data or b"null")
        finally:
            conn.close()


class SiteBehindSquid(HostedSite):
    """The hosted site with a real squid in front of it whose connections to
    the site leave from 127.0.0.2: whatever the site saw from another
    address came to it directly. Squid resolves `names` (and only those) to
    the site. Both stop at stop()."""

    SQUID_SOURCE = "127.0.0.2"

    def __init__(self, folder, domain, names):
        squid = shutil.which("squid") or "/usr/sbin/squid"
        if not os.access(squid, os.X_OK):
            raise AssertionError("squid is not installed (scripts/install-deps installs it): "
                                 "the proxy test runs the client through a real squid")
        super().__init__(folder, domain)
        ready = os.path.join(folder, "squid-ready")
        self.squid = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "forward_proxy.py"),
                                       "--outgoing-address", self.SQUID_SOURCE, ready] + names,
                                      stdin=subprocess.DEVNULL)
        try:
            wait_for("squid", lambda: os.path.exists(ready) or self.squid.poll() is not None, timeout=40)
            if self.squid.poll() is not None:
                raise AssertionError("squid did not start (tests/fixtures/forward_proxy.py ended with %s)"
                                     % self.squid.returncode)
            with open(ready) as f:
                self.proxy = dict(line.strip().split("=", 1) for line in f if "=" in line)
        except BaseException:
            self.stop()
            raise

    def squid_log(self):
        """Squid's access log: one [client, result, method, target, hierarchy]
        per request or tunnel, written when it ends."""
        try:
            with open(self.proxy["MORVIA_PROXY_LOG"]) as f:
                return [[fields[2], fields[3], fields[5], fields[6], fields[8]]
                        for fields in (line.split() for line in f) if len(fields) >= 9]
        except FileNotFoundError:
            return []

    def connection(self, community):
        """Through squid, like the client's."""
        host, port = self.proxy["MORVIA_PROXY_OPEN"].rsplit(":", 1)
        conn = http.client.HTTPSConnection(host, int(port), timeout=10,
                                           context=ssl.create_default_context(cafile=self.ca))
        conn.set_tunnel("%s.%s" % (community, self.domain), self.port)
        return conn

    def stop(self):
        end(self.squid)
        super().stop()


class DesktopClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.screen = Screen()
        cls.start_watcher()

    @classmethod
    def tearDownClass(cls):
        cls.stop_watcher()

    @classmethod
    def start_watcher(cls):
        """The panel's StatusNotifier watcher (and host) comes up (unless it runs)."""
        if getattr(cls, "watcher", None) and cls.watcher.poll() is None:
            return
        cls.watcher = helper("sni_watcher.py", "watching")

    @classmethod
    def stop_watcher(cls):
        """The panel goes, and with it the watcher's name."""
        cls.watcher.terminate()
        cls.watcher.wait()
        cls.watcher.stdout.close()

    def setUp(self):
        self.home = Home()
        self.clients = []

    def failed(self):
        # tearDown runs as a part of its own, so _outcome.success says
        # nothing about the test; its failures (subtests' too) are in the
        # result already.
        result = self._outcome.result
        return any(t is self or getattr(t, "test_case", None) is self for t, _ in result.failures + result.errors)

    def tearDown(self):
        for c in self.clients:
            c.kill()
        failed = self.failed()
        if not os.environ.get("MORVIA_KEEP") and not failed:
            self.home.cleanup()
            return
        print("kept", self.home.dir, file=sys.stderr)
        if failed:
            # What the client said is what a failure in CI leaves to go on.
            tail = self.home.log_text().splitlines()[-80:]
            print("the client's log, last %d lines:" % len(tail), *tail, sep="\n  ", file=sys.stderr)

    def start(self, *args):
        c = Client(self.home, *args)
        self.clients.append(c)
        return c

    def next_registration(self):
        line = self.watcher.stdout.readline().split()
        self.assertEqual(line[0], "registered")
        return TrayItem(line[1], line[2])

    def log_has(self, text):
        return text in self.home.log_text()

    def installed_copy(self):
        """The client's executable copied outside the build tree, as an
        installed client is (only such a one registers itself); its path."""
        installed = os.path.join(self.home.dir, "installed")
        os.makedirs(installed)
        exe = os.path.join(installed, "morvia-community")
        shutil.copy2(CLIENT, exe)
        return exe

    def default_program(self, mime_types):
        """A stand-in for the user's default program for `mime_types` that
        records what it is given, registered as the desktop does. The
        client's environment that finds it, and a function listing what it
        was given so far."""
        opened = os.path.join(self.home.dir, "opened")
        data = os.path.join(self.home.dir, "data")
        os.makedirs(os.path.join(data, "applications"))
        launcher = os.path.join(self.home.dir, "recorder")
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % opened)
        os.chmod(launcher, 0o755)
        with open(os.path.join(data, "applications", "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nNoDisplay=true\n"
                    "MimeType=%s;\n" % (launcher, ";".join(mime_types)))
        with open(os.path.join(self.home.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join("%s=recorder.desktop\n" % m for m in mime_types))

        def opened_lines():
            try:
                with open(opened) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        return dict(self.home.env(), XDG_DATA_HOME=data), opened_lines

    def notification_service(self):
        """The desktop's notification service, as a stand-in that records
        what it is asked to show and clicks on request (stopped at the end
        of the test)."""
        service = helper("notification_service.py", "ready", stdin=subprocess.PIPE)
        self.addCleanup(lambda: (service.stdin.close(), stop(service)))
        return service

    def start_and_sign_in(self, env=None):
        """A first start that signs in through the window; the client, its
        window and its tray item."""
        client = Client(self.home, env=env)
        self.clients.append(client)
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        tray = self.next_registration()
        wait_for("the sign-in page", lambda: self.log_has('"GET /login?next=%2Fnews HTTP/1.1" 200'))
        time.sleep(1)
        self.screen.sign_in(window, "ada@example.com")
        wait_for("the signed-in page", lambda: self.log_has('"GET /news HTTP/1.1" 200'))
        return client, window, tray

    def test_0_start_failure_box_and_exit_code(self):
        # No application root in the arguments, the working folder or above
        # the executable: one box after the cleanup, then exit code 1.
        proc = subprocess.Popen([CLIENT], cwd=self.home.dir, env=self.home.env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            box = wait_for("the failure box", lambda: self.screen.mapped("Morvia failed to start"))
            self.screen.screenshot("start-failure")
            self.screen.close(box)
            self.assertEqual(proc.wait(timeout=15), 1)
        finally:
            if proc.poll() is None:
                proc.kill()

    def test_1_window_close_second_instance_and_sigterm(self):
        client = self.start()
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        # Centred as the placement rules compute for a 1920 x 1080 work area.
        self.assertEqual(self.screen.geometry(window), (288, 108, 1344, 864))
        # The window shows the application icon: the 256 x 256 PNG inside style2.ico.
        self.assertIn((256, 256), self.screen.icon_sizes(window))
        self.assertNotIn("icon", self.home.log_text())
        self.next_registration()
        wait_for("the sign-in page", lambda: self.log_has('"GET /login?next=%2Fnews HTTP/1.1" 200'))
        time.sleep(1)
        self.screen.screenshot("window-sign-in")

        # A second start with --hidden ends at once, silently.
        second = subprocess.run([CLIENT, "--HIDDEN", self.home.root], env=self.home.env(), timeout=20, capture_output=True)
        self.assertEqual(second.returncode, 0)
        self.assertIsNone(self.screen.mapped("Morvia already running"))
        # Without it, the notice box says so; closing it ends that process with 0.
        third = self.start()
        box = wait_for("the already-running box", lambda: self.screen.mapped("Morvia already running"))
        self.screen.screenshot("already-running")
        self.screen.close(box)
        self.assertEqual(third.proc.wait(timeout=15), 0)

        # The close button hides the window; the client stays.
        self.screen.close(window)
        wait_for("the window to hide", lambda: self.screen.mapped(TITLE) is None)
        time.sleep(1)
        self.assertTrue(client.alive())

        # SIGTERM ends it through quit, with 0, and releases the lock.
        self.assertEqual(client.terminate(), 0)
        with open(os.path.join(self.home.runtime, "MorviaChatDesktopApp.lock")) as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises if still held
        self.assertNotIn("Morvia", client.proc.stderr.read().decode("utf-8", "replace"))

    def test_2_tray_menu_over_dbus(self):
        client = self.start()
        wait_for("the window", lambda: self.screen.mapped(TITLE))
        tray = self.next_registration()
        wait_for("the tray menu", lambda: len(tray.menu_if_ready()) == 6)
        self.assertEqual([label for _, label in tray.menu()],
                         ["Show Morvia", "Hide Morvia", "Start at sign-in", "Uninstall Morvia", "-", "Quit Morvia"])
        self.assertEqual(tray.prop("Title"), TITLE)
        self.assertTrue(tray.prop("IconName").endswith("style2.ico.png"))
        tray.click("Hide Morvia")
        wait_for("the window to hide", lambda: self.screen.mapped(TITLE) is None)
        tray.click("Show Morvia")
        wait_for("the window to show", lambda: self.screen.mapped(TITLE))
        try:
            tray.click("Quit Morvia")
        except Exception as e:  # GLib.Error
            # Quit acts at once: the client may end before its reply to the
            # click leaves the bus. Any other error is a failure.
            self.assertIn("NoReply", str(e))
        self.assertEqual(client.proc.wait(timeout=15), 0)

    def test_3_sign_in_is_captured_and_reused_and_the_dialog_is_reported(self):
        client, window, _ = self.start_and_sign_in()
        creds = os.path.join(self.home.config, "morvia", "credentials.__default__.bin")
        wait_for("the stored credentials", lambda: os.path.exists(creds))
        with open(creds, "rb") as f:
            self.assertNotIn(b"ada@example.com", f.read(), "the credentials are protected")
        self.assertEqual(client.terminate(), 0)

        # The next start signs in by itself (the demo site forgot the session).
        client = self.start()
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        self.next_registration()
        wait_for("the automatic sign-in", lambda: self.log_has("desktop auto login succeeded for tenant __default__"))
        wait_for("the signed-in page", lambda: self.home.log_text().count('"GET /news HTTP/1.1" 200') >= 2)
        time.sleep(1.5)
        self.screen.screenshot("site-with-desktop-sidebar")
        # A keyboard shortcut runs a native command: Alt+2 opens Discover.
        self.screen.focus_and_type(window, [("key", "alt+2")])
        wait_for("the Discover page", lambda: self.log_has('"GET /discover?browser_slot=main HTTP/1.1" 200'))

        # With the window shown, the site's incoming dialog is reported by the
        # bridge script; the window is not moved anywhere.
        client.post_site("/__demo/incoming", {"kind": "video_call", "sender_name": "Grace", "room_name": "Lobby"})
        wait_for("the bridge's report", lambda: self.log_has(
            "incoming desktop request detected: video_call Grace wants to talk in Lobby."), timeout=20)
        self.assertNotIn("GET /chat", self.home.log_text())
        log = self.home.log_text()
        for secret in (DEMO_PASSWORD, "ada@example.com"):
            self.assertNotIn(secret, log)
        self.assertEqual(client.terminate(), 0)

        # Started hidden, an incoming request brings the window up on the
        # chat page, keeping the browser session slot.
        client = self.start("--hidden")
        self.next_registration()
        wait_for("the automatic sign-in", lambda: self.home.log_text().count("desktop auto login succeeded") >= 2)
        time.sleep(2)
        self.assertIsNone(self.screen.mapped(TITLE))
        client.post_site("/__demo/incoming", {"kind": "chat", "sender_name": "Linus", "room_name": "Kernel"})
        wait_for("the window to come up", lambda: self.screen.mapped(TITLE), timeout=20)
        wait_for("the chat page", lambda: self.log_has('"GET /chat?browser_slot=main HTTP/1.1" 200'))
        self.assertTrue(re.search(r"native incoming request detected: id=\d+ kind=chat sender=Linus|"
                                  r"incoming desktop request detected: chat ", self.home.log_text()))
        time.sleep(5)  # the page's own poll shows the dialog on the chat page
        self.screen.screenshot("revealed-chat")
        self.assertEqual(client.terminate(), 0)

    def test_4_uninstall_hands_over_to_the_uninstaller(self):
        # An installed copy: the executable outside the build tree, with a
        # stand-in uninstaller beside it that records how it was started.
        exe = self.installed_copy()
        installed = os.path.dirname(exe)
        record = os.path.join(self.home.dir, "uninstaller-ran")
        with open(os.path.join(installed, "morvia-uninstall"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' % record)
        os.chmod(os.path.join(installed, "morvia-uninstall"), 0o755)
        tmp = os.path.join(self.home.dir, "tmp")
        os.makedirs(tmp)
        env = dict(self.home.env(), TMPDIR=tmp)
        autostart = os.path.join(self.home.config, "autostart", "morvia-community.desktop")
        settings = os.path.join(self.home.config, "morvia", "chat.settings")
        os.makedirs(os.path.dirname(settings))
        with open(settings, "w") as f:
            f.write('{"remember_login": false, "tenant_initialized": true}')

        client = Client(self.home, env=env, program=exe)
        self.clients.append(client)
        wait_for("the window", lambda: self.screen.mapped(TITLE))
        tray = self.next_registration()
        wait_for("the tray menu", lambda: len(tray.menu_if_ready()) == 6)
        wait_for("the autostart entry", lambda: os.path.exists(autostart))

        # "No" changes nothing.
        tray.click("Uninstall Morvia")
        box = wait_for("the question", lambda: self.screen.mapped("Uninstall Morvia"))
        self.screen.screenshot("uninstall-question")
        self.screen.focus_and_type(box, [("key", "Return")])  # the default button is No
        wait_for("the question to close", lambda: self.screen.mapped("Uninstall Morvia") is None)
        time.sleep(0.5)
        self.assertTrue(client.alive())
        self.assertTrue(os.path.exists(autostart) and os.path.exists(settings))

        # "Yes": entry and settings removed, the client ends, the script runs
        # the uninstaller silently and removes itself.
        tray.click("Uninstall Morvia")
        box = wait_for("the question", lambda: self.screen.mapped("Uninstall Morvia"))
        self.screen.focus_and_type(box, [("key", "alt+y")])
        self.assertEqual(client.proc.wait(timeout=15), 0)
        self.assertFalse(os.path.exists(autostart))
        self.assertFalse(os.path.exists(settings))
        wait_for("the uninstaller", lambda: os.path.exists(record), timeout=15)
        with open(record) as f:
            self.assertEqual(f.read().split(), ["/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"])
        wait_for("the script to remove itself", lambda: not os.listdir(tmp))


    def test_5_links_leave_the_app(self):
        # The user's default program for web and mail addresses.
        env, opened_lines = self.default_program(["x-scheme-handler/http", "x-scheme-handler/https",
                                                  "x-scheme-handler/mailto"])

        client, window, _ = self.start_and_sign_in(env)
        site = client.site()
        for url, how in [("https://example.com/guide?token=abc", "open"), ("mailto:help@example.com", "assign"),
                         ("/discover", "open")]:
            client.post_site("/__demo/navigate", {"url": url, "how": how})
        wait_for("the page to fetch the steps", lambda: self.log_has('"GET /__demo/navigate/next HTTP/1.1" 200'),
                 timeout=15)
        time.sleep(1)

        # Within the user's gesture (a key press): a new window to another
        # site and a mail link go to the default program; a new window on
        # the site itself opens in the window.
        self.screen.focus_and_type(window, [("key", "F9")])
        wait_for("the browser", lambda: "https://example.com/guide?token=abc" in opened_lines())
        time.sleep(1.2)  # one program a second, however fast the keys come
        self.screen.focus_and_type(window, [("key", "F9")])
        wait_for("the mail program", lambda: "mailto:help@example.com" in opened_lines())
        self.screen.focus_and_type(window, [("key", "F9")])
        wait_for("the site's own page in the window", lambda: self.log_has('"GET /discover HTTP/1.1" 200'))

        # A script's navigation to another origin (the demo site itself, not
        # through the proxy) is caught by its response, and without the
        # user's gesture it goes nowhere: the page stays, nothing opens.
        time.sleep(1)
        client.post_site("/__demo/navigate", {"url": site + "/static/site.css", "how": "assign-now"})
        wait_for("the script's navigation", lambda: "the page asked without the user" in self.home.log_text(),
                 timeout=20)
        time.sleep(1)
        self.assertEqual(len(opened_lines()), 2, opened_lines())
        log = self.home.log_text()
        self.assertIn("link to https://example.com opened in the default program", log)
        self.assertNotIn("token=abc", log, "the log names only scheme and host")
        self.assertIsNotNone(self.screen.mapped(TITLE), "the window stays")
        self.assertEqual(client.terminate(), 0)

    def test_6_start_at_sign_in_from_the_tray(self):
        # An installed copy (outside the build tree) registers itself; the
        # tray's check item turns that off and on, and the choice outlives
        # a restart.
        exe = self.installed_copy()
        autostart = os.path.join(self.home.config, "autostart", "morvia-community.desktop")
        settings = os.path.join(self.home.config, "morvia", "chat.settings")

        def started():
            client = Client(self.home, "--hidden", program=exe)
            self.clients.append(client)
            tray = self.next_registration()
            wait_for("the tray menu", lambda: len(tray.menu_if_ready()) == 6)
            return client, tray

        client, tray = started()
        wait_for("the autostart entry", lambda: os.path.exists(autostart))
        self.assertEqual(tray.toggle_state("Start at sign-in"), 1)
        tray.click("Start at sign-in")
        wait_for("the entry to go", lambda: not os.path.exists(autostart))
        wait_for("the mark to clear", lambda: tray.toggle_state("Start at sign-in") == 0)
        with open(settings) as f:
            self.assertIn('"start_at_sign_in": false', f.read())
        self.assertEqual(client.terminate(), 0)

        client, tray = started()  # the registration step comes before the tray
        self.assertFalse(os.path.exists(autostart), "off stays off across starts")
        self.assertEqual(tray.toggle_state("Start at sign-in"), 0)
        tray.click("Start at sign-in")
        wait_for("the entry to return", lambda: os.path.exists(autostart))
        wait_for("the mark to return", lambda: tray.toggle_state("Start at sign-in") == 1)
        self.assertEqual(client.terminate(), 0)

    def test_7_incoming_requests_are_notified(self):
        service = self.notification_service()
        client, _, _ = self.start_and_sign_in()
        self.assertEqual(client.terminate(), 0)

        client = self.start("--hidden")
        tray = self.next_registration()
        wait_for("the automatic sign-in", lambda: self.log_has("desktop auto login succeeded"))
        time.sleep(1)
        client.post_site("/__demo/incoming", {"kind": "video_call", "sender_name": "Grace", "room_name": "Lobby"})
        line = service.stdout.readline().split(" ", 2)
        self.assertEqual(line[0], "notify")
        app, icon, summary, body, actions, hints = json.loads(line[2])
        self.assertEqual((app, summary, body), ("Morvia Community", "Video call", "Grace wants to talk in Lobby"))
        self.assertTrue(icon.endswith("style2.ico"), icon)
        self.assertEqual(actions, ["default", "Open"])
        self.assertIn("desktop-entry", hints)
        window = wait_for("the window to come up", lambda: self.screen.mapped(TITLE), timeout=20)
        chats = lambda: self.home.log_text().count('"GET /chat?browser_slot=main HTTP/1.1" 200')  # noqa: E731
        wait_for("the chat page", lambda: chats() >= 1)

        # Elsewhere and put away again: the click on the notification
        # brings the window back on the chat page. (The request is
        # answered first: a page that still sees it pending would bring
        # the window back by itself.)
        client.post_site("/__demo/incoming/clear", {})
        time.sleep(1)
        self.screen.focus_and_type(window, [("key", "alt+2")])
        # Loaded in the window, not just requested: a reveal racing the
        # page's own change would find the old page still there.
        wait_for("the Discover page", lambda: self.log_has('"GET /__demo/echo?loaded=%2Fdiscover HTTP/1.1"'))
        self.screen.close(window)
        wait_for("the window to hide", lambda: self.screen.mapped(TITLE) is None)
        before = chats()
        service.stdin.write("click %s\n" % line[1])
        service.stdin.flush()
        wait_for("the window after the click", lambda: self.screen.mapped(TITLE), timeout=20)
        wait_for("the chat page again", lambda: chats() > before)
        self.assertEqual(client.terminate(), 0)

    def test_8_the_window_comes_back_where_it_was(self):
        settings = os.path.join(self.home.config, "morvia", "chat.settings")
        client = self.start()
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        self.next_registration()
        self.assertEqual(self.screen.geometry(window), (288, 108, 1344, 864), "the default, centred")
        subprocess.run(["xdotool", "windowsize", "--sync", str(window.id), "1100", "700"], check=True)
        subprocess.run(["xdotool", "windowmove", "--sync", str(window.id), "150", "90"], check=True)
        wait_for("the new place", lambda: self.screen.geometry(window) == (150, 90, 1100, 700))
        self.screen.close(window)  # hides it, and keeps where it was
        wait_for("the window to hide", lambda: self.screen.mapped(TITLE) is None)
        with open(settings) as f:
            kept = json.load(f).get("window")
        self.assertEqual(kept, {"x": 150, "y": 90, "width": 1100, "height": 700, "maximized": False})
        self.assertEqual(client.terminate(), 0)

        self.start()
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        self.next_registration()
        wait_for("the kept place", lambda: self.screen.geometry(window) == (150, 90, 1100, 700))

    def test_9_an_unseen_request_badges_the_tray(self):
        client, _, _ = self.start_and_sign_in()
        self.assertEqual(client.terminate(), 0)
        # A desktop that keeps a program in the background from taking the
        # focus: the reveal shows the window, but nobody has looked yet.
        wm = helper("focus_wm.py", "managing")
        classic = helper("xembed_tray.py", "managing")
        try:
            client = self.start("--hidden")
            tray = self.next_registration()
            wait_for("the automatic sign-in", lambda: self.log_has("desktop auto login succeeded"))
            time.sleep(1)
            self.assertEqual(tray.prop("Status"), "Active")
            client.post_site("/__demo/incoming", {"kind": "chat", "sender_name": "Grace", "room_name": "Lobby"})
            window = wait_for("the window to come up", lambda: self.screen.mapped(TITLE), timeout=20)
            wait_for("the badge", lambda: tray.prop("Status") == "NeedsAttention")
            self.assertEqual(tray.prop("Title"), "Morvia Community - Chat: Grace wants to talk in Lobby")
            self.assertIn("activation refused", wm.stdout.readline())

            # The badged picture the panel shows: the icon with a red dot in
            # its lower-right corner, the rest of it unchanged.
            import gi
            gi.require_version("GdkPixbuf", "2.0")
            from gi.repository import GdkPixbuf
            badge_path = tray.prop("AttentionIconName")
            plain = GdkPixbuf.Pixbuf.new_from_file(tray.prop("IconName"))
            badge = GdkPixbuf.Pixbuf.new_from_file(badge_path)
            shutil.copy(badge_path, os.path.join(ARTIFACTS, "tray-icon-badged.png"))
            self.assertEqual((badge.get_width(), badge.get_height()), (plain.get_width(), plain.get_height()))

            def pixel(p, x, y):
                data = p.get_pixels()
                n = p.get_n_channels()
                at = y * p.get_rowstride() + x * n
                return tuple(data[at:at + 3]) + ((data[at + 3],) if n == 4 else (255,))
            w, h = badge.get_width(), badge.get_height()
            r, g, b, a = pixel(badge, int(w * 0.78), int(h * 0.78))
            self.assertEqual(a, 255)
            self.assertTrue(r > 200 and g < 60 and b < 60, (r, g, b))
            self.assertEqual(pixel(badge, w // 4, h // 4), pixel(plain, w // 4, h // 4))

            # The panel goes: the classic icon that takes over keeps the badge.
            self.stop_watcher()
            self.addCleanup(self.start_watcher)
            self.assertEqual(classic.stdout.readline().split()[0], "docked")
            time.sleep(1)  # drawn
            subprocess.run(["convert", self.screen.screenshot("tray-classic-badged"), "-crop", "240x48+0+0",
                            "+repage", os.path.join(ARTIFACTS, "tray-classic-badged.png")], check=True)

            # The user comes to the window: seen, and the badge goes (the
            # panel back to check it).
            self.start_watcher()
            tray = self.next_registration()
            self.assertEqual(tray.prop("Status"), "NeedsAttention")
            self.screen.focus_and_type(window, [])
            wait_for("the badge to go", lambda: tray.prop("Status") == "Active")
            self.assertEqual(tray.prop("Title"), TITLE)
            self.assertEqual(client.terminate(), 0)
        finally:
            stop(wm)
            stop(classic)

    def test_10_the_tray_follows_the_panel(self):
        # An autostart before the panel: no StatusNotifier watcher yet, only
        # a classic system tray.
        self.stop_watcher()
        self.addCleanup(self.start_watcher)
        classic = helper("xembed_tray.py", "managing")
        try:
            client = self.start("--hidden")
            first = classic.stdout.readline().split()
            self.assertEqual(first[0], "docked")
            time.sleep(2)  # drawn
            self.screen.screenshot("tray-classic")

            # The panel comes: the client moves to it and the classic icon goes.
            self.start_watcher()
            tray = self.next_registration()
            self.assertEqual(classic.stdout.readline().split(), ["undocked", first[1]])
            wait_for("the menu on the panel", lambda: len(tray.menu_if_ready()) == 6)
            self.assertEqual(tray.prop("Status"), "Active")

            # The panel goes again: the classic icon takes over.
            self.stop_watcher()
            again = classic.stdout.readline().split()
            self.assertEqual(again[0], "docked")
            self.assertTrue(client.alive())
            self.assertEqual(client.terminate(), 0)
            self.assertEqual(classic.stdout.readline().split(), ["undocked", again[1]])
        finally:
            stop(classic)

    def test_11_zoom_is_kept_and_find_moves_through_the_page(self):
        settings = os.path.join(self.home.config, "morvia", "chat.settings")
        client, window, _ = self.start_and_sign_in()
        # The demo page reports its width in CSS pixels (a zoom changes it)
        # and the selection (find in page moves it) to its echo address.
        widths = lambda: [int(w) for w in re.findall(r'"GET /__demo/echo\?w=(\d+) HTTP', self.home.log_text())]  # noqa: E731
        wait_for("the page's width", widths)
        actual = widths()[-1]

        def zoomed(factor):
            return lambda: abs(widths()[-1] - actual / factor) <= 1

        def kept_zoom():
            with open(settings) as f:
                return json.load(f).get("zoom")
        self.screen.focus_and_type(window, [("key", "ctrl+equal"), ("key", "ctrl+equal")])
        wait_for("125 %", zoomed(1.25))
        self.assertEqual(kept_zoom(), 1.25)
        # Ctrl and the wheel: one notch up, one level in.
        subprocess.run(["xdotool", "mousemove", "--window", str(window.id), "600", "400", "keydown", "ctrl",
                        "click", "4", "keyup", "ctrl"], check=True)
        wait_for("150 %", zoomed(1.5))
        self.screen.focus_and_type(window, [("key", "ctrl+minus")])
        wait_for("back to 125 %", zoomed(1.25))
        self.assertEqual(kept_zoom(), 1.25)
        self.assertEqual(client.terminate(), 0)

        # The next start opens at the kept zoom; Ctrl+0 is actual size again,
        # and the key leaves the settings file.
        before = len(widths())
        client = self.start()
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        self.next_registration()
        wait_for("the page at the kept zoom", lambda: len(widths()) > before and zoomed(1.25)())
        time.sleep(1)
        self.screen.focus_and_type(window, [("key", "ctrl+0")])
        wait_for("actual size", zoomed(1.0))
        self.assertIsNone(kept_zoom())

        # Find in page: typing finds the first match, Enter the next, Shift+Enter
        # the one before; Escape closes the bar.
        found = lambda: re.findall(r'"GET /__demo/echo\?sel=([^&]*)&x=(-?\d+)&y=(-?\d+) HTTP', self.home.log_text())  # noqa: E731
        self.screen.focus_and_type(window, [("key", "ctrl+f"), ("type", "news")])
        wait_for("the first match", lambda: found() and found()[-1][0].lower() == "news")
        first = found()[-1]
        self.screen.screenshot("find-in-page")
        self.screen.focus_and_type(window, [("key", "Return")])
        wait_for("the next match", lambda: found()[-1][0].lower() == "news" and found()[-1] != first)
        self.screen.focus_and_type(window, [("key", "shift+Return")])
        wait_for("the match before", lambda: found()[-1] == first)
        self.screen.focus_and_type(window, [("key", "Escape")])
        self.assertEqual(client.terminate(), 0)

    def test_12_downloads_land_in_downloads_under_a_free_name(self):
        downloads = os.path.join(self.home.dir, "dl")
        os.makedirs(downloads)
        with open(os.path.join(self.home.config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="%s"\n' % downloads)
        with open(os.path.join(downloads, "report.txt"), "w") as f:
            f.write("mine")
        # The file manager, registered for folders.
        env, opened_lines = self.default_program(["inode/directory"])
        service = self.notification_service()
        client, window, _ = self.start_and_sign_in(env)
        for name in ("report.txt", "../../evil.sh"):
            client.post_site("/__demo/navigate", {"url": "/__demo/download?name=" + urllib.parse.quote(name),
                                                  "how": "assign"})
        wait_for("the page to fetch the steps", lambda: self.log_has('"GET /__demo/navigate/next HTTP/1.1" 200'),
                 timeout=15)
        time.sleep(1)

        self.screen.focus_and_type(window, [("key", "F9")])
        line = service.stdout.readline().split(" ", 2)
        self.assertEqual(line[0], "notify")
        _, _, summary, body, actions, _ = json.loads(line[2])
        self.assertEqual((summary, body), ("Downloaded report (1).txt", "Saved in " + downloads))
        self.assertEqual(actions, ["default", "Open"])
        self.screen.focus_and_type(window, [("key", "F9")])
        second = json.loads(service.stdout.readline().split(" ", 2)[2])
        self.assertEqual(second[2], "Downloaded evil.sh")

        self.assertEqual(sorted(os.listdir(downloads)), ["evil.sh", "report (1).txt", "report.txt"])
        with open(os.path.join(downloads, "report.txt")) as f:
            self.assertEqual(f.read(), "mine", "nothing is overwritten")
        for name in ("report (1).txt", "evil.sh"):
            path = os.path.join(downloads, name)
            self.assertEqual(os.path.getsize(path), 1 << 20)
            self.assertEqual(os.stat(path).st_mode & 0o111, 0, "never executable")
        self.assertFalse(os.path.exists(os.path.join(self.home.dir, "evil.sh")))
        self.assertIsNotNone(self.screen.mapped(TITLE), "the page stays")

        # The notification's action opens the folder, never the file.
        service.stdin.write("click %s\n" % line[1])
        service.stdin.flush()
        wait_for("the folder", opened_lines)
        self.assertEqual(opened_lines(), [downloads])  # GIO hands a local folder over as a path
        self.assertIn("download saved: report (1).txt", self.home.log_text())

        # A download the page starts on its own is asked about first, and
        # No (the default) saves nothing.
        time.sleep(6)  # the last key press no longer counts
        client.post_site("/__demo/navigate", {"url": "/__demo/download?name=unasked.bin", "how": "assign-now"})
        box = wait_for("the question", lambda: self.screen.mapped("Download"), timeout=20)
        self.screen.screenshot("download-question")
        self.screen.focus_and_type(box, [("key", "Return")])
        wait_for("the refusal", lambda: "download of unasked.bin refused: the user said no" in self.home.log_text())
        self.assertNotIn("unasked.bin", os.listdir(downloads))
        self.assertEqual(client.terminate(), 0)

    def test_13_what_pages_ask_for(self):
        service = self.notification_service()
        client, window, _ = self.start_and_sign_in()
        reports = lambda key: re.findall(r'"GET /__demo/echo\?%s=([^ ]*) HTTP' % key, self.home.log_text())  # noqa: E731
        time.sleep(1)

        # Notifications: granted to the client's own pages without a
        # question, and shown as the client's own notifications are.
        self.screen.focus_and_type(window, [("key", "F7")])
        wait_for("the answer", lambda: reports("notifications"))
        self.assertEqual(reports("notifications"), ["granted"])
        line = service.stdout.readline().split(" ", 2)
        self.assertEqual(line[0], "notify")
        _, icon, summary, body, actions, _ = json.loads(line[2])
        self.assertEqual((summary, body, actions), ("Lobby", "Grace: are you there?", ["default", "Open"]))
        self.assertTrue(icon.endswith("style2.ico"), icon)
        # Its click brings the hidden window up and reaches the page.
        self.screen.close(window)
        wait_for("the window to hide", lambda: self.screen.mapped(TITLE) is None)
        service.stdin.write("click %s\n" % line[1])
        service.stdin.flush()
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        wait_for("the page to hear the click", lambda: reports("notification") == ["clicked"])

        # Location: asked with the origin named. No (the default) refuses.
        time.sleep(0.5)
        self.screen.focus_and_type(window, [("key", "F4")])
        box = wait_for("the question", lambda: self.screen.mapped("Permission request"))
        self.screen.screenshot("permission-question")
        self.screen.focus_and_type(box, [("key", "Return")])
        wait_for("the refusal", lambda: reports("location") == ["error1"])  # PERMISSION_DENIED
        # The question names the community's own site, not the proxy's
        # origin every community shares.
        sites = re.findall(r"permission to use your location denied for (\S+)\n", self.home.log_text())
        self.assertEqual(len(sites), 1)
        self.assertNotIn("127.0.0.1", sites[0])
        self.assertRegex(sites[0], r"^[a-z0-9-]+(\.[a-z0-9-]+)+$")
        # Yes lets the page go on (no location service here: unavailable,
        # not denied). The page keeps its answer until it loads again.
        pages = self.home.log_text().count('"GET /news HTTP/1.1" 200')
        self.screen.focus_and_type(window, [("key", "F5")])
        wait_for("the page again", lambda: self.home.log_text().count('"GET /news HTTP/1.1" 200') > pages)
        time.sleep(1)
        self.screen.focus_and_type(window, [("key", "F4")])
        box = wait_for("the question again", lambda: self.screen.mapped("Permission request"))
        self.screen.focus_and_type(box, [("key", "alt+y")])
        wait_for("the page to go on", lambda: len(reports("location")) == 2)
        self.assertNotEqual(reports("location")[1], "error1")
        self.assertEqual(client.terminate(), 0)

    def test_14_a_page_reaches_neither_local_services_nor_what_another_community_left(self):
        # Another program's listener on a free port of the loopback address.
        heard = []
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        server.settimeout(0.2)
        stop = threading.Event()

        def listen():
            while not stop.is_set():
                try:
                    conn, _ = server.accept()
                except OSError:
                    continue
                with conn:
                    conn.settimeout(2)
                    try:
                        heard.append(conn.recv(65536).decode("latin-1"))
                    except OSError:
                        heard.append("")
        listener = threading.Thread(target=listen)
        listener.start()
        try:
            client, window, _ = self.start_and_sign_in()
            reports = lambda key: re.findall(r'"GET /__demo/echo\?%s=([^ ]*) HTTP' % key, self.home.log_text())  # noqa: E731
            port = server.getsockname()[1]
            client.post_site("/__demo/navigate", {"how": "embed-now", "url": "http://127.0.0.1:%d" % port})
            wait_for("the page to load what it embeds", lambda: reports("embedded") == ["1"], timeout=20)
            time.sleep(1)
            self.assertEqual(heard, [], "the listener heard the page")

            # What the page keeps in the origin is gone once the user
            # switches to another community in the chooser.
            client.post_site("/__demo/navigate", {"how": "store-now", "value": "first"})
            wait_for("the page to store", lambda: reports("stored") == ["first"], timeout=20)
            fetches = lambda: self.home.log_text().count('"GET /__demo/navigate/next HTTP/1.1" 200')  # noqa: E731
            before = fetches()
            client.post_site("/__demo/navigate", {"url": "/__desktop/tenant?settings=1&return_to=%2Flogin%3Freport_store%3D1",
                                                  "how": "assign"})
            wait_for("the page to fetch the step", lambda: fetches() > before, timeout=15)
            time.sleep(1)
            self.screen.focus_and_type(window, [("key", "F9")])
            time.sleep(2)
            self.screen.screenshot("community-switch")
            self.screen.focus_and_type(window, [("key", "ctrl+a"), ("type", "second"), ("key", "Return")])
            wait_for("the next community's page", lambda: reports("store"), timeout=20)
            self.assertEqual(json.loads(urllib.parse.unquote(reports("store")[0])),
                             {"local": None, "session": None, "databases": []})
            self.assertEqual(heard, [])
            self.assertEqual(client.terminate(), 0)
        finally:
            stop.set()
            listener.join()
            server.close()

    def hosted(self, behind_squid=False):
        """The demo site as the hosted site (stopped at the end of the test),
        behind squid if asked; the client's environment for it (no system
        proxy, no local server) and its command line's arguments (--proxy
        for squid's open port)."""
        folder = os.path.join(self.home.dir, "site")
        os.makedirs(folder)
        if behind_squid:
            site = SiteBehindSquid(folder, "morvia.localhost", ["www.morvia.localhost", "club.morvia.localhost"])
        else:
            site = HostedSite(folder, "morvia.localhost")
        self.addCleanup(site.stop)
        env = {k: v for k, v in self.home.env().items()
               if k != "PELLMAR_DESKTOP_LOCAL_SERVER" and k.lower() not in ("http_proxy", "https_proxy", "all_proxy",
                                                                          "no_proxy")}
        env.update(MORVIA_PUBLIC_BASE_URL="https://" + site.host("www"),
                   MORVIA_TENANT_BASE_DOMAIN="%s:%d" % (site.domain, site.port), SSL_CERT_FILE=site.ca)
        return site, env, ("--proxy", "http://" + site.proxy["MORVIA_PROXY_OPEN"]) if behind_squid else ()

    def choose_community(self, slug):
        """The settings of a user who chose community `slug` before, without
        remembering the sign-in."""
        os.makedirs(os.path.join(self.home.config, "morvia"))
        with open(os.path.join(self.home.config, "morvia", "chat.settings"), "w") as f:
            json.dump({"remember_login": False, "tenant_initialized": True, "tenant_slug": slug}, f)

    def wait_for_chooser(self, window):
        # Its background, in the window's corner, once the page is drawn.
        wait_for("the community chooser", lambda: self.screen.pixel(window, 20, 20) == (11, 21, 38), timeout=30)
        time.sleep(0.5)

    def sign_in_to_hosted_site(self, site, window):
        wait_for("the sign-in page", lambda: '"GET /login?next=%2Fnews HTTP/1.1" 200' in site.log_text())
        time.sleep(1)
        self.screen.sign_in(window, "ada@example.com")
        wait_for("the signed-in page", lambda: '"GET /news HTTP/1.1" 200' in site.log_text())

    def test_15_everything_goes_through_the_configured_proxy(self):
        site, env, proxy = self.hosted(behind_squid=True)
        site_has = lambda text: text in site.log_text()  # noqa: E731

        # No community chosen yet: the chooser, then the community's
        # sign-in page, typed into the window.
        client = Client(self.home, *proxy, env=env)
        self.clients.append(client)
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        self.next_registration()
        self.wait_for_chooser(window)
        self.screen.focus_and_type(window, [("type", "club"), ("key", "Return")])
        self.sign_in_to_hosted_site(site, window)
        self.assertIn("network proxy: http://%s (from the command line)" % site.proxy["MORVIA_PROXY_OPEN"],
                      self.home.log_text())
        # The new session: the client pings the site. (Nothing else of its
        # own pings on this start: there was no saved session to check.)
        wait_for("the presence ping", lambda: ["POST", "/api/mobile/ping", OWN_AGENT] in [
            r[1:] for r in site.request("club", "GET", "/__demo/seen")["requests"]], interval=0.5)
        # The page's WebSocket to its own origin, through the client's
        # loopback proxy and squid to the site and back.
        site.request("club", "POST", "/__demo/navigate", {"how": "websocket-now", "value": "through-squid"})
        wait_for("the WebSocket's echo", lambda: site_has('"GET /__demo/echo?ws=through-squid HTTP/1.1" 200'))
        time.sleep(0.5)
        self.screen.screenshot("proxy-signed-in")
        wait_for("the stored sign-in", lambda: os.path.exists(
            os.path.join(self.home.config, "morvia", "credentials.club.bin")))
        self.assertEqual(client.terminate(), 0)

        # The next start, hidden: the site says the saved session is over,
        # so the client signs in by itself; its poll sees the incoming
        # request and the window comes up on the chat page.
        site.request("club", "POST", "/__demo/config", {"ping_status": 401})
        client = Client(self.home, "--hidden", *proxy, env=env)
        self.clients.append(client)
        self.next_registration()
        wait_for("the automatic sign-in", lambda: self.log_has("desktop auto login succeeded for tenant club"))
        site.request("club", "POST", "/__demo/config", {"ping_status": None})
        site.request("club", "POST", "/__demo/incoming",
                     {"kind": "chat", "sender_name": "Linus", "room_name": "Kernel"})
        wait_for("the window to come up", lambda: self.screen.mapped(TITLE))
        wait_for("the chat page", lambda: site_has('"GET /chat?browser_slot=main HTTP/1.1" 200'))
        self.assertEqual(client.terminate(), 0)

        # Every connection and request the site saw came from squid, and
        # among them each kind the client makes: the web view's through
        # the client's loopback proxy, and the client's own.
        seen = site.request("club", "GET", "/__demo/seen")
        self.assertEqual([r for r in seen["requests"] if r[0] != site.SQUID_SOURCE], [],
                         "requests that reached the site directly")
        self.assertEqual(sorted(set(seen["connections"])), [site.SQUID_SOURCE], "connections from elsewhere")
        made = {(method, target, agent == OWN_AGENT) for _, method, target, agent in seen["requests"]}
        for what, method, target, own in [
                ("the sign-in page", "GET", "/login?next=%2Fnews", False),
                ("the sign-in typed into the window", "POST", "/login", False),
                ("the page's script", "GET", "/static/app.js", False),
                ("the WebSocket", "GET", "/__demo/ws", False),
                ("the page's poll", "GET", "/api/chat/incoming", False),
                ("the chat page", "GET", "/chat?browser_slot=main", False),
                ("the automatic sign-in", "POST", "/login", True),
                ("the incoming poll", "GET", "/api/chat/incoming", True)]:
            self.assertIn((method, target, own), made, what)
        self.assertGreater(len(seen["requests"]), 30)

        # The client asked squid for the site by name; squid found it in its
        # hosts file. One tunnel for each connection the site saw, the last
        # look at the record included (squid writes a tunnel's line when it
        # closes; lines without a request are its starter's checks that it
        # listens).
        hosts = {site.host("www"), site.host("club")}
        tunnels = lambda: [line for line in site.squid_log() if line[2] != "-"]  # noqa: E731
        wait_for("squid's record of every tunnel", lambda: len(tunnels()) >= len(seen["connections"]))
        self.assertEqual(len(tunnels()), len(seen["connections"]), tunnels())
        for client_address, result, method, target, hierarchy in tunnels():
            self.assertEqual((client_address, result, method, hierarchy),
                             ("127.0.0.1", "TCP_TUNNEL/200", "CONNECT", "HIER_DIRECT/127.0.0.1"))
            self.assertIn(target, hosts)

    def test_16_the_choosers_logos_come_through_the_configured_proxy(self):
        # The chooser shows each recent community's logo, which the web view
        # loads from the community's site itself: the web engine must use the
        # proxy the client was told on its command line, not only the
        # system's settings.
        site, env, proxy = self.hosted(behind_squid=True)
        self.choose_community("club")
        client = Client(self.home, *proxy, env=env)
        self.clients.append(client)
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        self.next_registration()
        self.sign_in_to_hosted_site(site, window)
        # The page opens the chooser, as its "Change community" button does.
        site.request("club", "POST", "/__demo/navigate", {"url": "/__desktop/tenant?settings=1&return_to=%2Fnews",
                                                           "how": "assign"})
        wait_for("the page to fetch the step", lambda: "GET /__demo/navigate/next" in site.log_text())
        time.sleep(1)
        self.screen.focus_and_type(window, [("key", "F9")])
        before = len(site.request("club", "GET", "/__demo/seen")["connections"])
        self.wait_for_chooser(window)
        # The logo's connection (the handshake may fail: the web engine does
        # not trust the test's CA, which does not matter here).
        wait_for("the logo's connection",
                 lambda: len(site.request("club", "GET", "/__demo/seen")["connections"]) > before)
        self.screen.screenshot("proxy-chooser-with-logo")
        connections = site.request("club", "GET", "/__demo/seen")["connections"]
        self.assertEqual(sorted(set(connections)), [site.SQUID_SOURCE], "connections from elsewhere")
        self.assertEqual(client.terminate(), 0)

    def test_17_offline_page_and_back(self):
        # The client's offline page stands in for a page the site cannot be
        # reached for, and loads that page by itself once the site is back:
        # at the start, on a reload and on a move to another page.
        site, env, _ = self.hosted()
        self.choose_community("club")

        def offline(window):
            # The offline page's dark background in the window's lower right
            # corner (the site's pages are light there, an error page of the
            # web engine too).
            _, _, w, h = self.screen.geometry(window)
            return self.screen.pixel(window, w - 20, h - 20) == (11, 21, 38)

        def loaded(path):
            # The page's own report that it is the window's, to the site as
            # it runs now (its record starts anew at each start).
            report = "/__demo/echo?loaded=" + urllib.parse.quote(path, safe="")
            return lambda: report in [r[2] for r in site.request("club", "GET", "/__demo/seen")["requests"]]

        site.stop()
        client = Client(self.home, env=env)
        self.clients.append(client)
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        self.next_registration()
        wait_for("the offline page at the start", lambda: offline(window), timeout=30)
        self.assertIn("desktop proxy error: ", self.home.log_text())
        self.assertIsNone(self.screen.mapped("Morvia failed to start"))
        self.screen.screenshot("offline-at-start")
        # Its first try (after 2 s) finds the site still down, the next one
        # (4 s later) finds it back.
        time.sleep(3)
        site.start()
        self.sign_in_to_hosted_site(site, window)
        wait_for("the signed-in page", loaded("/news"), interval=0.5)

        for what, key, path in [("a reload", "F5", "/news"), ("another page", "alt+2", "/discover")]:
            with self.subTest(what):
                site.stop()
                self.screen.focus_and_type(window, [("key", key)])
                wait_for("the offline page after " + what, lambda: offline(window))
                if key == "F5":
                    time.sleep(0.5)
                    self.screen.screenshot("offline-page")
                site.start()
                # No click, no key: the page the user wanted comes.
                wait_for("the page the user wanted after " + what, loaded(path), interval=0.5)
                wait_for("the page drawn", lambda: not offline(window))
                if key == "F5":
                    time.sleep(0.5)
                    self.screen.screenshot("offline-back")
        self.assertTrue(client.alive())
        self.assertEqual(client.terminate(), 0)

    def test_18_waking_and_the_network_coming_back_check_at_once(self):
        # Stand-ins for logind and NetworkManager on the test's bus, which
        # the client takes for the system bus; GIO's network monitor asked
        # for its NetworkManager backend (the one it picks on a desktop with
        # NetworkManager).
        services = helper("system_services.py", "ready", stdin=subprocess.PIPE)
        self.addCleanup(lambda: (services.stdin.close(), stop(services)))

        def send(command):
            services.stdin.write(command + "\n")
            services.stdin.flush()
            self.assertEqual(services.stdout.readline().strip(), "done " + command)

        site, env, _ = self.hosted()
        env.update(DBUS_SYSTEM_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"],
                   GIO_USE_NETWORK_MONITOR="networkmanager")
        client = Client(self.home, env=env)
        self.clients.append(client)
        window = wait_for("the window", lambda: self.screen.mapped(TITLE))
        self.next_registration()
        self.wait_for_chooser(window)
        self.screen.focus_and_type(window, [("type", "club"), ("key", "Return")])
        self.sign_in_to_hosted_site(site, window)
        wait_for("the stored sign-in", lambda: os.path.exists(
            os.path.join(self.home.config, "morvia", "credentials.club.bin")))
        own_polls = lambda: [r for r in site.request("club", "GET", "/__demo/seen")["requests"]  # noqa: E731
                             if r[1:] == ["GET", "/api/chat/incoming", OWN_AGENT]]
        wait_for("the client's own poll", own_polls, interval=0.5)

        for run, (what, commands, line) in enumerate([
                ("a resume", ["resume"], "checking the site now: the machine resumed"),
                ("the network back", ["network-down", "network-up"], "checking the site now: the network changed")],
                start=1):
            with self.subTest(what):
                # The site goes away; the client's loops back off (tries
                # 2 s, then 4 s after the first failure, then wait 8 s).
                site.stop()
                wait_for("the site missed", lambda: self.home.log_text().count("] site unreachable: ") == run,
                         timeout=20)
                time.sleep(8)
                # Back, but with its sessions gone: the saved one is over.
                os.remove(site.env["DEMO_SESSIONS_FILE"])
                site.start()
                self.assertEqual(own_polls(), [], "nothing of the client's own reached the new site yet")
                for command in commands:
                    send(command)
                # Without the wake the next try would come 5 s or more from
                # now; it comes at once, and the session is signed in again.
                wait_for("the poll after " + what, own_polls, timeout=3.5, interval=0.2)
                wait_for("the automatic sign-in after " + what,
                         lambda: self.home.log_text().count("desktop auto login succeeded for tenant club") == run)
                self.assertEqual(self.home.log_text().count(line), 1, self.home.log_text())
                wait_for("the line that the site is back",
                         lambda: self.home.log_text().count("] site reachable again after ") == run)
        self.assertTrue(client.alive())
        self.assertEqual(client.terminate(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
