"""Parts of the loopback sites that the window tests run: a threaded HTTP server, a quiet
handler that answers in one call, the JSON-lines record that the tests read, and the commands
that a test appends to a file for the pages to take one at a time."""
import http.server
import json
import socketserver
import threading


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_in_background(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/html; charset=utf-8", extra=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)


class Record:
    """A JSON line per entry, appended whole by any thread; `lock` also guards the site's other
    shared state."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, entry):
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Commands:
    """The commands a test appends to `path`, each ended by `separator`, handed out in order;
    those already there when the site starts are skipped when `skip_earlier` (an earlier run's)."""

    def __init__(self, path, separator, lock, skip_earlier=False):
        self.path = path
        self.separator = separator
        self.lock = lock
        self.taken = len(self._written()) if skip_earlier else 0

    def _written(self):
        with open(self.path) as f:
            return f.read().split(self.separator)[:-1]  # a command still being written is not one yet

    def next(self):
        """The next command, or "" when none is waiting."""
        with self.lock:
            written = self._written()
            if self.taken >= len(written):
                return ""
            self.taken += 1
            return written[self.taken - 1]
