"""The community site for the desktop-behaviour tests, run by the app in developer mode as the
project's app.py. It records every request it gets (and what page scripts report) as JSON lines
in $DESKTOP_SITE_RECORD, takes page addresses to open from $DESKTOP_SITE_COMMANDS (one a line),
and can stop and start listening on its port without ending (the app would close if its local
server ended). A second listener stands for a foreign origin. site_kit.py lies beside it.
"""
import json
import os
import socket
import urllib.parse

from site_kit import Commands, QuietHandler, Record, Server, serve_in_background

RECORD = Record(os.environ["DESKTOP_SITE_RECORD"])
COMMANDS = Commands(os.environ["DESKTOP_SITE_COMMANDS"], "\n", RECORD.lock, skip_earlier=True)
HOST = os.environ.get("QUORLEN_HOST", "127.0.0.1")
PORT = int(os.environ["QUORLEN_PORT"])

# Every page asks for the next address to open; the test appends them to the commands file.
FOLLOW = """<script>
(function poll() {
  fetch('/__test/next', {cache: 'no-store'}).then(r => r.ok ? r.text() : '').then(next => {
    if (next) { location.href = next; } else { setTimeout(poll, 100); }
  }, () => setTimeout(poll, 300));
})();
function report(fields) {
  fields.origin = location.origin;
  fetch('/__test/report?' + new URLSearchParams(fields), {cache: 'no-store'});
}
// Reported once the page has been painted, so that a click the test sends next lands on it.
requestAnimationFrame(() => requestAnimationFrame(() => report({loaded: location.pathname, search: location.search,
                                                                   history: history.length})));
</script>"""

PAGES = {
    "/": "<h1>Home</h1>",
    # One link that fills the page, so a click anywhere follows it.
    "/link": """<a id="l" target="{target}" href="{href}"
      style="position:fixed;inset:0;display:block;background:#cde">the link</a>""",
    "/landed": "<h1>Landed</h1><script>report({{page: 'landed', q: location.search}});</script>",
    "/download": "<script>location.href = '/file?' + new URLSearchParams({{name: '{name}', body: '{body}', type: '{type}'}});</script>",
    # Moves itself to another site, opens a new window and a mail link, thirty times, with no
    # click: none of it may reach the desktop.
    "/loop": """<script>
      let round = 0;
      const loop = setInterval(() => {{
        round += 1;
        if (round === 30) {{ clearInterval(loop); }}
        const kind = round % 3;
        if (kind === 1) {{ location.href = '{foreign}/away?round=' + round; }}
        else if (kind === 2) {{ window.open('{foreign}/popup?round=' + round, '_blank'); }}
        else {{ location.href = 'mailto:loop' + round + '@example.org'; }}
        report({{looped: round, foreign_origin: '{foreign}'}});
      }}, 100);
    </script>""",
    # Posts the app's file-click report itself, fifty times, with no click at all.
    "/forge": """<script>
      const handler = window.webkit && window.webkit.messageHandlers.orvaneFileLinkClicked;
      for (let i = 0; handler && i < 50; i++) {{ handler.postMessage('file:'); }}
      report({{forged: handler ? 50 : 0}});
    </script>""",
    # Copies on the member's click, as in any browser.
    "/copy": """<button id="copy" style="position:fixed;inset:0">copy</button><script>
      document.getElementById('copy').onclick = () => navigator.clipboard.writeText('{text}').then(
        () => report({{copied: 'yes'}}), e => report({{copied: String(e)}}));
    </script>""",
    # Asking needs a click: the top half of the page asks for itself, the bottom half is a
    # frame of another origin that asks for itself.
    "/notify": """<button id="ask" style="position:fixed;left:0;top:0;width:100%;height:50%">ask</button>
      <iframe src="{foreign}/frame" style="position:fixed;left:0;top:50%;width:100%;height:50%;border:0"></iframe>
      <script>
      report({{own: Notification.permission}});
      document.getElementById('ask').onclick = () => Notification.requestPermission().then(p => report({{own_after_request: p}}));
    </script>""",
    "/history": """<h1>{name}</h1><script>
      window.addEventListener('pageshow', () => report({{page: '{name}', shown: Date.now()}}));
    </script>""",
    "/zoom": """<script>
      report({{width: window.innerWidth, when: 'load'}});
      window.addEventListener('resize', () => report({{width: window.innerWidth, when: 'resize'}}));
    </script>""",
    "/storage": """<script>
      const set = new URLSearchParams(location.search).get('set');
      if (set) {{ localStorage.setItem('accent', set); }}
      report({{stored: localStorage.getItem('accent') || '(none)', origin: location.origin}});
    </script>""",
    # A notification of the community's own; a click on it on the desktop reaches the page.
    "/site-notify": """<script>
      const note = new Notification('New message', {{body: 'Ada wrote in #general'}});
      note.onclick = () => report({{clicked: 'New message'}});
      note.onshow = () => report({{shown: 'New message'}});
      report({{permission: Notification.permission}});
    </script>""",
    # The Badging API: ?count=N sets the badge, ?clear=1 clears it.
    "/badge": """<script>
      const q = new URLSearchParams(location.search);
      const done = q.get('clear') ? navigator.clearAppBadge() : navigator.setAppBadge(Number(q.get('count')));
      done.then(() => report({{badge: q.get('clear') ? 'cleared' : q.get('count')}}),
                e => report({{badge: 'error ' + e}}));
    </script>""",
    # Reports to the foreign origin, which stays up while the site is down.
    "/fetch": """<script>
      setInterval(() => fetch('/landed', {{cache: 'no-store'}}).then(r => r.text().then(t =>
        fetch('{foreign}/report?' + new URLSearchParams({{status: r.status, type: r.headers.get('content-type'), text: t.slice(0, 40)}}),
              {{mode: 'no-cors'}}))), 300);
    </script>""",
}

