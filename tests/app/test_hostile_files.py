"""The whole app under Xvfb with hostile things where it keeps the member's secrets: a settings
file cut inside a session value, and named pipes in place of the settings file, the window
state and the credential file. The window opens as usual and the log holds no byte of a secret."""
import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402

# Stands for a session value: no three characters of it in a row may reach the log.
SECRET = "Qz9Xk7Wv2Jm4Rb8T"


def pieces(text, size=3):
    return [text[i:i + size] for i in range(len(text) - size + 1)]


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class HostileFiles(unittest.TestCase):
    def setUp(self):
        self.home = apphelp.Home()
        self.addCleanup(self.home.cleanup)
        self.config = os.path.join(self.home.config, "orvane")
        os.makedirs(self.config)

    def run_until_window(self, args=(), **env):
        proc, window = apphelp.start_app_with_window(self.home, args=args, **env)
        self.addCleanup(apphelp.stop, proc)
        if not window:
            self.fail("no window titled Orvane Community appeared\n" + apphelp.diagnose(proc))
        return proc

    def end(self, proc):
        proc.send_signal(signal.SIGTERM)
        out, err = apphelp.finish(proc)
        self.assertEqual(proc.returncode, 0, err)

    def test_a_settings_file_cut_inside_a_session_value_logs_no_byte_of_it(self):
        settings = os.path.join(self.config, "chat.settings")
        content = '{"tenant_initialized": true, "tenant_sessions": {"__default__": "' + SECRET
        with open(settings, "w") as f:
            f.write(content)
        self.end(self.run_until_window())
        log = self.home.log()
        failed = [l for l in log.splitlines() if "] settings load failed: " in l]
        self.assertEqual(len(failed), 1, "no load failure logged")
        self.assertIn("settings load failed: could not parse " + settings + ": parse error at ", failed[0])
        # Neither the log nor the pieces found are shown: in a real file this is a session.
        leaked = sum(1 for p in pieces(SECRET) if p in log)
        self.assertEqual(leaked, 0, "pieces of the session value are in the log")
        self.assertEqual(apphelp.read_text(settings), content)  # left untouched at start

    def test_named_pipes_in_the_three_places_leave_the_start_unblocked(self):
        # Developer mode signs in by itself at every start, so the credential file is read too.
        project = os.path.join(self.home.root, "project")
        shutil.copytree(os.path.join(apphelp.SOURCE_DIR, "demo"), project,
                        ignore=shutil.ignore_patterns("linuxapp", "__pycache__"))
        pipes = {name: os.path.join(self.config, name)
                 for name in ("chat.settings", "window.state", "credentials.__default__.bin")}
        for path in pipes.values():
            os.mkfifo(path, 0o644)
        proc = self.run_until_window(args=[project], QUORLEN_DESKTOP_LOCAL_SERVER="1")
        self.end(proc)
        log = apphelp.read_text(os.path.join(project, "linuxapp", "orvane-linuxapp.log"))
        for activity, name in (("settings load failed", "chat.settings"),
                               ("desktop credential load failed", "credentials.__default__.bin"),
                               ("window state load failed", "window.state")):
            with self.subTest(name):
                self.assertIn("] %s: could not read %s: is a named pipe, not a regular file\n"
                              % (activity, pipes[name]), log)
        # The window's size is saved at its close: a regular file now takes the pipe's place.
        self.assertTrue(os.path.isfile(pipes["window.state"]))
        self.assertIn("zoom=", apphelp.read_text(pipes["window.state"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
