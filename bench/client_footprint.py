"""Start time, memory and idle cost of the client beside a browser app window.

Run by bench/client-footprint (under Xvfb, in a private D-Bus session with a
Secret Service). For each mode, local (the client starts the demo site
itself) and hosted (the demo site over https on a community sub-domain of
morvia.localhost, trusted through SSL_CERT_FILE), the client and Chromium in
--app mode are started N times each, alternately, on the same site, and for
each start this measures:

- window: seconds from the start to the first top-level window of at least
  300x200 being mapped (an X MapNotify);
- request: seconds from the start to the site's first page request (not a
  static file, not an API call);
- PSS per process kind, 10 s after the start with nothing done, and again
  after signing in and visiting every section of the site (the demo site's
  tour: one section after another, each once it has loaded).

The median of the N starts is printed per figure, then client/Chromium
ratios. Last, per mode, the client's idle cost: with its window hidden to
the tray for IDLE seconds, wake-ups per second (context switches of every
thread) and CPU milliseconds per minute, per process and for the threads
that woke most.

With --long VIEWS, instead: one hosted-mode client, signed in, tours the
site's sections round and round for VIEWS page views (each a top-level load
through the client's proxy); PSS per process kind is sampled eight times on
the way, and the least-squares slope of each kind's memory over the page
views after the first sample (MB per thousand page views) is printed: the
figure that tells whether weeks of use make the client grow.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from desktop import CLIENT, SOURCE, TITLE, Home, Screen, wait_for  # noqa: E402
from Xlib import X, display  # noqa: E402

DOMAIN = "morvia.localhost"
SITE = os.path.join(SOURCE, "demo-site", "app.py")
CLK = os.sysconf("SC_CLK_TCK")
# A site request that is a page, not a file or a call of the page's script.
PAGE_REQUEST = re.compile(r'"GET (/(?!static/|media/|api/|__demo/|favicon)[^ ]*) HTTP')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LineWatch:
    """Timestamps the lines of a growing text: a pipe, or a file polled."""

    def __init__(self, pipe=None, path=None):
        self.lines = []  # (monotonic time, line)
        self.lock = threading.Lock()
        self.stop = False
        target = self._pipe if pipe is not None else self._file
        self.thread = threading.Thread(target=target, args=(pipe or path,), daemon=True)
        self.thread.start()

    def _add(self, line):
        with self.lock:
            self.lines.append((time.monotonic(), line))

    def _pipe(self, pipe):
        for raw in iter(pipe.readline, b""):
            self._add(raw.decode("utf-8", "replace"))

    def _file(self, path):
        offset, rest = 0, b""
        while not self.stop:
            try:
                with open(path, "rb") as f:
                    f.seek(offset)
                    data = f.read()
            except FileNotFoundError:
                data = b""
            if data:
                offset += len(data)
                parts = (rest + data).split(b"\n")
                rest = parts.pop()
                for p in parts:
                    self._add(p.decode("utf-8", "replace"))
            time.sleep(0.005)

    def first(self, pattern, after=0.0):
        with self.lock:
            for t, line in self.lines:
                if t >= after and re.search(pattern, line):
                    return t
        return None

    def has(self, text):
        with self.lock:
            return any(text in line for _, line in self.lines)

    def count(self, pattern):
        with self.lock:
            return sum(1 for _, line in self.lines if re.search(pattern, line))


class MapWatch:
    """The time the first large top-level window is mapped, from X events."""

    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.d.sync()
        self.mapped = None  # (time, window id)
        self.armed_at = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def arm(self):
        self.mapped = None
        self.armed_at = time.monotonic()

    def _run(self):
        while True:
            e = self.d.next_event()
            if e.type != X.MapNotify or self.mapped is not None or self.armed_at is None:
                continue
            try:
                if e.window.get_attributes().override_redirect:
                    continue
                g = e.window.get_geometry()
            except Exception:
                continue
            if g.width >= 300 and g.height >= 200:
                self.mapped = (time.monotonic(), e.window.id)


def tree(root_pid, marker=None):
    """The process `root_pid` and every descendant, plus processes whose
    command line holds `marker` (helpers a browser starts detached)."""
    parent, cmd = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd[int(name)] = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            parent[int(name)] = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
    found = {root_pid}
    grew = True
    while grew:
        grew = False
        for pid, ppid in parent.items():
            if ppid in found and pid not in found:
                found.add(pid)
                grew = True
    if marker:
        found |= {pid for pid, c in cmd.items() if marker in c}
    return {pid: cmd.get(pid, "") for pid in found if pid in parent}


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def client_kind(pid, cmdline):
    c = comm(pid)
    if c.startswith("morvia-communit"):
        return "client"
    if c.startswith("WebKitWebProces"):
        return "web engine"
    if c.startswith("WebKitNetworkPr"):
        return "web network"
    if "app.py" in cmdline:
        return "local site"
    return c


def chromium_kind(pid, cmdline):
    m = re.search(r"--type=(\S+)", cmdline)
    if not m:
        return "browser" if "chromium" in cmdline else comm(pid)
    kind = m.group(1)
    sub = re.search(r"--utility-sub-type=(\S+)", cmdline)
    if kind == "utility" and sub:
        return "utility " + sub.group(1).split(".")[0]
    return kind


def memory(pids, kind_of):
    kinds = {}
    for pid, cmdline in pids.items():
        k = kind_of(pid, cmdline)
        kinds[k] = kinds.get(k, 0) + pss_kib(pid)
    return kinds


class DemoSite:
    """The demo site, started by the bench (hosted mode, and the browser)."""

    def __init__(self, tls_dir=None):
        self.port = free_port()
        env = dict(os.environ, PELLMAR_HOST="127.0.0.1", PELLMAR_PORT=str(self.port),
                   MORVIA_TENANT_BASE_DOMAIN=DOMAIN, PYTHONDONTWRITEBYTECODE="1")
        if tls_dir:
            env.update(DEMO_TLS_CERT=os.path.join(tls_dir, "server.pem"),
                       DEMO_TLS_KEY=os.path.join(tls_dir, "server.key"))
        self.proc = subprocess.Popen([sys.executable, SITE], cwd=os.path.dirname(SITE), env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.log = LineWatch(pipe=self.proc.stdout)
        scheme = "https" if tls_dir else "http"
        self.url = "%s://www.%s:%d" % (scheme, DOMAIN, self.port) if tls_dir else "http://127.0.0.1:%d" % self.port
        self.plain = "%s://127.0.0.1:%d" % (scheme, self.port)
        wait_for("the demo site", self._accepts, timeout=10, interval=0.05)

    def _accepts(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def post(url, path, body, tls_dir=None):
    import ssl
    ctx = None
    if tls_dir:
        # The bench's own CA; the certificate names the site, the address is loopback.
        ctx = ssl.create_default_context(cafile=os.path.join(tls_dir, "ca.pem"))
        ctx.check_hostname = False
    req = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5, context=ctx) as res:
        res.read()


SECTIONS = ["/discover", "/market", "/calendar", "/tasks", "/discussions", "/shared-media", "/files",
            "/friends", "/profile", "/admin/news", "/admin", "/chat", "/news"]


class Bench:
    def __init__(self, args):
        self.args = args
        self.screen = Screen()
        self.maps = MapWatch()
        self.tls = tempfile.mkdtemp(prefix="footprint-tls-")
        subprocess.run(["bash", os.path.join(SOURCE, "tests", "fixtures", "make-test-cert.sh"), self.tls, DOMAIN],
                       check=True)

    # -- one start ---------------------------------------------------------

    def run_one(self, app, mode, idle):
        tls = self.tls if mode == "hosted" else None
        site = None if (app != "chromium" and mode == "local") else DemoSite(tls)
        home = Home()
        udd = tempfile.mkdtemp(prefix="footprint-chromium-")
        self.maps.arm()
        t0 = time.monotonic()
        if app in ("client", "before"):
            env = home.env()
            if mode == "hosted":
                del env["PELLMAR_DESKTOP_LOCAL_SERVER"]
                env.update(MORVIA_PUBLIC_BASE_URL=site.url, MORVIA_TENANT_BASE_DOMAIN=DOMAIN,
                           SSL_CERT_FILE=os.path.join(tls, "ca.pem"))
                os.makedirs(os.path.join(home.config, "morvia"))
                with open(os.path.join(home.config, "morvia", "chat.settings"), "w") as f:
                    f.write('{"remember_login": false, "tenant_initialized": true}')
            program = CLIENT if app == "client" else os.path.join(self.args.baseline, "windowsapp", "morvia-community")
            proc = subprocess.Popen([program, home.root], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            log = site.log if site else LineWatch(path=home.log)
            kind_of, marker = client_kind, None
        else:
            cmd = ["chromium", "--app=" + (site.url + "/"), "--user-data-dir=" + udd, "--no-first-run",
                   "--no-default-browser-check", "--password-store=basic", "--disable-background-networking",
                   "--window-size=1280,800"]
            if os.geteuid() == 0:
                cmd.append("--no-sandbox")  # Chromium will not start as root otherwise
            if tls:
                cmd.append("--ignore-certificate-errors")  # the bench's own CA is not in Chromium's store
            proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            log = site.log
            kind_of, marker = chromium_kind, udd
        out = {}
        try:
            wait_for("the window", lambda: self.maps.mapped, timeout=60, interval=0.01)
            out["window"] = self.maps.mapped[0] - t0
            window = self.screen.d.create_resource_object("window", self.maps.mapped[1])
            # The client's own readiness probe of a local site comes before
            # it names the site; the web view's requests come after.
            after = 0.0
            if app != "chromium" and mode == "local":
                after = wait_for("the local site", lambda: log.first("desktop upstream mode"), timeout=60,
                                 interval=0.01)
            wait_for("the first page request", lambda: log.first(PAGE_REQUEST, after), timeout=60, interval=0.01)
            out["request"] = log.first(PAGE_REQUEST, after) - t0
            wait_for("the sign-in page", lambda: log.has("GET /login"), timeout=60)
            time.sleep(max(0.0, t0 + 10 - time.monotonic()))
            out["idle"] = memory(tree(proc.pid, marker), kind_of)

            # Sign in, then the tour of every section.
            self.screen.sign_in(window, "bench@morvia.example")
            wait_for("the signed-in site", lambda: log.has('"GET /news HTTP/1.1" 200'), timeout=30)
            site_url = site.plain if site else re.findall(
                r"desktop upstream mode: local server \((http://127\.0\.0\.1:\d+)\)", home.log_text())[-1]
            post(site_url, "/__demo/navigate", {"url": SECTIONS[0] + "?tour=" + ",".join(SECTIONS[1:]),
                                                "how": "assign-now"}, tls)
            wait_for("the tour", lambda: log.has('"GET /news?tour= HTTP/1.1" 200'), timeout=60)
            time.sleep(3)
            out["toured"] = memory(tree(proc.pid, marker), kind_of)
            if idle:
                out["idle cost"] = self.idle_cost(proc, window, kind_of)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            for pid in tree(proc.pid, marker) if marker else []:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            if isinstance(log, LineWatch) and site is None:
                log.stop = True
            if site:
                site.stop()
            home.cleanup()
            shutil.rmtree(udd, ignore_errors=True)
        return out

    # -- the long run -------------------------------------------------------

    def run_long(self, views, pause_ms):
        site = DemoSite(self.tls)
        home = Home()
        env = home.env()
        del env["PELLMAR_DESKTOP_LOCAL_SERVER"]
        env.update(MORVIA_PUBLIC_BASE_URL=site.url, MORVIA_TENANT_BASE_DOMAIN=DOMAIN,
                   SSL_CERT_FILE=os.path.join(self.tls, "ca.pem"))
        os.makedirs(os.path.join(home.config, "morvia"))
        with open(os.path.join(home.config, "morvia", "chat.settings"), "w") as f:
            f.write('{"remember_login": false, "tenant_initialized": true}')
        self.maps.arm()
        proc = subprocess.Popen([CLIENT, home.root], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        samples = []  # (page views, {kind: KiB}, seconds since the tour began)
        try:
            wait_for("the window", lambda: self.maps.mapped, timeout=60, interval=0.01)
            window = self.screen.d.create_resource_object("window", self.maps.mapped[1])
            wait_for("the sign-in page", lambda: site.log.has("GET /login"), timeout=60)
            time.sleep(1)
            self.screen.sign_in(window, "bench@morvia.example")
            wait_for("the signed-in site", lambda: site.log.has('"GET /news HTTP/1.1" 200'), timeout=30)
            laps = -(-views // len(SECTIONS))
            post(site.plain, "/__demo/navigate", {"url": "%s?tour=%s&laps=%d&pause=%d" % (
                SECTIONS[0], ",".join(SECTIONS[1:] + SECTIONS[:1]), laps, pause_ms), "how": "assign-now"}, self.tls)
            toured = lambda: site.log.count(r'"GET /[^ ]*[?&]tour=[^ ]* HTTP/1\.1" 200')  # noqa: E731
            wait_for("the tour", toured, timeout=30)
            start = time.monotonic()
            step = max(1, views // 8)
            last_seen, last_change = 0, time.monotonic()
            while True:
                seen = toured()
                if seen != last_seen:
                    last_seen, last_change = seen, time.monotonic()
                if time.monotonic() - last_change > 60:
                    raise AssertionError("the tour stopped after %d page views" % seen)
                if not samples or seen >= samples[-1][0] + step or seen >= views:
                    samples.append((seen, memory(tree(proc.pid), client_kind), time.monotonic() - start))
                    print("  %5d page views, %4.0f s: %s" % (seen, samples[-1][2], ", ".join(
                        "%s %.0f MB" % (k, v / 1024) for k, v in sorted(samples[-1][1].items()))), flush=True)
                if seen >= views:
                    break
                time.sleep(0.5)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            site.stop()
            home.cleanup()
        return samples

    def idle_cost(self, proc, window, kind_of):
        """Hides the window (Ctrl+W) and counts what wakes the client."""
        self.screen.focus_and_type(window, [("key", "ctrl+w")])
        wait_for("the window to hide", lambda: self.screen.mapped(TITLE) is None)
        time.sleep(3)
        pids = tree(proc.pid)
        before = threads(pids, kind_of)
        t = time.monotonic()
        time.sleep(self.args.idle)
        elapsed = time.monotonic() - t
        after = threads(pids, kind_of)
        rows = {}
        for key, (switches, ticks) in after.items():
            s0, c0 = before.get(key, (0, 0))
            rows[key] = ((switches - s0) / elapsed, (ticks - c0) * 1000.0 / CLK * 60.0 / elapsed)
        return rows


def threads(pids, kind_of):
    """(kind, thread name, tid) -> (context switches, CPU ticks) of every thread."""
    out = {}
    for pid, cmdline in pids.items():
        kind = kind_of(pid, cmdline)
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            base = "/proc/%d/task/%s/" % (pid, tid)
            try:
                with open(base + "status") as f:
                    status = f.read()
                with open(base + "stat") as f:
                    stat = f.read()
            except OSError:
                continue
            switches = sum(int(m) for m in re.findall(r"ctxt_switches:\s+(\d+)", status))
            fields = stat[stat.rindex(")") + 2:].split()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            out[(kind, name, int(tid))] = (switches, int(fields[11]) + int(fields[12]))
    return out


def med(values):
    return statistics.median(values) if values else float("nan")


def report(mode, results, idle_seconds):
    print("\n== %s mode: %d starts each, medians" % (mode, max(len(r) for r in results.values())))
    print("%-22s %9s %10s %12s %12s" % ("", "window_s", "request_s", "idle_MB", "toured_MB"))
    figures = {}
    for app, label in (("chromium", "Chromium --app"), ("client", "this client"), ("before", "before (baseline)")):
        runs = results[app]
        if not runs:
            continue
        f = {
            "window": med([r["window"] for r in runs]),
            "request": med([r["request"] for r in runs]),
            "idle": med([sum(r["idle"].values()) / 1024 for r in runs]),
            "toured": med([sum(r["toured"].values()) / 1024 for r in runs]),
        }
        figures[app] = f
        print("%-22s %9.2f %10.2f %12.0f %12.0f" % (label, f["window"], f["request"], f["idle"], f["toured"]))
    for app, over, label in (("client", "chromium", "client / Chromium"), ("before", "chromium", "before / Chromium"),
                             ("client", "before", "client / before")):
        if app in figures and over in figures:
            c, b = figures[app], figures[over]
            print("%-22s %9.2f %10.2f %12.2f %12.2f" % (label, c["window"] / b["window"], c["request"] / b["request"],
                                                          c["idle"] / b["idle"], c["toured"] / b["toured"]))
    for app in figures:
        for when in ("idle", "toured"):
            kinds = sorted({k for r in results[app] for k in r[when]})
            parts = ["%s %.0f" % (k, med([r[when].get(k, 0) / 1024 for r in results[app]])) for k in kinds]
            print("  %-8s %-6s MB by kind: %s" % (app, when, ", ".join(parts)))
    for app in ("client", "before"):
        cost = [r["idle cost"] for r in results[app] if "idle cost" in r]
        if not cost:
            continue
        rows = cost[-1]
        print("  %s idle, window hidden, %d s:" % (app, idle_seconds))
        kinds = sorted({k[0] for k in rows})
        for kind in kinds:
            wake = sum(v[0] for k, v in rows.items() if k[0] == kind)
            cpu = sum(v[1] for k, v in rows.items() if k[0] == kind)
            top = sorted(((k, v) for k, v in rows.items() if k[0] == kind and v[0] > 0), key=lambda kv: -kv[1][0])
            print("    %-12s %6.2f wake-ups/s %8.1f ms CPU/min; threads: %s" % (
                kind, wake, cpu, ", ".join("%s %.2f/s" % (k[1], v[0]) for k, v in top[:5])))
    return figures


def slope(points):
    """Least-squares slope of (x, y) points; nan for fewer than two."""
    if len(points) < 2:
        return float("nan")
    mx = statistics.fmean(x for x, _ in points)
    my = statistics.fmean(y for _, y in points)
    var = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / var if var else float("nan")


def report_long(samples):
    kinds = sorted({k for _, m, _ in samples for k in m})
    views, _, seconds = samples[-1]
    print("\n== long run: %d page views in %.0f s, hosted mode; slope over the samples after the first" % (
        views, seconds))
    print("%-14s %10s %10s %22s" % ("", "first_MB", "last_MB", "MB per 1000 page views"))
    for kind in kinds + ["all"]:
        def mb(m):
            return (sum(m.values()) if kind == "all" else m.get(kind, 0)) / 1024
        points = [(v, mb(m)) for v, m, _ in samples[1:]]
        print("%-14s %10.0f %10.0f %22.2f" % (kind, mb(samples[0][1]), mb(samples[-1][1]), slope(points) * 1000))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--starts", type=int, default=3)
    parser.add_argument("--idle", type=int, default=60, help="seconds of the hidden-window idle count")
    parser.add_argument("--modes", default="local,hosted")
    parser.add_argument("--apps", default="chromium,client", help="leave one out to measure the other alone")
    parser.add_argument("--baseline", help="another build folder whose client is measured too, as \"before\"")
    parser.add_argument("--long", type=int, metavar="VIEWS", help="the long run instead: VIEWS page views")
    parser.add_argument("--pause", type=int, default=100, help="long run: milliseconds on each page")
    args = parser.parse_args()
    bench = Bench(args)
    if args.long:
        try:
            report_long(bench.run_long(args.long, args.pause))
        finally:
            shutil.rmtree(bench.tls, ignore_errors=True)
        return 0
    summary = {}
    try:
        for mode in args.modes.split(","):
            results = {"client": [], "chromium": [], "before": []}
            for i in range(args.starts):
                for app in args.apps.split(",") + (["before"] if args.baseline else []):
                    last = i == args.starts - 1
                    r = bench.run_one(app, mode, idle=last and app != "chromium" and args.idle > 0)
                    results[app].append(r)
                    print("%s %s start %d: window %.2f s, request %.2f s, idle %.0f MB, toured %.0f MB" % (
                        mode, app, i + 1, r["window"], r["request"], sum(r["idle"].values()) / 1024,
                        sum(r["toured"].values()) / 1024), flush=True)
            summary[mode] = report(mode, results, args.idle)
    finally:
        shutil.rmtree(bench.tls, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
