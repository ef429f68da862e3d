"""cmake --install: the program, its desktop entry, its icon and its AppStream metadata land in
their standard places, agree with each other, pass the desktop's own validators, and the
installed program's window carries the entry's class and icon."""
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
import launch  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("ORVANE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="orvane-install-")
        done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                              capture_output=True, text=True)
        if done.returncode != 0:
            shutil.rmtree(cls.prefix)
            raise AssertionError("cmake --install failed: " + done.stdout + done.stderr)
        entries = glob.glob(os.path.join(cls.prefix, "share", "applications", "*.desktop"))
        cls.entry_path = entries[0] if len(entries) == 1 else None
        cls.app_id = os.path.basename(cls.entry_path or "")[: -len(".desktop")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def setUp(self):
        self.assertIsNotNone(self.entry_path, "exactly one desktop entry is installed")
        self.entry = launch.read_desktop_entry(self.entry_path)

    def test_files_are_in_their_standard_places(self):
        installed = sorted(os.path.relpath(os.path.join(d, f), self.prefix)
                           for d, _, files in os.walk(self.prefix) for f in files)
        self.assertEqual(installed, sorted([
            "bin/orvane-community",
            f"share/applications/{self.app_id}.desktop",
            f"share/icons/hicolor/scalable/apps/{self.app_id}.svg",
            f"share/metainfo/{self.app_id}.metainfo.xml",
            "share/man/man1/orvane-community.1.gz",
            "share/doc/orvane-community/changelog.gz",
            "share/doc/orvane-community/copyright",
        ]))
        self.assertTrue(os.access(self.path("bin", "orvane-community"), os.X_OK))

    def test_validators_accept_the_entry_and_the_metadata(self):
        checks = [
            ["desktop-file-validate", self.entry_path],
            ["appstreamcli", "validate", "--no-net", self.path("share", "metainfo", f"{self.app_id}.metainfo.xml")],
            # The whole tree: the metadata's launchable and icon must be installed beside it.
            ["appstreamcli", "validate-tree", "--no-net", self.prefix],
        ]
        for argv in checks:
            with self.subTest(check=argv[:2]):
                done = subprocess.run(argv, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                # desktop-file-validate says nothing when it has nothing to say, not even hints.
                if argv[0] == "desktop-file-validate":
                    self.assertEqual(done.stdout + done.stderr, "")

    def test_desktop_entry_names_the_installed_program_icon_and_class(self):
        self.assertEqual(self.entry["Type"], "Application")
        self.assertEqual(self.entry["Categories"], "Network;Chat;")
        self.assertEqual(self.entry["Icon"], self.app_id)
        self.assertEqual(self.entry["StartupWMClass"], self.app_id)
        self.assertEqual(self.entry.get("Terminal"), "false")
        program = launch.exec_argv(self.entry, self.path("bin"))[0]
        self.assertTrue(os.access(program, os.X_OK), program)
        with open(self.path("share", "icons", "hicolor", "scalable", "apps", f"{self.app_id}.svg"), "rb") as f:
            svg = ET.fromstring(f.read())
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
        _, _, width, height = svg.get("viewBox").split()
        self.assertEqual(width, height, "a square icon")

    def test_metadata_describes_the_entry(self):
        root = ET.parse(self.path("share", "metainfo", f"{self.app_id}.metainfo.xml")).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), self.app_id)
        self.assertEqual(root.findtext("name"), self.entry["Name"])
        self.assertEqual(root.findtext("launchable[@type='desktop-id']"), f"{self.app_id}.desktop")
        self.assertEqual(root.findtext("provides/binary"), "orvane-community")
        self.assertEqual([c.text for c in root.findall("categories/category")], ["Network", "Chat"])
        # The screenshot it announces is the one kept with the sources, at the size it states.
        image = root.find("screenshots/screenshot[@type='default']/image")
        self.assertIsNotNone(image)
        kept = os.path.join(SOURCE_DIR, "packaging", "screenshots", os.path.basename(image.text))
        self.assertEqual(png_size(kept), (int(image.get("width")), int(image.get("height"))))

    def test_manual_page_renders_cleanly_and_names_every_variable(self):
        page = self.path("share", "man", "man1", "orvane-community.1.gz")
        done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], capture_output=True, text=True,
                              env={**os.environ, "MANWIDTH": "80"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "", "the formatter's warnings")
        # The README's table of environment variables is the source: the page names each one.
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        table = readme.split("## Environment", 1)[1].split("\n## ", 1)[0]
        variables = {v for row in table.splitlines() if row.startswith("| `")
                     for v in re.findall(r"`([A-Z][A-Z0-9_]+)`", row.split("|")[1])}
        self.assertGreater(len(variables), 5)
        for variable in sorted(variables):
            self.assertIn(variable, done.stdout)

    @unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
    def test_installed_program_window_has_the_entry_class_and_icon(self):
        # The prefix is not where the desktop looks for icons: the window finds its icon beside
        # the program all the same.
        argv = launch.exec_argv(self.entry, self.path("bin"))
        wm_class = launch.run_until_window_then_sigterm(self, argv, XDG_DATA_DIRS="/usr/share")
        self.assertEqual(wm_class[1], self.entry["StartupWMClass"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
