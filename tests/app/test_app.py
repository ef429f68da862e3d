"""The whole app under Xvfb with its real window: start, the window, the ways out, start-up failures."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class WindowLifecycle(unittest.TestCase):
    def setUp(self):
        self.home = apphelp.Home()
        self.addCleanup(self.home.cleanup)

    def run_until_window(self, **env):
        proc, window = apphelp.start_app_with_window(self.home, **env)
        self.addCleanup(apphelp.stop, proc)
        if not window:
            self.fail("no window titled Orvane Community appeared\n" + apphelp.diagnose(proc))
        return proc, window

    def assert_clean_exit(self, proc):
        out, err = apphelp.finish(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("could not start", err)

    def test_sigterm_and_sigint_end_with_status_0(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name):
                proc, _ = self.run_until_window()
                proc.send_signal(signo)
                self.assert_clean_exit(proc)
                self.assertIn("linux desktop shell mode: embedded-webview", self.home.log())

    def test_closing_the_window_ends_with_status_0(self):
        proc, window = self.run_until_window()
        apphelp.close_window(window)
        self.assert_clean_exit(proc)

    def test_corrupt_settings_are_logged_and_the_window_opens(self):
        settings = os.path.join(self.home.config, "orvane", "chat.settings")
        os.makedirs(os.path.dirname(settings))
        with open(settings, "w") as f:
            f.write("{not json")
        proc, _ = self.run_until_window()
        proc.send_signal(signal.SIGTERM)
        self.assert_clean_exit(proc)
        lines = [l for l in self.home.log().splitlines() if "settings load failed: " in l]
        starts = [l for l in self.home.log().splitlines() if "desktop upstream mode: " in l]
        self.assertEqual(len(lines), len(starts), self.home.log())  # once per start
        self.assertIn("could not parse " + settings + ": ", lines[0])
        with open(settings) as f:
            self.assertEqual(f.read(), "{not json")  # left untouched at start

    def test_two_quick_signals_end_it_once(self):
        proc, _ = self.run_until_window()
        proc.send_signal(signal.SIGINT)
        proc.send_signal(signal.SIGINT)
        out, err = apphelp.finish(proc)
        # The second signal lands either in the queue (no effect) or after the subscription
        # ended (the default effect): both end the app, never with a start-up failure.
        self.assertIn(proc.returncode, (0, -signal.SIGINT), err)
        self.assertNotIn("could not start", err)

    def test_log_lines_are_timestamped_and_appended(self):
        for _ in range(2):
            proc, _ = self.run_until_window()
            proc.send_signal(signal.SIGTERM)
            self.assert_clean_exit(proc)
        lines = [l for l in self.home.log().splitlines() if l.endswith("linux desktop shell mode: embedded-webview")]
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] ")
        self.assertEqual(os.stat(self.home.log_path).st_mode & 0o777, 0o644 & ~current_umask())


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class DeveloperMode(unittest.TestCase):
    """The app in developer mode on a copy of the demo community, as its own project root."""

    def setUp(self):
        self.home = apphelp.Home()
        self.addCleanup(self.home.cleanup)
        self.project = os.path.join(self.home.root, "project")
        shutil.copytree(os.path.join(apphelp.SOURCE_DIR, "demo"), self.project,
                        ignore=shutil.ignore_patterns("linuxapp", "__pycache__"))
        self.log_path = os.path.join(self.project, "linuxapp", "orvane-linuxapp.log")

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def start(self):
        proc, window = apphelp.start_app_with_window(self.home, args=[self.project],
                                                     QUORLEN_DESKTOP_LOCAL_SERVER=" Local ")
        self.addCleanup(apphelp.stop, proc)
        if not window:
            self.fail("no window appeared\n" + apphelp.diagnose(proc))
        match = re.search(r"desktop upstream mode: local server \(http://127\.0\.0\.1:(\d+)\)", self.log())
        self.assertTrue(match, self.log())
        port = match.group(1)
        self.assertIn("demo community listening on http://127.0.0.1:" + port, self.log())
        children = subprocess.run(["pgrep", "-P", str(proc.pid), "-f", "app.py"], capture_output=True, text=True)
        self.assertEqual(len(children.stdout.split()), 1, "one child server")
        return proc, int(children.stdout.split()[0])

    def test_sigterm_stops_the_child_with_sigint_and_exits_0(self):
        proc, child = self.start()
        proc.send_signal(signal.SIGTERM)
        out, err = apphelp.finish(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertFalse(os.path.exists(f"/proc/{child}"), "the child server still runs")
        # The demo logs its clean stop on SIGINT (a SIGKILL would leave no line); the app's own
        # stop is not taken for the server ending by itself.
        self.assertIn("stopping", self.log())
        self.assertNotIn("the Orvane server stopped while the Linux shell was running", self.log())

    def test_a_child_that_dies_closes_the_app(self):
        proc, child = self.start()
        os.kill(child, signal.SIGKILL)
        out, err = apphelp.finish(proc)
        self.assertEqual(proc.returncode, 0, err)
        lines = [l for l in self.log().splitlines() if "the Orvane server stopped while the Linux shell was running" in l]
        self.assertEqual(len(lines), 1, self.log())
        self.assertTrue(lines[0].endswith("the Orvane server stopped while the Linux shell was running: signal: killed"))


class StartupFailures(unittest.TestCase):
    def setUp(self):
        self.home = apphelp.Home()
        self.addCleanup(self.home.cleanup)

    def run_app(self, **env):
        proc = apphelp.start_app(self.home, **env)
        self.addCleanup(apphelp.stop, proc)
        out, err = apphelp.finish(proc)
        return proc.returncode, err

    def test_no_display(self):
        code, err = self.run_app(DISPLAY=None, WAYLAND_DISPLAY=None)
        self.assertEqual(code, 1)
        self.assertEqual(err, "Orvane Community could not start: could not create the embedded Linux webview window\n")
        self.assertNotIn("could not start", self.home.log())

    def test_no_display_with_a_request_in_flight(self):
        # The window fails only after the proxy has started: a display that takes the
        # connection and then hangs up holds the app in between, while a form post is under way.
        xserver = listen_as_display()
        self.addCleanup(xserver.close)
        display = xserver.getsockname()[1] - X_TCP_BASE
        proc = apphelp.start_app(self.home, DISPLAY=f"127.0.0.1:{display}", WAYLAND_DISPLAY=None)
        self.addCleanup(apphelp.stop, proc)
        xserver.settimeout(60)
        xclient, _ = xserver.accept()
        ports = apphelp.loopback_listen_ports(proc.pid)
        self.assertEqual(len(ports), 1, "the proxy listens before the window is made")
        host = f"127.0.0.1:{ports[0]}"
        body = b"community=acme"
        post = socket.create_connection(("127.0.0.1", ports[0]), timeout=30)
        self.addCleanup(post.close)
        post.sendall(f"POST /__desktop/tenant HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode())
        self.assertTrue(post.recv(100).startswith(b"HTTP/1.1 100 Continue"))

        xclient.close()  # the window cannot be made: run() returns with its error
        # The listener closing is the shutdown under way; the body arrives during its grace.
        self.assertTrue(apphelp.poll(lambda: not apphelp.loopback_listen_ports(proc.pid), 30),
                        "the proxy never shut down")
        post.sendall(body)
        answer = post.recv(100)
        out, err = apphelp.finish(proc)
        self.assertEqual(err, "Orvane Community could not start: could not create the embedded Linux webview window\n")
        self.assertEqual(proc.returncode, 1)
        self.assertTrue(answer.startswith(b"HTTP/1.1 303 "), answer)

    def test_developer_mode_without_project_root(self):
        # Without a display: under one, the failure is also shown in a dialog (test_day.py).
        code, err = self.run_app(QUORLEN_DESKTOP_LOCAL_SERVER="1", DISPLAY=None, WAYLAND_DISPLAY=None)
        self.assertEqual(code, 1)
        self.assertEqual(err, "Orvane Community could not start: could not find the Orvane project root next to the Linux app\n")
        self.assertFalse(os.path.exists(self.home.log_path))

    def test_relative_config_home(self):
        code, err = self.run_app(XDG_CONFIG_HOME="relative/dir", DISPLAY=None, WAYLAND_DISPLAY=None)
        self.assertEqual(code, 1)
        self.assertEqual(err, "Orvane Community could not start: could not resolve config directory for logs: "
                              "path in $XDG_CONFIG_HOME is relative\n")


# X displays over TCP: display N is port 6000 + N.
X_TCP_BASE = 6000


def listen_as_display():
    """A listener on 127.0.0.1 at a free X display port, standing in for an X server."""
    for display in range(100, 1000):
        sock = socket.socket()
        try:
            sock.bind(("127.0.0.1", X_TCP_BASE + display))
        except OSError:
            sock.close()
            continue
        sock.listen(1)
        return sock
    raise RuntimeError("no free X display port")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main(verbosity=2)
