"""Developer mode as a newcomer meets it: the README's run command opens the demo community in
the real window, and SIGTERM ends it cleanly with the demo server stopped."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402
import desktop_window  # noqa: E402

RUN_COMMAND = os.path.join(apphelp.SOURCE_DIR, "scripts", "run")
DEMO_LOG = os.path.join(apphelp.SOURCE_DIR, "demo", "linuxapp", "orvane-linuxapp.log")
ARTIFACTS = os.environ.get("ORVANE_ARTIFACTS", os.path.join(apphelp.SOURCE_DIR, "build", "artifacts"))
APP_ID = "community.orvane.OrvaneCommunity"


class AppendedLog:
    """The lines a run appends to the demo's log; the log is put back as it was afterwards."""

    def __init__(self, path):
        self.path = path
        self.existed = os.path.exists(path)
        self.dir_existed = os.path.isdir(os.path.dirname(path))
        self.start = os.path.getsize(path) if self.existed else 0

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.start)
                return f.read().decode("utf-8", "replace").splitlines()
        except FileNotFoundError:
            return []

    def restore(self):
        if self.existed:
            os.truncate(self.path, self.start)
            return
        if os.path.exists(self.path):
            os.remove(self.path)
        if not self.dir_existed:
            os.rmdir(os.path.dirname(self.path))


def index_of(lines, pattern, after=-1):
    """The index of the first line after `after` that matches `pattern`, or -1."""
    for i in range(after + 1, len(lines)):
        if re.search(pattern, lines[i]):
            return i
    return -1


def saved_session_values(settings_path):
    """Every text stored under a key that names a session in the settings file."""
    try:
        with open(settings_path) as f:
            settings = json.load(f)
    except FileNotFoundError:
        return []
    found = []

    def walk(node, in_session):
        if isinstance(node, dict):
            for key, value in node.items():
                walk(value, in_session or "session" in key.lower())
        elif isinstance(node, list):
            for value in node:
                walk(value, in_session)
        elif in_session and isinstance(node, str) and node:
            found.append(node)

    walk(settings, False)
    return found


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class RunCommand(unittest.TestCase):
    def setUp(self):
        self.home = apphelp.Home()
        self.addCleanup(self.home.cleanup)
        self.log = AppendedLog(DEMO_LOG)
        self.addCleanup(self.log.restore)
        self.output = tempfile.TemporaryFile()
        self.addCleanup(self.output.close)

    def test_demo_community_opens_and_sigterm_ends_it_with_status_0(self):
        # The run command installs what is missing and builds first; it then becomes the app.
        proc = subprocess.Popen([RUN_COMMAND], cwd=self.home.workdir, env=self.home.env(),
                                start_new_session=True, stdout=self.output, stderr=subprocess.STDOUT)
        self.addCleanup(apphelp.stop, proc)
        # Building may take a while; a run command that ends early has failed.
        window = apphelp.poll(lambda: proc.poll() is not None or apphelp.find_window(proc, timeout=0), 240, 0.2)
        self.assertIsInstance(window, str, "no window appeared; run command said:\n" + self.said())

        shot = os.path.join(ARTIFACTS, "run-command-demo-community.png")
        self.assertTrue(desktop_window.screenshot_when_painted(window, shot),
                        "the window never showed a settled page; last picture: " + shot)
        self.assertEqual(desktop_window.wm_class(window), (APP_ID, APP_ID))
        self.assertTrue(desktop_window.is_app_icon(desktop_window.largest_icon(window)),
                        "the window does not carry the app's icon")

        port = self.demo_port()
        demo = subprocess.run(["pgrep", "-P", str(proc.pid), "-f", "app.py"], capture_output=True, text=True)
        self.assertEqual(len(demo.stdout.split()), 1, "one demo server, the app's child")
        demo_pid = int(demo.stdout.split()[0])

        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        self.assertEqual(proc.returncode, 0, self.said())
        self.assertFalse(os.path.exists(f"/proc/{demo_pid}"), "the demo server still runs")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

        self.assert_log_in_order(port)
        self.assert_log_holds_no_secret()

    def demo_port(self):
        lines = self.log.lines()
        i = index_of(lines, r"desktop upstream mode: local server \(http://127\.0\.0\.1:\d+\)$")
        self.assertNotEqual(i, -1, "\n".join(lines))
        return int(re.search(r":(\d+)\)$", lines[i]).group(1))

    def assert_log_in_order(self, port):
        lines = self.log.lines()
        expected = [
            rf"\] demo site: demo community listening on http://127\.0\.0\.1:{port}$",
            rf"\] desktop upstream mode: local server \(http://127\.0\.0\.1:{port}\)$",
            r"\] linux desktop shell mode: embedded-webview$",
            r'\] demo site: 127\.0\.0\.1 "GET /" 200 \d+ ms desktop$',
            r"\] demo site: stopping$",
        ]
        at = -1
        for pattern in expected:
            found = index_of(lines, pattern, at)
            self.assertNotEqual(found, -1, f"no line matching {pattern!r} after line {at}:\n" + "\n".join(lines))
            at = found
        for line in lines:
            self.assertRegex(line, r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] ")
        self.assertFalse([l for l in lines if "could not start" in l or "desktop proxy error" in l], "\n".join(lines))

    def assert_log_holds_no_secret(self):
        text = "\n".join(self.log.lines())
        self.assertNotRegex(text, r"(?i)tallowmer_session=[^;\s]")
        self.assertNotRegex(text, r"(?i)password=[^&\s]")
        for value in saved_session_values(os.path.join(self.home.config, "orvane", "chat.settings")):
            self.assertNotIn(value, text, "a saved session value reached the log")

    def said(self):
        self.output.seek(0)
        return self.output.read().decode("utf-8", "replace")[-4000:]


if __name__ == "__main__":
    unittest.main(verbosity=2)
