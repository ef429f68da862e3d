"""Starting an installed copy of the app the way its desktop entry does, and reading the entry."""
import configparser
import os
import shlex
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402
import desktop_window  # noqa: E402


def read_desktop_entry(path):
    """The [Desktop Entry] group of a desktop file, keys as written."""
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return dict(parser["Desktop Entry"])


def exec_argv(entry, search_path):
    """The entry's Exec line as arguments, field codes dropped, the program looked up the way the
    desktop does, on `search_path` (a PATH value)."""
    argv = [a for a in shlex.split(entry["Exec"]) if not (len(a) == 2 and a.startswith("%"))]
    argv[0] = shutil.which(argv[0], path=search_path) or argv[0]
    return argv


def run_until_window_then_sigterm(test, argv, **env):
    """Starts argv with a fresh home, waits for its window, checks the window's class and icon
    against the desktop entry, sends SIGTERM and checks the exit status. Returns the window's
    WM_CLASS."""
    home = apphelp.Home()
    test.addCleanup(home.cleanup)
    proc = subprocess.Popen(argv, cwd=home.workdir, env=home.env(**env), start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    test.addCleanup(apphelp.stop, proc)
    window = apphelp.find_window(proc)
    if not window:
        proc.kill()
        _, err = proc.communicate(timeout=10)
        test.fail(f"no window titled {apphelp.WINDOW_TITLE} appeared: {err}")
    wm_class = desktop_window.wm_class(window)
    icon = desktop_window.largest_icon(window)
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    test.assertEqual(proc.returncode, 0, err)
    test.assertTrue(desktop_window.is_app_icon(icon), "the window does not carry the app's icon")
    return wm_class
