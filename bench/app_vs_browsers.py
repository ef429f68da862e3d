"""The runs of bench/app_vs_browsers.sh (which builds the bare window and calls this): one Xvfb,
one session bus, the demo with its bench log, then alternating runs of every target and one
table. Run by the system python3 (python3-xlib and python3-gi are Debian's).

argv: WORK APP DEMO
"""

import ctypes
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.parse
import urllib.request

WORK, APP, DEMO = sys.argv[1:4]
RUNS = int(os.environ.get("RUNS", "5"))
IDLE_RUNS = min(RUNS, int(os.environ.get("IDLE_RUNS", "2")))
TARGETS = os.environ.get("TARGETS", "ours bare epiphany chromium").split()
# Other builds of the app, to measure a change against ours in the same alternating rounds:
# VARIANTS="early=/path/to/build other=/path" adds the targets ours-early and ours-other.
VARIANTS = dict(item.split("=", 1) for item in os.environ.get("VARIANTS", "").split())
TARGETS += ["ours-" + name for name in VARIANTS]
TIMELINE = bool(os.environ.get("TIMELINE"))
KEEP = os.environ.get("KEEP", "")
SETTLE = 2.0  # between the first page shown and the click, as a member would look first
MEMORY_AT = (10.0, 70.0)  # seconds after the second page was shown
TICKS = os.sysconf("SC_CLK_TCK")
BASE_DOMAIN = "example.test"

started = []  # (name, Popen) of the bench's own processes, stopped last-started first


def log(text):
    print(text, file=sys.stderr, flush=True)


# Children that a target leaves behind (Chromium's helpers, WebKit's under bubblewrap) are
# re-parented to us, so that every run ends with nothing of it left.
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def start(name, argv, **kwargs):
    proc = subprocess.Popen(argv, **kwargs)
    started.append((name, proc))
    return proc


def stop_all():
    for _, proc in reversed(started):
        if proc.poll() is None:
            proc.terminate()
    for _, proc in reversed(started):
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---- processes --------------------------------------------------------------------------------


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2 :].split()  # after "pid (comm) "


def all_parents():
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(stat_fields(entry)[1])
            except (OSError, ValueError, IndexError):
                pass
    return parents


def tree(pid):
    parents = all_parents()
    found, frontier = [pid], [pid]
    while frontier:
        frontier = [p for p, parent in parents.items() if parent in frontier]
        found += frontier
    return found


def read_number(path, key):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_mib(pids):
    return sum(read_number(f"/proc/{p}/smaps_rollup", "Pss:") for p in pids) / 1024


def cpu_and_switches(pids):
    """Per thread of the tree: its CPU time (ms, from the scheduler's account) and its context
    switches. Threads are counted one by one, so that one ending between two readings takes
    nothing off the others' figures."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    cpu = int(f.read().split()[0]) / 1e6
            except (OSError, ValueError, IndexError):
                continue
            status = f"/proc/{pid}/task/{tid}/status"
            switches = read_number(status, "voluntary_ctxt_switches:") + read_number(status, "nonvoluntary_ctxt_switches:")
            out[(int(pid), int(tid))] = (cpu, switches, thread_name(pid, tid))
    return out


def thread_name(pid, tid):
    """The thread's name as "process/thread", as the kernel names both."""
    names = []
    for path in (f"/proc/{pid}/comm", f"/proc/{pid}/task/{tid}/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:
            names.append("?")
    return "/".join(names)


def wakers(before, after, count=6):
    """The threads that woke most often between two readings, most first: "name xN"."""
    by_name = {}
    for t, a in after.items():
        by_name[a[2]] = by_name.get(a[2], 0) + a[1] - before.get(t, (0, 0))[1]
    busiest = sorted(by_name.items(), key=lambda item: -item[1])[:count]
    return ", ".join(f"{name} x{n}" for name, n in busiest if n > 0)


# A process's start time is counted from boot (the boot-time clock, in ticks).
BOOT = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)


def process_starts(pids):
    """(start time since the epoch, name, command line) of every process of the tree."""
    out = []
    for pid in pids:
        try:
            fields = stat_fields(pid)
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            out.append((BOOT + int(fields[19]) / TICKS, comm, cmdline))
        except (OSError, ValueError, IndexError):
            pass
    return out


