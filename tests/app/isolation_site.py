"""Two communities for the isolation tests: main on this server's own address and acme at
acme.example.test, reached through this same server as the app's outbound proxy (it takes
requests in a proxy's absolute form and tells the communities apart by host). Every request is
recorded as a JSON line in $ISOLATION_RECORD (community, path, the Cookie header it carried).

Page scripts are driven through a second listener on "localhost", which no cookie of 127.0.0.1
reaches: pages take the test's next script from it (/next) and report there (/report), so even
a community whose requests the proxy refuses can still be driven and heard.
"""
import http.server
import json
import os
import secrets
import socketserver
import sys
import threading
import urllib.parse

RECORD = os.environ["ISOLATION_RECORD"]
COMMANDS = os.environ["ISOLATION_COMMANDS"]
SESSION_COOKIE = "tallowmer_session"
lock = threading.Lock()
commands_taken = 0

PAGE = """<!doctype html><html><head><title>{community}</title><script>
const DRIVER = {driver};
function report(fields) {{
  fields.community = {community_js}; fields.origin = location.origin; fields.path = location.pathname;
  return fetch(DRIVER + '/report?' + new URLSearchParams(fields), {{mode: 'no-cors', cache: 'no-store'}});
}}
(function poll() {{
  fetch(DRIVER + '/next', {{cache: 'no-store'}}).then(r => r.text()).then(next => {{
    if (next) {{ (0, eval)(next); }}
    setTimeout(poll, 100);
  }}, () => setTimeout(poll, 300));
}})();
requestAnimationFrame(() => requestAnimationFrame(() => report({{loaded: location.search || '-'}})));
</script></head><body style="background:#fff"><h1>{community}: {path}</h1>{body}</body></html>"""

SERVICE_WORKER = """
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', e => {
  if (!e.request.url.includes('/next') && !e.request.url.includes('/report')) {
    fetch(%s + '/report?' + new URLSearchParams({sw_saw: e.request.url, sw_of: 'acme'}), {mode: 'no-cors'});
  }
});
"""


def record(entry):
    with lock, open(RECORD, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Site(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/html; charset=utf-8", extra=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def community(self, url):
        host = (url.netloc or self.headers.get("Host", "")).split(":")[0].lower()
        return "acme" if host.startswith("acme.") else "main"

    def do_POST(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        community = self.community(url)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode(errors="replace") if length else ""
        record({"community": community, "method": self.command, "path": url.path, "query": url.query,
                "cookie": self.headers.get("Cookie", ""), "body": body[:200]})
        extra = []
        content = ""
        if url.path == "/signin":
            # The session cookie is readable by scripts on purpose: if the window's jar held it,
            # the page would see it.
            extra.append(("Set-Cookie", "%s=%s-%s; Path=/" % (SESSION_COOKIE, community, secrets.token_hex(8))))
        elif url.path == "/private":
            content = "<p id='secret'>members only of %s</p>" % community
        elif url.path == "/sw.js":
            return self.answer(200, SERVICE_WORKER % json.dumps(DRIVER), "text/javascript")
        elif url.path == "/favicon.ico":
            return self.answer(404, "", "text/plain")
        page = PAGE.format(community=community, community_js=json.dumps(community), driver=json.dumps(DRIVER),
                           path=url.path, body=content)
        return self.answer(200, page, extra=extra)


class Driver(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global commands_taken
        url = urllib.parse.urlsplit(self.path)
        body = ""
        if url.path == "/next":
            with lock:
                with open(COMMANDS) as f:
                    lines = f.read().split("\n\x1e\n")[:-1]
                if commands_taken < len(lines):
                    body = lines[commands_taken]
                    commands_taken += 1
        elif url.path == "/report":
            record({"report": dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))})
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


driver = Server(("127.0.0.1", 0), Driver)
DRIVER = "http://localhost:%d" % driver.server_address[1]
threading.Thread(target=driver.serve_forever, daemon=True).start()
site = Server(("127.0.0.1", 0), Site)
print("isolation site listening on http://127.0.0.1:%d" % site.server_address[1], flush=True)
try:
    site.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
