"""Demo stand-in for the hosted Morvia community site.

It is the application root the desktop client starts in local mode
(PELLMAR_DESKTOP_LOCAL_SERVER=1), and the site the tests and the demo run
against. Python standard library only.

Environment:
  PELLMAR_HOST, PELLMAR_PORT   where to listen (set by the client)
  PELLMAR_LISTEN_FD            a socket the client already bound and listens
                               on (an fd, or a SOCKET handle on Windows),
                               handed down to be served as it is; the port
                               it holds was never free for another program
  MORVIA_TENANT_BASE_DOMAIN    base domain; a request for <slug>.<domain> is
                               served as community <slug>, www.<domain> and any
                               other host as the main community
  DEMO_TLS_CERT, DEMO_TLS_KEY  serve HTTPS with this certificate and key
  DEMO_PASSWORD                the password every demo account signs in with
                               (default "morvia-demo")
  DEMO_SESSIONS_FILE           keeps the sessions in this file, so that they
                               outlive a restart as a real site's do
  DEMO_UPDATES_DIR             serves this folder's files at /desktop/updates/
                               (the update feed, its signature, setups), with
                               byte ranges

Contract used by the client: POST /login (form email, password, next) sets
the session cookie "halvorind_session"; POST /api/mobile/ping answers 204
with a valid session, 401 without; GET /api/chat/incoming reports a queued
chat or call request; POST /api/logout ends the session;
/community-branding-image serves the community's logo. HTML pages carry the
layout classes and dialogs the desktop scripts look for.

Test helpers (never part of the real site): POST /__demo/updates/cut
{"after": N} ends the connection of the next update file longer than N
bytes after N bytes, once; POST /__demo/updates/ranges {"answer": A}
answers every later byte range of an update file as a careless server
or proxy does: "whole" sends the whole file (200), "half" the part from
half the offset asked for (206), "asked" (the default) what was asked;
POST /__demo/incoming queues an
incoming request (JSON body), GET /__demo/echo returns the request as JSON,
GET /__demo/download?mb=N streams N MiB (with name=FILE, as an attachment
to save under FILE), GET /__demo/redirect?to=PATH
answers with an absolute redirect to this host (url=ADDRESS redirects
anywhere, code=N picks the status), /__demo/ws echoes WebSocket
messages, GET /__demo/status?code=N answers with that status, GET
/__demo/proxy.pac?answer=TEXT is a proxy auto-config script answering TEXT
(DIRECT for hosts named direct.*), GET /__demo/seen
lists the peer address of every connection accepted ("connections", TLS
handshakes that failed included) and every request read ("requests":
[address, method, target, User-Agent or ""]), oldest first, POST /__demo/config
{"ping_status": N} forces the session check's status, POST
/__demo/incoming/clear empties the incoming queue. POST /__demo/navigate
{"url": ADDRESS, "how": "open"|"assign"|"assign-now"} queues a step that
the next signed-in page poll (told by "navigate_pending" in its reply)
fetches: "assign-now" runs location.assign(ADDRESS) at once, the others
window.open or location.assign on the next F9 key press, within the user's
gesture, as a page's own script would; {"how": "websocket-now", "value":
TEXT} has the page send TEXT over a WebSocket to /__demo/ws at once and
report the echo (GET /__demo/echo?ws=TEXT).
"""
import base64
import collections
import hashlib
import html
import http.server
import json
import os
import secrets
import socket
import ssl
import struct
import sys
import threading
import urllib.parse

ROOT = os.path.dirname(os.path.abspath(__file__))
SESSION_COOKIE = "halvorind_session"
SECTIONS = {
    "/news": "News", "/discover": "Discover", "/market": "Market", "/calendar": "Calendar",
    "/tasks": "Tasks", "/discussions": "Discussions", "/shared-media": "Shared media",
    "/files": "Files", "/friends": "Friends", "/profile": "Profile", "/admin/news": "Admin news",
    "/admin": "Admin", "/chat": "Chat",
}

