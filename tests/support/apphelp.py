"""Helpers for tests that run the whole app: isolated homes, the X display, closing windows."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

APP = os.environ.get("ORVANE_APP", os.path.join(os.path.dirname(__file__), "..", "..", "build", "orvane-community"))
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINDOW_TITLE = "Orvane Community"


def poll(predicate, timeout, interval=0.05):
    """Calls predicate until it returns something truthy or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Home:
    """A fresh HOME and XDG_CONFIG_HOME for one run of the app."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orvane-app-")
        self.config = os.path.join(self.root, "config")
        self.workdir = os.path.join(self.root, "work")
        os.makedirs(self.workdir)

    @property
    def log_path(self):
        return os.path.join(self.config, "orvane", "orvane-linuxapp.log")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "QUORLEN_"))}
        env.update(HOME=self.root, XDG_CONFIG_HOME=self.config, PWD=self.workdir)
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def start_app(home, args=(), **env):
    # A session of its own, so SIGINT is not ignored as it is for background jobs of a shell.
    return subprocess.Popen([APP, *args], cwd=home.workdir, env=home.env(**env), start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def find_window(proc, timeout=60):
    """The visible window titled Orvane Community that belongs to `proc`."""
    def search():
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(proc.pid),
                              "--name", "^" + WINDOW_TITLE + "$"], capture_output=True, text=True)
        ids = out.stdout.split()
        return ids[0] if ids else None
    return poll(search, timeout, 0.1)


def close_window(window_id):
    """Closes a window the way a window manager does: a WM_DELETE_WINDOW client message."""
    from Xlib import X, display, protocol
    from Xlib import error
    d = display.Display()
    try:
        win = d.create_resource_object("window", int(window_id))
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        win.send_event(event, event_mask=X.NoEventMask)
        d.sync()
    except error.XError:
        pass  # the window is already gone
    finally:
        d.close()


def stop(proc, timeout=10):
    """Ends a process this test started, if it is still running; returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
    try:
        proc.communicate(timeout=timeout)
    except ValueError:
        proc.wait(timeout)
    return proc.returncode
