"""Helpers for tests that run the whole app: isolated homes, the X display, the window driven
like a member does, closing windows."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from waiting import poll  # noqa: F401 (the app tests call it apphelp.poll)

APP = os.environ.get("ORVANE_APP", os.path.join(os.path.dirname(__file__), "..", "..", "build", "orvane-community"))
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINDOW_TITLE = "Orvane Community"


def read_text(path):
    """A text file's content, or "" when it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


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
        if "ASAN_OPTIONS" in env:
            # The sanitized app still stops at the first memory error, but without the leak check
            # at exit: its stop-the-world pass crashes now and then ("Tracer caught signal 11")
            # when one of the toolkit's own threads (an idle pool thread, say) ends just then,
            # and reports that as the app failing. Our code's leaks are checked by the unit and
            # integration tests, which run without the toolkit.
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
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


class SiteProcess:
    """A site that a test runs as a child of its own: `args` in the tests' environment without
    the app's variables, plus `env`, its output in `log_path`. It has started once its output
    matches `listening`, whose first group is its address (`url`); else `failure` is raised."""

    def __init__(self, args, log_path, listening, failure, env):
        self.log_path = log_path
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "QUORLEN_"))}
        full_env.update(env)
        with open(log_path, "w") as out:
            self.proc = subprocess.Popen(args, env=full_env, stdout=out, stderr=subprocess.STDOUT)
        match = poll(lambda: re.search(listening, self.log()), 20)
        if not match:
            self.stop()
            raise AssertionError(failure + ": " + self.log())
        self.url = match.group(1)

    def log(self):
        return read_text(self.log_path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_app(home, args=(), **env):
    """Starts the app in a session and process group of its own (so SIGINT is not ignored as it
    is for background jobs of a shell). Its output goes to files in `home`, not to pipes: the
    engine's helper processes inherit the app's output and may outlive it by seconds, so the end
    of the output is not the end of the app."""
    out = open(os.path.join(home.root, "stdout"), "w")
    err = open(os.path.join(home.root, "stderr"), "w")
    try:
        proc = subprocess.Popen([APP, *args], cwd=home.workdir, env=home.env(**env), start_new_session=True,
                                stdout=out, stderr=err, text=True)
    finally:
        out.close()
        err.close()
    proc.home = home
    return proc


def finish(proc, timeout=60):
    """Waits for the app itself to end; returns what it wrote to standard output and error."""
    proc.wait(timeout)
    with open(os.path.join(proc.home.root, "stdout"), encoding="utf-8", errors="replace") as f:
        out = f.read()
    with open(os.path.join(proc.home.root, "stderr"), encoding="utf-8", errors="replace") as f:
        err = f.read()
    return out, err


def find_window(proc, timeout=60):
    """The visible window titled Orvane Community that belongs to `proc`; None at once when the
    app has ended."""
    def search():
        if proc.poll() is not None:
            return "ended"
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(proc.pid),
                              "--name", "^" + WINDOW_TITLE + "$"], capture_output=True, text=True)
        ids = out.stdout.split()
        return ids[0] if ids else None
    found = poll(search, timeout, 0.1)
    return None if found == "ended" else found


def start_app_with_window(home, args=(), **env):
    """Starts the app and finds its window: (proc, window id or None). The X server must run
    with -noreset (scripts/test starts it so): one that resets whenever its last client leaves
    refuses an app that connects during the reset."""
    proc = start_app(home, args, **env)
    return proc, find_window(proc)


def diagnose(proc):
    """What a test that waited in vain for the app shows: its state, its error output and, while
    it runs, where its threads are."""
    lines = [f"exit status: {proc.poll()}"]
    try:
        with open(os.path.join(proc.home.root, "stderr"), encoding="utf-8", errors="replace") as f:
            lines.append("stderr: " + f.read()[-2000:])
    except OSError:
        pass
    if proc.poll() is None and shutil.which("gdb"):
        trace = subprocess.run(["gdb", "-p", str(proc.pid), "-batch", "-ex", "thread apply all bt 12"],
                               capture_output=True, text=True, timeout=60)
        lines.append("\n".join(l for l in trace.stdout.splitlines() if l.startswith(("#", "Thread"))))
    return "\n".join(lines)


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


def loopback_listen_ports(pid):
    """The 127.0.0.1 TCP ports that process `pid` is listening on."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = []
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[3] == "0A" and address == "0100007F" and fields[9] in inodes:
                ports.append(int(port, 16))
    return ports


def process_group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def stop(proc, timeout=10):
    """Ends an app this test started, if it is still running, and its process group (the
    engine's helpers, which end on their own once the app is gone); returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
    proc.wait(timeout)
    if not poll(lambda: not process_group_alive(proc.pid), timeout):
        os.killpg(proc.pid, signal.SIGKILL)
    return proc.returncode


# -- the member's hands on the window (xdotool), and what it shows --

def click_at(window_id, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(window_id), str(x), str(y), "click", "1"], check=True)


def press_keys(window_id, *keys):
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window_id)], check=True, timeout=10)
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)


def type_text(window_id, text):
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window_id)], check=True, timeout=10)
    subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "15", text], check=True)


def pixel(window_id, x, y):
    """The window's colour at (x, y) as (red, green, blue); None when it could not be read."""
    out = subprocess.run(["import", "-window", str(window_id), "-crop", "1x1+%d+%d" % (x, y), "txt:-"],
                         capture_output=True, text=True).stdout
    match = re.search(r"#([0-9A-F]{6})", out)
    return tuple(int(match.group(1)[i:i + 2], 16) for i in (0, 2, 4)) if match else None


def selection_page_shown(window_id):
    """The community-selection page is dark all over; the communities' pages are light."""
    colour = pixel(window_id, 12, 12)
    return colour is not None and max(colour) < 60


def choose_on_selection_page(window_id, slug, opened, timeout):
    """Types `slug` (empty: the main community) into the selection page's field, which has the
    focus, and saves, again until `opened()` gives something (a key sent before the page took
    the focus is lost) or `timeout` seconds have passed; returns what `opened()` gave last."""
    deadline = time.monotonic() + timeout
    shown = None
    while not shown and time.monotonic() < deadline:
        press_keys(window_id, "ctrl+a", "BackSpace")
        if slug:
            type_text(window_id, slug)
        press_keys(window_id, "Return")
        shown = poll(opened, 5, 0.2)
    return shown
