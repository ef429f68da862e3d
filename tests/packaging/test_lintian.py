"""The Debian package as Debian's own checker judges it: lintian finds no error and no warning in
the package CPack builds. Needs no root: the package is only built and read."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("ORVANE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


class LintianVerdict(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvane-lintian-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_no_errors_or_warnings(self):
        self.assertIsNotNone(shutil.which("lintian"), "lintian is missing: run scripts/install-deps")
        done = subprocess.run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", self.work],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        debs = glob.glob(os.path.join(self.work, "*.deb"))
        self.assertEqual(len(debs), 1, done.stdout)
        # --fail-on makes the status the verdict; the tags themselves are the failure's message.
        done = subprocess.run(["lintian", "--fail-on", "error,warning", "--no-tag-display-limit", debs[0]],
                              capture_output=True, text=True)
        tags = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], done.stdout)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
