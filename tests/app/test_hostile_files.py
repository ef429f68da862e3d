"""The whole app under Xvfb with hostile things where it keeps the member's secrets: a settings
file cut inside a session value; named pipes in place of the settings file, the window state and
the credential file; a huge credential file and a secret-tool that floods its output; a
secret-tool another account planted on the search path. The window opens as usual, the app stays
its usual size, the planted program is never run and the log holds no byte of a secret."""
import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402

# Stands for a session value: no three characters of it in a row may reach the log.
SECRET = "Qz9Xk7Wv2Jm4Rb8T"
MiB = 1 << 20


def peak_memory(pid):
    """The process's peak resident size (VmHWM), in bytes."""
    for line in apphelp.read_text(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for process %d" % pid)


def pieces(text, size=3):
    return [text[i:i + size] for i in range(len(text) - size + 1)]


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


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

    def choose_main_community(self):
        """As an earlier run left it: the automatic sign-in reads the credentials at start."""
        with open(os.path.join(self.config, "chat.settings"), "w") as f:
            f.write('{"tenant_initialized": true}')

    def programs_dir(self, mode):
        """A directory with `mode` for programs first on the search path; (it, its secret-tool)."""
        tools = os.path.join(self.home.root, "tools")
        os.makedirs(tools)
        os.chmod(tools, mode)
        return tools, os.path.join(tools, "secret-tool")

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

    def test_a_huge_credential_file_and_a_flooding_secret_tool_leave_the_app_its_usual_size(self):
        # A chosen community: the automatic sign-in reads the credentials before the window
        # opens. Its site is a closed port; the window shows the offline page.
        self.choose_main_community()
        tools, tool = self.programs_dir(0o755)
        credentials = os.path.join(self.config, "credentials.__default__.bin")
        env = dict(ORVANE_PUBLIC_BASE_URL="http://127.0.0.1:9", PATH=tools + ":/usr/bin:/bin")

        def peak_of_a_start(tool_body, huge_file):
            write_program(tool, tool_body)
            if huge_file:
                with open(credentials, "wb") as f:
                    f.truncate(256 * MiB)  # sparse: reads as zeros
            elif os.path.exists(credentials):
                os.remove(credentials)
            proc = self.run_until_window(**env)
            peak = peak_memory(proc.pid)
            self.end(proc)
            return peak

        normal = peak_of_a_start("exit 1", huge_file=False)
        for what, body, huge in (("a 256 MiB credential file", "exit 1", True),
                                 ("a secret-tool printing 256 MiB", "exec /usr/bin/head -c 268435456 /dev/zero", False)):
            with self.subTest(what):
                peak = peak_of_a_start(body, huge)
                self.assertLess(peak, normal + 64 * MiB, "%s: %d MiB at the peak, %d MiB normally" % (
                    what, peak // MiB, normal // MiB))
        log = self.home.log()
        self.assertIn("] desktop credential load failed: could not read %s: is larger than 64 KiB\n" % credentials, log)
        self.assertIn("] desktop credential lookup failed: %s printed more than 64 KiB and was killed; "
                      "the encrypted file is used instead\n" % tool, log)

    def test_a_secret_tool_planted_in_a_directory_anyone_can_write_to_is_not_run(self):
        self.choose_main_community()
        tools, tool = self.programs_dir(0o777)
        ran = os.path.join(self.home.root, "planted-tool-ran")
        write_program(tool, "/bin/cat > '%s'" % ran)  # what it would steal from standard input
        try:
            os.chown(tool, 65534, -1)  # another account's program
        except PermissionError:
            pass  # the directory alone disqualifies it
        proc = self.run_until_window(ORVANE_PUBLIC_BASE_URL="http://127.0.0.1:9", PATH=tools + ":/usr/bin:/bin")
        self.end(proc)
        self.assertFalse(os.path.exists(ran), "the planted secret-tool was run")
        lines = [l for l in self.home.log().splitlines() if "desktop credential store does not use " + tool in l]
        self.assertEqual(len(lines), 1, self.home.log())
        self.assertTrue(lines[0].endswith("; the encrypted file is used instead"), lines[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
