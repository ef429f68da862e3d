"""The whole app in hosted mode against a demo community that outlives it: a sign-in made in one
run of the app is still there in the next, and the presence ping reaches the site."""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402

DEMO = os.path.join(apphelp.SOURCE_DIR, "demo", "app.py")


class Demo:
    """The demo community on a free loopback port, its output in a file."""

    def __init__(self):
        self.out = tempfile.NamedTemporaryFile(prefix="orvane-demo-", suffix=".log", delete=False)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "QUORLEN_"))}
        env.update(QUORLEN_HOST="127.0.0.1", QUORLEN_PORT="0")
        self.proc = subprocess.Popen([sys.executable, DEMO], env=env, stdout=self.out, stderr=subprocess.STDOUT)
        match = apphelp.poll(lambda: re.search(r"demo community listening on (http://127\.0\.0\.1:\d+)", self.log()), 20)
        if not match:
            self.stop()
            raise AssertionError("the demo did not start: " + self.log())
        self.url = match.group(1)

    def log(self):
        with open(self.out.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        os.unlink(self.out.name)


def proxy_port(proc):
    """The port the app's loopback proxy listens on."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if f"pid={proc.pid}," in line:
            match = re.search(r"127\.0\.0\.1:(\d+)\s", line)
            if match:
                return int(match.group(1))
    return None


def post_form(port, path, fields):
    """A form post to the proxy, as the window's form sends it."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.request("POST", path, urllib.parse.urlencode(fields),
                     {"Content-Type": "application/x-www-form-urlencoded"})
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class SessionSurvivesARestart(unittest.TestCase):
    def setUp(self):
        self.home = apphelp.Home()
        self.addCleanup(self.home.cleanup)
        self.demo = Demo()
        self.addCleanup(self.demo.stop)
        self.settings = os.path.join(self.home.config, "orvane", "chat.settings")

    def start(self):
        proc = apphelp.start_app(self.home, ORVANE_PUBLIC_BASE_URL=self.demo.url)
        self.addCleanup(apphelp.stop, proc)
        self.assertTrue(apphelp.find_window(proc), "no window appeared")
        port = apphelp.poll(lambda: proxy_port(proc), 10)
        self.assertTrue(port, "the proxy's port was not found")
        return proc, port

    def end(self, proc):
        proc.send_signal(signal.SIGTERM)
        out, err = apphelp.finish(proc)
        self.assertEqual(proc.returncode, 0, err)

    def test_signed_in_once_stays_signed_in(self):
        proc, port = self.start()
        self.assertEqual(post_form(port, "/__desktop/tenant", {"community": "www", "return_to": "/"}), 303)
        self.assertEqual(post_form(port, "/login", {"email": "member@example.com", "password": "demo", "next": "/"}),
                         303)
        with open(self.settings) as f:
            session = json.load(f).get("tenant_sessions", {}).get("__default__", "")
        self.assertTrue(session, "no session saved for the main community")
        self.assertEqual(os.stat(self.settings).st_mode & 0o777, 0o600)
        self.end(proc)

        mark = len(self.demo.log())
        proc, _ = self.start()
        # The window's first page and the first presence ping both reach the site signed in.
        first_page = re.compile(r'"GET /" 200 .* desktop member$', re.M)
        ping = re.compile(r'"POST /api/mobile/ping" 204 .* desktop member$', re.M)
        self.assertTrue(apphelp.poll(lambda: first_page.search(self.demo.log()[mark:]), 30), self.demo.log()[mark:])
        self.assertTrue(apphelp.poll(lambda: ping.search(self.demo.log()[mark:]), 30), self.demo.log()[mark:])
        self.assertNotRegex(self.demo.log()[mark:], r'"GET /" 200 .* desktop$')
        self.end(proc)

        with open(self.settings) as f:
            self.assertEqual(json.load(f)["tenant_sessions"]["__default__"], session)
        self.assertNotIn(session, self.home.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
