"""Two communities for the isolation tests: main on this server's own address and acme at
acme.example.test, reached through this same server as the app's outbound proxy (it takes
requests in a proxy's absolute form and tells the communities apart by host). Every request is
recorded as a JSON line in $ISOLATION_RECORD (community, path, the Cookie header it carried).

Page scripts are driven through a second listener on "localhost", which no cookie of 127.0.0.1
reaches: pages take the test's next script from it (/next) and report there (/report), so even
a community whose requests the proxy refuses can still be driven and heard.
"""
import json
import os
import secrets
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from site_kit import Commands, QuietHandler, Record, Server, serve_in_background  # noqa: E402

RECORD = Record(os.environ["ISOLATION_RECORD"])
COMMANDS = Commands(os.environ["ISOLATION_COMMANDS"], "\n\x1e\n", RECORD.lock)
SESSION_COOKIE = "tallowmer_session"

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


record = RECORD.write


class Site(QuietHandler):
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


class Driver(QuietHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        body = ""
        if url.path == "/next":
            body = COMMANDS.next()
        elif url.path == "/report":
            record({"report": dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))})
        self.answer(200, body, "text/plain", [("Access-Control-Allow-Origin", "*")])


driver = serve_in_background(Server(("127.0.0.1", 0), Driver))
DRIVER = "http://localhost:%d" % driver.server_address[1]
site = Server(("127.0.0.1", 0), Site)
print("isolation site listening on http://127.0.0.1:%d" % site.server_address[1], flush=True)
try:
    site.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