def end_tree(proc):
    """Ends a target and whatever is left of it (re-parented to us, the subreaper), by pid."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    ours = set()
    for _, helper in started:
        ours.update(tree(helper.pid))
    end = time.monotonic() + 5
    while time.monotonic() < end:
        rest = set(tree(os.getpid())) - ours - {os.getpid()}
        if not rest:
            return
        for pid in rest:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, os.WNOHANG)
            except (ChildProcessError, ProcessLookupError):
                pass
        time.sleep(0.02)
    log("  some processes of the run would not end: " + " ".join(map(str, sorted(rest))))


# ---- the bench's world ------------------------------------------------------------------------


def read_line_from(fd, deadline=20):
    data = b""
    end = time.monotonic() + deadline
    while not data.endswith(b"\n"):
        if time.monotonic() > end:
            raise RuntimeError("no answer on the start-up pipe")
        piece = os.read(fd, 256)
        if not piece:
            break
        data += piece
    return data.decode().strip()


def start_display():
    r, w = os.pipe()
    start("Xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-noreset"],
          pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = read_line_from(r)
    os.close(r)
    return ":" + number


def start_bus(env):
    r, w = os.pipe()
    start("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={w}"],
          pass_fds=(w,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    address = read_line_from(r)
    os.close(r)
    return address


# GNOME Web finds a web app's desktop entry through the desktop portal's dynamic launcher,
# which a desktop session provides; this stands in for it with the entries the bench wrote.
PORTAL = r'''
import os, sys
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.portal.DynamicLauncher">
<method name="GetDesktopEntry"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
<property name="SupportedLauncherTypes" type="u" access="read"/><property name="version" type="u" access="read"/>
</interface></node>"""
entries = sys.argv[1]
def call(conn, sender, path, iface, name, params, invocation):
    wanted = os.path.basename(params.unpack()[0])
    try:
        with open(os.path.join(entries, wanted)) as f:
            invocation.return_value(GLib.Variant("(s)", (f.read(),)))
    except OSError:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such entry")
def acquired(conn, name):
    conn.register_object("/org/freedesktop/portal/desktop", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0],
                         call, lambda *args: GLib.Variant("u", 1), None)
def owned(conn, name):
    print("ready", flush=True)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, acquired, owned, None)
GLib.MainLoop().run()
'''

# Every top-level window the X server maps, with when and how large.
MAP_WATCHER = r'''
import json, sys, time
from Xlib import X, display, error
d = display.Display()
d.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
d.sync()
print("ready", flush=True)
out = open(sys.argv[1], "a")
while True:
    event = d.next_event()
    if event.type != X.MapNotify or event.override:
        continue
    at = time.time()
    try:
        g = event.window.get_geometry()
    except error.XError:
        continue
    out.write(json.dumps({"t": at, "x": g.x, "y": g.y, "w": g.width, "h": g.height}) + "\n")
    out.flush()