FRAME = """<!doctype html><body style="margin:0"><button id="ask" style="width:100vw;height:100vh">ask</button><script>
  document.getElementById('ask').onclick = () => Notification.requestPermission().then(
    p => fetch('/report?' + new URLSearchParams({foreign_after_request: p})),
    e => fetch('/report?foreign_after_request=error'));
  fetch('/report?' + new URLSearchParams({foreign: Notification.permission}));
</script></body>"""


write_record = RECORD.write
open_connections = set()


class Site(QuietHandler):
    def setup(self):
        super().setup()
        with RECORD.lock:
            open_connections.add(self.connection)

    def finish(self):
        with RECORD.lock:
            open_connections.discard(self.connection)
        super().finish()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/__test/next":
            return self.answer(200, COMMANDS.next(), "text/plain")
        if url.path == "/__test/report":
            write_record({"report": query})
            return self.answer(204, b"")
        write_record({"path": url.path, "query": url.query, "mode": self.headers.get("Sec-Fetch-Mode", "")})
        if url.path == "/file":
            return self.answer(200, query.get("body", "").encode(), query.get("type") or "application/octet-stream",
                               [("Content-Disposition", 'attachment; filename="%s"' % query.get("name", ""))]
                               if query.get("name") else [])
        page = PAGES.get(url.path)
        if page is None:
            return self.answer(404, "not found", "text/plain")
        fields = {k: json.dumps(v)[1:-1] for k, v in query.items()}
        fields.setdefault("foreign", FOREIGN_ORIGIN)
        html = "<!doctype html><html><head><title>t</title>" + FOLLOW + "</head><body>" + page.format_map(Defaults(fields)) + "</body></html>"
        return self.answer(200, html)


class Defaults(dict):
    def __missing__(self, key):
        return ""


class Foreign(QuietHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/report":
            write_record({"report": dict(urllib.parse.parse_qsl(url.query))})
            body = b""
        else:
            body = FRAME.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


foreign = serve_in_background(Server(("127.0.0.1", 0), Foreign))
FOREIGN_ORIGIN = "http://127.0.0.1:%d" % foreign.server_address[1]


def serve_site():
    """Serves until the test asks the site to go down, then waits to be asked up again."""
    control = os.environ["DESKTOP_SITE_CONTROL"]
    while True:
        site = serve_in_background(Server((HOST, PORT), Site))
        write_record({"listening": PORT})
        print("desktop test site listening on http://%s:%d" % (HOST, PORT), flush=True)
        wait_for(control, "down")
        site.shutdown()
        site.server_close()
        # Kept-alive connections would go on serving: a site that is down answers nothing.
        with RECORD.lock:
            for connection in list(open_connections):
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        write_record({"stopped": PORT})
        wait_for(control, "up")


def wait_for(path, state):
    import time
    while True:
        try:
            with open(path) as f:
                if f.read().strip() == state:
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.05)


serve_site()
