"""Demo stand-in for the hosted Morvia community site.

Run by the desktop client in local mode (PELLMAR_DESKTOP_LOCAL_SERVER=1) from
the application root, which this folder is: it listens on PELLMAR_HOST and
PELLMAR_PORT and serves a small site. Python standard library only.
"""
import html
import http.server
import os
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))

PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title} - Morvia</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<script src="/static/app.js" defer></script>
</head>
<body>
<div class="site-shell">
<header class="site-header"><a href="/">Morvia</a></header>
<main class="site-main">
<h1>{title}</h1>
<p>{body}</p>
</main>
</div>
</body>
</html>
"""

STATIC_TYPES = {".js": "text/javascript; charset=utf-8", ".png": "image/png", ".css": "text/css; charset=utf-8"}


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "MorviaDemo/1.0"

    def send_page(self, status, title, body):
        data = PAGE.format(title=html.escape(title), body=html.escape(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_file(self, relative):
        path = os.path.realpath(os.path.join(ROOT, relative))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            return self.send_page(404, "Not found", "There is no such page.")
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", STATIC_TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/":
            return self.send_page(200, "Welcome", "The Morvia demo community.")
        if path.startswith("/static/") or path.startswith("/media/"):
            return self.send_file(path.lstrip("/"))
        return self.send_page(404, "Not found", "There is no such page.")


def main():
    host = os.environ.get("PELLMAR_HOST", "127.0.0.1")
    port = int(os.environ.get("PELLMAR_PORT", "8000"))
    server = http.server.ThreadingHTTPServer((host, port), Handler)
    print(f"morvia demo site listening on http://{host}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