'''


def start_helper(name, source, args, env):
    path = os.path.join(WORK, name + ".py")
    with open(path, "w") as f:
        f.write(source)
    proc = start(name, ["/usr/bin/python3", path] + args, env=env, stdout=subprocess.PIPE,
                 stderr=open(os.path.join(WORK, name + ".log"), "w"))
    if proc.stdout.readline().strip() != b"ready":
        raise RuntimeError(f"{name} did not start (see {name}.log)")


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Records:
    """A JSON-lines file that another process appends to."""

    def __init__(self, path):
        self.path = path
        open(path, "a").close()

    def all(self):
        with open(self.path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def wait(self, match, deadline):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            for entry in self.all():
                if match(entry):
                    return entry
            time.sleep(0.01)
        return None


def sign_in(url):
    """A new session at the demo for the main community, as the app saved it at its last run."""
    body = urllib.parse.urlencode({"email": "bench@example.test", "password": "demo", "next": "/"}).encode()

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None

    try:
        urllib.request.build_opener(NoRedirect).open(urllib.request.Request(url + "/login", body))
    except urllib.error.HTTPError as answer:
        for header in answer.headers.get_all("Set-Cookie") or []:
            name, _, rest = header.partition("=")
            if name == "tallowmer_session":
                return rest.split(";", 1)[0]
    raise RuntimeError("the demo set no session")


# ---- one run ----------------------------------------------------------------------------------


def command(target, run_dir, url, env):
    if target == "ours" or target.startswith("ours-"):
        config = os.path.join(env["XDG_CONFIG_HOME"], "orvane")
        os.makedirs(config)
        with open(os.path.join(config, "chat.settings"), "w") as f:
            json.dump({"tenant_initialized": True, "tenant_sessions": {"__default__": sign_in(url)}}, f)
        os.chmod(os.path.join(config, "chat.settings"), 0o600)
        env.update(ORVANE_PUBLIC_BASE_URL=url, ORVANE_TENANT_BASE_DOMAIN=BASE_DOMAIN)
        return [APP] if target == "ours" else [os.path.join(VARIANTS[target[5:]], "orvane-community")]
    if target == "bare":
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"  # as our app sets for itself: the same engine set-up
        return [os.path.join(WORK, "bare-webkit"), url + "/"]
    if target == "chromium":
        argv = ["chromium", "--app=" + url + "/", "--user-data-dir=" + os.path.join(run_dir, "profile"),
                "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                "--window-position=0,0", "--window-size=1460,980"]
        return argv + (["--no-sandbox"] if os.geteuid() == 0 else [])  # its sandbox refuses root
    if target == "epiphany":
        app_id = "org.gnome.Epiphany.WebApp_" + os.path.basename(run_dir).replace("-", "")
        profile = os.path.join(run_dir, app_id)
        os.makedirs(profile)
        open(os.path.join(profile, ".app"), "w").close()  # what marks a web app's profile
        with open(os.path.join(WORK, "portal", app_id + ".desktop"), "w") as f:
            f.write("[Desktop Entry]\nName=Main community\nType=Application\nTerminal=false\n"
                    f"Exec=epiphany --application-mode --profile={profile} {url}/\nStartupWMClass={app_id}\n")
        return ["epiphany", "--application-mode", "--profile=" + profile, url + "/"]
    raise ValueError(target)


def first(entries, match):
    found = [e for e in entries if match(e)]
    return found[0] if found else None


def one_run(target, round_number, idle, world, traced=False):
    run_dir = os.path.join(WORK, "runs", f"{target}-{round_number}" + ("-traced" if traced else ""))
    home = os.path.join(run_dir, "home")
    runtime = os.path.join(run_dir, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    env = {k: v for k, v in world["env"].items()}
    env.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               XDG_CACHE_HOME=home + "/.cache", XDG_RUNTIME_DIR=runtime)
    argv = command(target, run_dir, world["url"], env)
    if traced:
        argv = ["strace", "-qq", "-ttt", "-e", "trace=listen,openat,write", "-e", "signal=none",
                "-s", "120", "-o", os.path.join(run_dir, "strace.txt")] + argv
    marks = os.path.join(run_dir, "exec")
    proc = subprocess.Popen(["bash", "-c", 'echo "$EPOCHREALTIME" > "$0"; exec "$@"', marks] + argv, env=env,
                            stdin=subprocess.DEVNULL, stdout=open(os.path.join(run_dir, "output.log"), "w"),
                            stderr=subprocess.STDOUT, start_new_session=True)
    result = {"target": target, "round": round_number}
    try:
        bench = world["bench"]
        exec_at = None
        end = time.monotonic() + 10
        while exec_at is None and time.monotonic() < end:
            try:
                with open(marks) as f:
                    exec_at = float(f.read().strip().replace(",", "."))
            except (OSError, ValueError):
                time.sleep(0.005)
        if exec_at is None:
            raise RuntimeError(f"{target} did not start")
        shown = bench.wait(lambda e: e["kind"] == "shown" and e["page"] == "/" and e["received"] > exec_at, 60)
        if shown is None:
            raise RuntimeError(f"{target} showed no page in 60 s (see {run_dir}/output.log)")
        result["start_ms"] = (shown["received"] - exec_at) * 1000
        result["timeline"] = timeline(exec_at, shown, world, tree(proc.pid), run_dir if traced else None)
        if traced:
            return result

        time.sleep(SETTLE)
        window = first(world["maps"].all(), lambda m: m["t"] >= exec_at and m["w"] >= 600 and m["h"] >= 400)
        wx, wy = (window["x"], window["y"]) if window else (0, 0)
        # The page's viewport sits at the bottom of the window (a browser's header bar above it).
        x = wx + shown["news"][0] + (shown["outer"][0] - shown["inner"][0]) // 2
        y = wy + shown["news"][1] + shown["outer"][1] - shown["inner"][1]
        clicked_at = time.time()
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=world["env"], check=True)
        second = bench.wait(lambda e: e["kind"] == "shown" and e["page"] == "/news" and e["received"] > clicked_at, 20)
        if second is None:
            log(f"  {target} round {round_number}: the click at {x},{y} opened no page")
        else:
            result["second_ms"] = (second["received"] - clicked_at) * 1000
        if idle and second is not None:
            base = second["received"]
            time.sleep(max(0.0, base + MEMORY_AT[0] - time.time()))
            pids = tree(proc.pid)
            result["pss10"] = pss_mib(pids)
            before = cpu_and_switches(pids)
            time.sleep(max(0.0, base + MEMORY_AT[1] - time.time()))
            pids = tree(proc.pid)
            result["pss70"] = pss_mib(pids)
            after = cpu_and_switches(pids)
            # Threads that started in between count from zero; those that ended are not counted.
            result["idle_cpu_ms"] = sum(a[0] - before.get(t, (0, 0))[0] for t, a in after.items())
            result["idle_switches"] = sum(a[1] - before.get(t, (0, 0))[1] for t, a in after.items())
            log(f"  {target} round {round_number}: idle wake-ups by thread: {wakers(before, after)}")
            result["processes"] = len(pids)
        return result
    finally:
        end_tree(proc)


def timeline(exec_at, shown, world, pids, traced_dir):
    """Milliseconds after exec of each step that can be seen from outside (and, traced, inside)."""
    since = lambda t: None if t is None else round((t - exec_at) * 1000)
    requests = [e for e in world["bench"].all() if e["kind"] == "request" and exec_at < e["arrived"] <= shown["received"]]
    page = first(requests, lambda e: e["method"] == "GET" and e["path"] == "/")
    files = [e["answered"] for e in requests if e["path"] in ("/static/site.css", "/static/app.js")]
    ping = first(requests, lambda e: e["path"] == "/api/mobile/ping")
    window = first(world["maps"].all(), lambda m: m["t"] >= exec_at and m["w"] >= 600 and m["h"] >= 400)
    web = [t for t, comm, cmdline in process_starts(pids)
           if comm.startswith("WebKitWebProces") or "--type=renderer" in cmdline]
    origin = shown["origin"] / 1000
    paint = shown.get("paints", {}).get("first-contentful-paint")
    out = {
        "window mapped": since(window["t"]) if window else None,
        "web process up": since(min(web)) if web else None,
        "sign-in checked": since(ping["answered"]) if ping else None,
        "navigation start": since(origin),
        "GET / at the demo": since(page["arrived"]) if page else None,
        "all files in": since(max(files)) if files else None,
        "first paint": since(origin + paint / 1000) if paint else None,
        "DOM content loaded": since(origin + shown["dom_content_loaded"] / 1000),
        "load event": since(origin + shown["load"] / 1000),
        "shown (report at the demo)": since(shown["received"]),
    }
    if traced_dir:
        out.update(traced_steps(exec_at, os.path.join(traced_dir, "strace.txt")))
    return out


def traced_steps(exec_at, path):
    """Our own start-up from the main thread's system calls: the settings file read, the
    proxy listening, and each log line written."""
    out = {}
    with open(path) as f:
        for line in f:
            stamp, _, call = line.partition(" ")
            try:
                at = round((float(stamp) - exec_at) * 1000)
            except ValueError:
                continue
            if call.startswith("openat(") and "chat.settings" in call and "settings loaded" not in out:
                out["settings loaded"] = at
            elif call.startswith("listen(") and "proxy listening" not in out:
                out["proxy listening"] = at
            elif call.startswith("write(") and "] " in call:
                message = call.split("] ", 1)[1].split("\\n", 1)[0]
                out.setdefault("log: " + message[:60], at)
    return out


# ---- the table --------------------------------------------------------------------------------

FIGURES = [
    ("start_ms", "exec to the page shown, ms", "%.0f"),
    ("second_ms", "second page, click to shown, ms", "%.0f"),
    ("pss10", "PSS of the tree 10 s after shown, MiB", "%.0f"),
    ("pss70", "PSS of the tree 70 s after shown, MiB", "%.0f"),
    ("idle_cpu_ms", "CPU while idle over 60 s, ms", "%.0f"),
    ("idle_switches", "context switches while idle over 60 s", "%.0f"),
    ("processes", "processes in the tree", "%.0f"),
]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def print_table(results, load):
    names = [t for t in TARGETS]
    header = ["figure"] + [f"{n} (x ours)" if n != "ours" else n for n in names]
    rows = []
    for key, title, fmt in FIGURES:
        meds = {n: median([r.get(key) for r in results if r["target"] == n]) for n in names}
        count = max(len([r for r in results if r["target"] == n and r.get(key) is not None]) for n in names)
        cells = [f"{title} (n={count})"]
        for n in names:
            v = meds[n]
            if v is None:
                cells.append("-")
            elif n == "ours" or not meds.get("ours"):
                cells.append(fmt % v)
            else:
                cells.append((fmt % v) + " (%.2fx)" % (v / meds["ours"]))
        rows.append(cells)
    print_rows(header, rows)
    print()
    steps = []
    for r in results:
        for step in r.get("timeline", {}):
            if step not in steps:
                steps.append(step)
    order = lambda s: median([r["timeline"].get(s) for r in results if r["target"] == "ours" and "timeline" in r]) or 0
    rows = []
    for step in sorted(steps, key=order):
        cells = [step]
        for n in names:
            v = median([r.get("timeline", {}).get(step) for r in results if r["target"] == n])
            cells.append("-" if v is None else "%.0f" % v)
        rows.append(cells)
    print("Start-up timeline, ms after exec (medians):")
    print_rows(["step"] + names, rows)
    print()
    print(f"(medians of {RUNS} alternating rounds, memory and idle of the first {IDLE_RUNS}; one Xvfb, software rendering, "
          f"a fresh profile per run; CPUs {sorted(os.sched_getaffinity(0))}; load average {load})")


def print_rows(header, rows):
    widths = [max(len(str(x[i])) for x in rows + [header]) for i in range(len(header))]
    line = lambda cells: "  ".join(str(c).ljust(widths[0]) if i == 0 else str(c).rjust(widths[i]) for i, c in enumerate(cells))
    print(line(header))
    for row in rows:
        print(line(row))


def main():
    os.makedirs(os.path.join(WORK, "portal"))
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy", "display", "wayland_display",
                                "dbus_session_bus_address")}
    env.update(LIBGL_ALWAYS_SOFTWARE="1", NO_AT_BRIDGE="1", GTK_A11Y="none")
    env["DISPLAY"] = start_display()
    env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(env)
    start_helper("portal", PORTAL, [os.path.join(WORK, "portal")], env)
    maps = Records(os.path.join(WORK, "maps.jsonl"))
    start_helper("maps", MAP_WATCHER, [maps.path], env)

    port = free_port()
    bench = Records(os.path.join(WORK, "bench.jsonl"))
    demo_env = dict(env, QUORLEN_HOST="127.0.0.1", QUORLEN_PORT=str(port), QUORLEN_DEMO_BENCH_LOG=bench.path)
    start("demo", ["python3", DEMO], env=demo_env, stdout=open(os.path.join(WORK, "demo.log"), "w"),
          stderr=subprocess.STDOUT)
    url = f"http://127.0.0.1:{port}"
    end = time.monotonic() + 20
    while True:
        try:
            urllib.request.urlopen(url + "/api/mobile/ping").close()
        except urllib.error.HTTPError:
            break  # it answers
        except OSError:
            if time.monotonic() > end:
                raise RuntimeError("the demo did not start")
            time.sleep(0.05)
    world = {"env": env, "url": url, "bench": bench, "maps": maps}

    results = []
    for round_number in range(1, RUNS + 1):
        turn = (round_number - 1) % len(TARGETS)
        for target in TARGETS[turn:] + TARGETS[:turn]:
            idle = round_number <= IDLE_RUNS
            log(f"round {round_number}/{RUNS}: {target}" + (" (with 70 s idle)" if idle else ""))
            try:
                results.append(one_run(target, round_number, idle, world))
            except RuntimeError as err:
                log(f"  {err}")
    if TIMELINE and "ours" in TARGETS:
        log("ours once more, traced")
        traced = one_run("ours", 0, False, world, traced=True)
        print("Our start-up, traced (main thread's system calls; strace slows it), ms after exec:")
        for step, at in sorted(traced["timeline"].items(), key=lambda item: (item[1] is None, item[1])):
            print(f"  {at if at is not None else '-':>6}  {step}")
        print(f"  (exec to shown traced: {traced['start_ms']:.0f} ms)")
        print()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print_table(results, load)
    if KEEP:
        os.makedirs(KEEP, exist_ok=True)
        with open(os.path.join(KEEP, "results.json"), "w") as f:
            json.dump(results, f, indent=1)
        for name in ("bench.jsonl", "maps.jsonl", "demo.log"):
            with open(os.path.join(WORK, name)) as src, open(os.path.join(KEEP, name), "w") as dst:
                dst.write(src.read())


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *args: sys.exit(1))
    try:
        main()
    finally:
        stop_all()
