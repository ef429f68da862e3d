"""The Debian package: built with CPack, installed on this machine with apt, started from its
desktop entry under the X display, and removed again without a trace. Needs root and apt."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import launch  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("ORVANE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
PACKAGE = "orvane-community"
# Waits for another apt or dpkg run on the machine to finish instead of failing at once.
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=120"]
SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE for this test


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def package_status():
    done = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE])
    return done.stdout if done.returncode == 0 else "not known"


def why_not_runnable():
    if os.geteuid() != 0:
        return "installs the package on this machine with apt: run it as root"
    if not shutil.which("apt-get") or not shutil.which("dpkg"):
        return "needs apt-get and dpkg, which this machine does not have"
    if not os.environ.get("DISPLAY"):
        return "needs an X display (DISPLAY is not set); run it under xvfb-run -a"
    if "installed" in package_status().split():
        return f"would remove the {PACKAGE} package installed on this machine"
    return None


class DebianPackage(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvane-deb-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def build_package(self):
        done = run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", self.work])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        debs = glob.glob(os.path.join(self.work, "*.deb"))
        self.assertEqual(len(debs), 1, done.stdout)
        return debs[0]

    def test_installs_starts_and_leaves_nothing_behind(self):
        deb = self.build_package()
        fields = {name: run(["dpkg-deb", "-f", deb, name]).stdout.strip() for name in ("Package", "Depends", "Suggests")}
        self.assertEqual(fields["Package"], PACKAGE)
        # dpkg-shlibdeps found the libraries the program links, with their versions.
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libssl3"):
            self.assertIn(library, depends, fields["Depends"])
        self.assertRegex(fields["Depends"], r"libc6 \(>= [0-9.]+\)")
        # The programs the web engine's sandbox runs.
        for program in ("bubblewrap", "xdg-dbus-proxy"):
            self.assertIn(program, depends, fields["Depends"])
        self.assertNotIn("python3", depends)
        self.assertEqual(fields["Suggests"], "python3")

        contents = [line.split()[-1].lstrip(".") for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines()]
        files = [p for p in contents if not p.endswith("/")]
        dirs = [p.rstrip("/") for p in contents if p.endswith("/") and p != "/"]
        new_dirs = [d for d in dirs if not os.path.isdir(d)]

        self.addCleanup(self.remove_if_installed)
        done = run([*APT, "install", "--no-install-recommends", deb])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(package_status(), "install ok installed")
        for path in files:
            self.assertTrue(os.path.exists(path), path)

        entries = [p for p in files if p.startswith("/usr/share/applications/") and p.endswith(".desktop")]
        self.assertEqual(len(entries), 1, files)
        entry = launch.read_desktop_entry(entries[0])
        done = run(["desktop-file-validate", entries[0]])
        self.assertEqual(done.returncode, 0, done.stdout)
        # Started the way the desktop starts it: the entry's Exec found on PATH.
        argv = launch.exec_argv(entry, "/usr/bin:/bin")
        self.assertEqual(argv[0], "/usr/bin/orvane-community")
        wm_class = launch.run_until_window_then_sigterm(self, argv)
        self.assertEqual(wm_class[1], entry["StartupWMClass"])

        done = run([*APT, "purge", PACKAGE])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(package_status(), ("not known", "unknown ok not-installed"))
        left = [p for p in files + new_dirs if os.path.lexists(p)]
        self.assertEqual(left, [], "left behind after removal")
        self.assertEqual(glob.glob(f"/var/lib/dpkg/info/{PACKAGE}.*"), [])

    def remove_if_installed(self):
        if package_status() != "not known":
            run([*APT, "purge", PACKAGE])


def main():
    reason = why_not_runnable()
    if reason:
        print(f"SKIPPED: the package test {reason}")
        return SKIP_STATUS
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