lock = threading.Lock()
sessions = {}          # session value -> (community, email)
incoming = {}          # community -> list of request dicts
next_incoming_id = [1]
navigations = []       # queued /__demo/navigate steps, oldest first
config = {"ping_status": None}  # test override of the session check's answer
# Who reached the site (see /__demo/seen); the newest entries when there are many.
seen_connections = collections.deque(maxlen=10000)
seen_requests = collections.deque(maxlen=10000)


def load_sessions():
    path = os.environ.get("DEMO_SESSIONS_FILE")
    if path and os.path.exists(path):
        with open(path) as f:
            sessions.update((value, tuple(entry)) for value, entry in json.load(f).items())


def save_sessions():
    """Writes the sessions to DEMO_SESSIONS_FILE, if set; called with `lock` held."""
    path = os.environ.get("DEMO_SESSIONS_FILE")
    if path:
        with open(path + ".new", "w") as f:
            json.dump(sessions, f)
        os.replace(path + ".new", path)


def base_domain():
    d = os.environ.get("MORVIA_TENANT_BASE_DOMAIN", "").strip().lower().lstrip(".").split(":")[0]
    return d or "morvia.chat"


def community_of(host):
    name = (host or "").split(":")[0].lower().rstrip(".")
    suffix = "." + base_domain()
    if name.endswith(suffix):
        slug = name[: -len(suffix)]
        if slug and slug != "www":
            return slug
    return ""


def label(community):
    return community.replace("-", " ").title() if community else "Morvia"


PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title} - {community}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/static/site.css">
<script src="/static/app.js" defer></script>
</head>
<body data-browser-session-slot="{slot}">
<div class="site-shell">
<header class="site-header">
<a class="brand" href="/news"><img src="/media/style2.png" alt="" width="36" height="36"> {community}</a>
<nav>{nav}</nav>
<button type="button" data-modal-open="preferences-modal">Preferences</button>
<button type="button" data-open-chat-launcher>Chat</button>
<p class="who">{who}</p>
</header>
<main class="site-main">
<h1>{title}</h1>
{body}
</main>
</div>
<div id="preferences-modal" class="modal" aria-hidden="true">
<form class="preferences-form" onsubmit="return false">
<h2>Preferences</h2>
<label><input type="checkbox" checked> Show notifications</label>
<div class="actions"><button type="button" data-modal-close>Close</button></div>
</form>
</div>
<template id="preferences-form-template">
<form class="preferences-form" onsubmit="return false">
<h2>Preferences</h2>
<label><input type="checkbox" checked> Show notifications</label>
<div class="actions"><button type="button" data-modal-close>Close</button></div>
</form>
</template>
<div id="incoming-chat-modal" class="modal" aria-hidden="true">
<div class="incoming">
<p id="incoming-chat-eyebrow"></p>
<p id="incoming-chat-person"></p>
<p id="incoming-chat-copy"></p>
<button type="button" data-modal-close>Dismiss</button>
</div>
</div>
</body>
</html>
"""

LOGIN_FORM = """<form class="login-form" method="post" action="/login">
<input type="hidden" name="next" value="{next}">
<label>Email <input type="email" name="email" autocomplete="username" required autofocus></label>
<label>Password <input type="password" name="password" autocomplete="current-password" required></label>
<button type="submit">Sign in</button>
{error}
</form>"""


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "MorviaDemo/1.0"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        # The client's log receives this output: keep it short, never log cookies.
        sys.stderr.write("demo-site: %s\n" % (fmt % args))

    def parse_request(self):
        if not super().parse_request():
            return False
        with lock:
            seen_requests.append([self.client_address[0], self.command, self.path,
                                  self.headers.get("User-Agent", "")])
        return True

    # -- helpers ---------------------------------------------------------
    def community(self):
        return community_of(self.headers.get("Host", ""))

    def cookies(self):
        jar = {}
        for line in self.headers.get_all("Cookie") or []:
            for part in line.split(";"):
                name, _, value = part.strip().partition("=")
                if name and name not in jar:
                    jar[name] = value
        return jar

    def session(self):
        value = self.cookies().get(SESSION_COOKIE, "")
        with lock:
            entry = sessions.get(value)
        if entry and entry[0] == self.community():
            return value, entry
        return None, None

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, data=b"", content_type="text/plain; charset=utf-8", headers=()):
        self.send_response(status)
        if status not in (204, 304):
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(data)

    def page(self, status, title, body_html, headers=()):
        _, entry = self.session()
        who = "Signed in as " + html.escape(entry[1]) if entry else '<a href="/login">Sign in</a>'
        nav = "".join('<a href="%s">%s</a>' % (p, html.escape(t)) for p, t in SECTIONS.items())
        slot = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("browser_slot", ["main"])[0]
        text = PAGE.format(title=html.escape(title), community=html.escape(label(self.community())),
                           nav=nav, who=who, body=body_html, slot=html.escape(slot, quote=True))
        self.send(status, text.encode(), "text/html; charset=utf-8", headers)

    def redirect(self, status, location, headers=()):
        self.send(status, b"", "text/plain; charset=utf-8", [("Location", location)] + list(headers))

    def static(self, relative, content_type=None):
        path = os.path.realpath(os.path.join(ROOT, relative))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            return self.page(404, "Not found", "<p>There is no such page.</p>")
        with open(path, "rb") as f:
            data = f.read()
        types = {".js": "text/javascript; charset=utf-8", ".png": "image/png", ".css": "text/css; charset=utf-8"}
        self.send(200, data, content_type or types.get(os.path.splitext(path)[1], "application/octet-stream"))

    # -- routes ----------------------------------------------------------
    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        if path == "/":
            return self.redirect(302, "/news")
        if path.startswith("/static/") or path.startswith("/media/"):
            return self.static(path.lstrip("/"))
        if path == "/community-branding-image":
            return self.static("media/style2.png", "image/png")
        if path == "/login":
            nxt = html.escape(query.get("next", ["/news"])[0], quote=True)
            return self.page(200, "Sign in", LOGIN_FORM.format(next=nxt, error=""))
        if path == "/api/chat/incoming":
            return self.incoming()
        if path == "/__demo/echo":
            info = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
            return self.send(200, json.dumps(info).encode(), "application/json")
        if path == "/__demo/download":
            return self.download(int(query.get("mb", ["1"])[0]), query.get("name", [None])[0])
        if path.startswith("/desktop/updates/"):
            return self.update_file(path[len("/desktop/updates/"):])
        if path == "/__demo/redirect":
            scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
            target = "%s://%s%s" % (scheme, self.headers.get("Host", ""), query.get("to", ["/news"])[0])
            if "url" in query:
                target = query["url"][0]
            return self.redirect(int(query.get("code", ["302"])[0]), target)
        if path == "/__demo/status":
            return self.send(int(query.get("code", ["200"])[0]), b"status\n")
        if path == "/__demo/proxy.pac":
            # A proxy auto-config script: DIRECT for direct.<any domain>,
            # the answer given (JSON-quoted, so it stays one string) for the rest.
            answer = json.dumps(query.get("answer", ["DIRECT"])[0])
            script = ('function FindProxyForURL(url, host) {\n'
                      '  if (shExpMatch(host, "direct.*")) return "DIRECT";\n'
                      '  return %s;\n}\n' % answer)
            return self.send(200, script.encode(), "application/x-ns-proxy-autoconfig")
        if path == "/__demo/navigate/next":
            with lock:
                step = navigations.pop(0) if navigations else {}
            return self.send(200, json.dumps(step).encode(), "application/json")
        if path == "/__demo/ws":
            return self.websocket()
        if path == "/__demo/seen":
            with lock:
                record = {"connections": list(seen_connections), "requests": list(seen_requests)}
            return self.send(200, json.dumps(record).encode(), "application/json")
        if path in SECTIONS:
            _, entry = self.session()
            if entry is None:
                return self.redirect(303, "/login?next=" + urllib.parse.quote(self.path, safe=""))
            text = "<p>Welcome to the %s section of %s.</p>" % (html.escape(SECTIONS[path]),
                                                              html.escape(label(self.community())))
            return self.page(200, SECTIONS[path], text)
        return self.page(404, "Not found", "<p>There is no such page.</p>")

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/login":
            return self.login()
        if path == "/api/mobile/ping":
            value, _ = self.session()
            if config["ping_status"]:
                return self.send(int(config["ping_status"]), b"forced\n")
            return self.send(204 if value else 401, b"" if value else b"unauthorized\n")
        if path == "/__demo/config":
            config.update(json.loads(self.body() or b"{}"))
            return self.send(200, json.dumps(config).encode(), "application/json")
        if path == "/__demo/navigate":
            with lock:
                navigations.append(json.loads(self.body() or b"{}"))
            return self.send(204)
        if path == "/__demo/updates/ranges":
            with lock:
                config["ranges"] = json.loads(self.body() or b"{}").get("answer", "asked")
            return self.send(204)
        if path == "/__demo/updates/cut":
            with lock:
                config["cut_after"] = int(json.loads(self.body() or b"{}").get("after", 0))
            return self.send(204)
        if path == "/__demo/incoming/clear":
            with lock:
                incoming.clear()
            return self.send(204)
        if path == "/api/logout":
            value, _ = self.session()
            with lock:
                sessions.pop(value, None)
                save_sessions()
            return self.send(204, headers=[("Set-Cookie", SESSION_COOKIE + "=; Path=/; Max-Age=0; HttpOnly")])
        if path == "/__demo/incoming":
            request = json.loads(self.body() or b"{}")
            community = request.pop("community", self.community())
            with lock:
                if "id" not in request:
                    request["id"] = next_incoming_id[0]
                    next_incoming_id[0] += 1
                incoming.setdefault(community, []).append(request)
            return self.send(200, json.dumps(request).encode(), "application/json")
        if path == "/__demo/echo":
            data = self.body()
            return self.send(200, data, self.headers.get("Content-Type", "application/octet-stream"))
        return self.page(404, "Not found", "<p>There is no such page.</p>")

    def login(self):
        form = urllib.parse.parse_qs(self.body().decode("utf-8", "replace"))
        email = form.get("email", [""])[0].strip()
        password = form.get("password", [""])[0]
        nxt = form.get("next", ["/news"])[0]
        if not nxt.startswith("/") or nxt.startswith("//"):
            nxt = "/news"
        if not email or password != os.environ.get("DEMO_PASSWORD", "morvia-demo"):
            error = '<p class="error">That email and password did not match.</p>'
            return self.page(200, "Sign in", LOGIN_FORM.format(next=html.escape(nxt, quote=True), error=error))
        value = secrets.token_urlsafe(24)
        with lock:
            sessions[value] = (self.community(), email)
            save_sessions()
        self.redirect(303, nxt, [("Set-Cookie", "%s=%s; Path=/; HttpOnly; SameSite=Lax" % (SESSION_COOKIE, value))])

    def incoming(self):
        value, _ = self.session()
        if not value:
            return self.send(401, b'{"error":"unauthorized"}', "application/json")
        with lock:
            queue = incoming.get(self.community(), [])
            request = queue[0] if queue else None
            pending = bool(navigations)
        reply = {"request": request}
        if pending:
            reply["navigate_pending"] = True
        return self.send(200, json.dumps(reply).encode(), "application/json")

    def update_file(self, name):
        """A file of DEMO_UPDATES_DIR (the update feed, its signature, a
        setup), with byte ranges as a web server answers them; a cut asked
        for (POST /__demo/updates/cut) ends the connection of the next answer
        longer than the cut after that many bytes, once."""
        folder = os.environ.get("DEMO_UPDATES_DIR", "")
        if not folder or "/" in name or "\\" in name or name.startswith("."):
            return self.send(404, b"no such file\n")
        try:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
        except OSError:
            return self.send(404, b"no such file\n")
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged:
            self.log_message("%s asks for %s", name, ranged)
        if ranged.startswith("bytes=") and ranged.endswith("-") and ranged[6:-1].isdigit():
            start = int(ranged[6:-1])
            if start >= len(data):
                return self.send(416, b"range not satisfiable\n", headers=[("Content-Range", "bytes */%d" % len(data))])
            with lock:
                answer = config.get("ranges", "asked")
            if answer == "whole":
                start = 0
            elif answer == "half":
                start //= 2
        body = data[start:]
        with lock:
            # Only an answer longer than the cut takes it (a feed read
            # first leaves it for the setup).
            cut = config.get("cut_after")
            if cut is not None and cut < len(body):
                del config["cut_after"]
            else:
                cut = None
        self.send_response(206 if start else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)

    def download(self, mb, name=None):
        chunk = bytes(range(256)) * 4096  # 1 MiB
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if name is not None:
            # Sent as a file to save, under the name asked for (quoted as
            # RFC 6266 has it; whatever else it holds is the test's point).
            quoted = name.replace("\\", "\\\\").replace('"', '\\"')
            self.send_header("Content-Disposition", 'attachment; filename="%s"' % quoted)
        self.send_header("Content-Length", str(mb * len(chunk)))
        self.end_headers()
        for _ in range(mb):
            self.wfile.write(chunk)

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        if self.headers.get("Upgrade", "").lower() != "websocket" or not key:
            return self.send(400, b"websocket upgrade expected\n")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self.wfile.flush()
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                break
            opcode, length = head[0] & 0x0F, head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.rfile.read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
            if opcode == 8:
                self.wfile.write(b"\x88\x00")
                break
            if length < 126:
                frame = bytes([0x80 | opcode, length])
            elif length < 65536:
                frame = bytes([0x80 | opcode, 126]) + struct.pack(">H", length)
            else:
                frame = bytes([0x80 | opcode, 127]) + struct.pack(">Q", length)
            self.wfile.write(frame + payload)
            self.wfile.flush()
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    tls = None  # an ssl.SSLContext to serve HTTPS

    def get_request(self):
        conn, address = self.socket.accept()
        with lock:
            seen_connections.append(address[0])
        if self.tls:
            try:
                conn = self.tls.wrap_socket(conn, server_side=True)
            except OSError:
                conn.close()
                raise
        return conn, address


def make_server(host, port):
    """The HTTP server on the socket the client handed down, or else on a
    socket of its own bound to host:port."""
    inherited = os.environ.get("PELLMAR_LISTEN_FD")
    if not inherited:
        return Server((host, port), Handler)
    server = Server((host, port), Handler, bind_and_activate=False)
    server.socket.close()
    server.socket = socket.socket(fileno=int(inherited))
    server.server_address = server.socket.getsockname()
    server.server_name, server.server_port = server.server_address[:2]
    return server


def main():
    host = os.environ.get("PELLMAR_HOST", "127.0.0.1")
    port = int(os.environ.get("PELLMAR_PORT", "8000"))
    load_sessions()
    server = make_server(host, port)
    host, port = server.server_address[:2]
    server.daemon_threads = True
    cert, key = os.environ.get("DEMO_TLS_CERT"), os.environ.get("DEMO_TLS_KEY")
    scheme = "http"
    if cert and key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.tls = context
        scheme = "https"
    print("morvia demo site listening on %s://%s:%d" % (scheme, host, port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
