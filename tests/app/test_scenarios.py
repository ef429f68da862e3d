"""The whole app as a member uses it, in its real window under Xvfb against the demo community:
the first start, choosing a community, signing in through the site's own form, staying signed
in across restarts, the automatic sign-in after the site forgot the session, changing community
and coming back. The window is driven like a member does it, with clicks and keys; the demo's
test hooks (QUORLEN_DEMO_TEST_HOOKS) tell where its controls are and what each page shows, and a
screenshot of every step is kept under the build tree's artifacts folder.

One test per group (ctest runs each alone, by name): HostedSecretService, HostedEncryptedFile,
DeveloperMode.
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402

DEMO = os.path.join(apphelp.SOURCE_DIR, "demo", "app.py")
ARTIFACTS = os.environ.get("ORVANE_ARTIFACTS", os.path.join(apphelp.SOURCE_DIR, "build", "artifacts"))
BASE_DOMAIN = "example.test"
PASSWORD = "Kx7 pass&word=<e2e>"  # spaces and form characters: sent as typed, stored as typed
ADA = ("ada.member@example.com", "Ada Member")
BO = ("bo.member@example.com", "Bo Member")
SERVICE = "OrvaneCommunityDesktop"

# The demo's access log: one line per request, with "desktop" for the app's requests and
# "member" when they carried a live session.
FIRST_PAGE_SIGNED_IN = r'"GET /" 200 \d+ ms desktop member$'
HEARTBEAT_SIGNED_IN = r'"POST /api/mobile/ping" 204 \d+ ms desktop member$'

FAKE_SECRET_TOOL = """#!/usr/bin/python3
# A stand-in for the secret service's secret-tool: entries in a JSON file, each call recorded.
import json, os, sys
store, calls = os.environ["FAKE_SECRET_STORE"], os.environ["FAKE_SECRET_CALLS"]
args = sys.argv[1:]
with open(calls, "a") as f:
    f.write(json.dumps(args) + "\\n")
try:
    with open(store) as f:
        entries = json.load(f)
except FileNotFoundError:
    entries = {}
def key(attributes):
    return json.dumps(sorted(zip(attributes[0::2], attributes[1::2])))
if args[:2] == ["store", "--label"] and len(args) >= 7:
    entries[key(args[3:])] = {"label": args[2], "attributes": args[3:], "secret": sys.stdin.read()}
elif args[:1] == ["lookup"]:
    entry = entries.get(key(args[1:]))
    if entry is None:
        sys.exit(1)
    sys.stdout.write(entry["secret"])
    sys.exit(0)
elif args[:1] == ["clear"]:
    entries.pop(key(args[1:]), None)
else:
    sys.exit(2)
with open(store + ".new", "w") as f:
    json.dump(entries, f)
os.replace(store + ".new", store)
"""


read = apphelp.read_text


def get_json(url, data=None):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(urllib.request.Request(url, data=data, method="POST" if data is not None else "GET"),
                     timeout=20) as response:
        body = response.read()
    return json.loads(body) if body else None


def index_of(lines, pattern, after=-1):
    """The index of the first line after `after` that matches `pattern`, or -1."""
    for i in range(after + 1, len(lines)):
        if re.search(pattern, lines[i]):
            return i
    return -1


def path_without_secret_tool():
    """The search path with no secret-tool on it: where one is installed, its directory is
    replaced by a private copy made of links to everything else in it."""
    entries = os.environ.get("PATH", "/usr/bin:/bin").split(":")
    found = shutil.which("secret-tool")
    if not found:
        return ":".join(entries)
    holder = os.path.dirname(found)
    copy = tempfile.mkdtemp(prefix="orvane-path-")
    for name in os.listdir(holder):
        if name != "secret-tool":
            os.symlink(os.path.join(holder, name), os.path.join(copy, name))
    return ":".join(copy if e == holder else e for e in entries)


class DemoSite:
    """The demo community with its test hooks, reached directly (not through the app)."""

    def __init__(self, url):
        self.url = url

    def reports(self):
        return get_json(self.url + "/__demo/test/reports")

    def forget_sessions(self):
        get_json(self.url + "/__demo/test/forget-sessions", data=b"")


class HostedDemo(DemoSite):
    """The demo on a free loopback port, started by the test and kept across starts of the app."""

    def __init__(self, root, log_name="demo.log", port="0", url=r"http://127\.0\.0\.1:\d+",
                 failure="the demo did not start"):
        self.process = apphelp.SiteProcess(
            [sys.executable, DEMO], os.path.join(root, log_name), "demo community listening on (%s)" % url, failure,
            dict(QUORLEN_HOST="127.0.0.1", QUORLEN_PORT=port, QUORLEN_DEMO_TEST_HOOKS="1",
                 QUORLEN_DEMO_TEST_PASSWORD=PASSWORD))
        super().__init__(self.process.url)

    def log(self):
        return self.process.log()

    def stop(self):
        self.process.stop()


class Scenario(unittest.TestCase):
    """A member's machine: a fresh home, the app started and ended on it, its window driven."""

    def setUp(self):
        self.home = apphelp.Home()
        self.addCleanup(self.home.cleanup)
        self.state_dir = os.path.join(self.home.config, "orvane")
        self.settings_path = os.path.join(self.state_dir, "chat.settings")
        self.shots = os.path.join(ARTIFACTS, "scenarios", type(self).__name__)
        shutil.rmtree(self.shots, ignore_errors=True)
        self.step = 0
        self.sessions_seen = set()
        self.proc = None
        self.window = None

    # -- the app --

    def app_env(self):
        raise NotImplementedError

    def app_args(self):
        return []

    def app_log(self):
        return self.home.log()

    def demo_log(self):
        raise NotImplementedError

    def start(self):
        """Starts the app and waits for its window."""
        self.proc = apphelp.start_app(self.home, self.app_args(), **self.app_env())
        self.addCleanup(apphelp.stop, self.proc)
        self.window = apphelp.find_window(self.proc)
        self.assertTrue(self.window, "no window appeared: " + apphelp.diagnose(self.proc) + "\n" + self.app_log()[-2000:])

    def quit(self):
        """Ends the app as the desktop does at log-out: SIGTERM, exit status 0."""
        self.remember_session()
        self.proc.send_signal(signal.SIGTERM)
        _, err = apphelp.finish(self.proc)
        self.assertEqual(self.proc.returncode, 0, err[-3000:])
        self.remember_session()

    # -- what the window shows --

    def shot(self, name):
        """Keeps a picture of the window for this step. Every step waits first for what it
        shows to be painted (a page's report, the selection page's colours)."""
        self.step += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.step, name))
        os.makedirs(self.shots, exist_ok=True)
        subprocess.run(["import", "-window", self.window, "-strip", path], check=True, capture_output=True)
        return path

    def selection_page_shown(self):
        return apphelp.selection_page_shown(self.window)

    def await_selection_page(self):
        self.assertTrue(apphelp.poll(self.selection_page_shown, 30, 0.2), "the selection page did not show")

    def await_page(self, since, what, timeout=30, **expected):
        """The first report since `since` of a page showing `expected` (page, member, ...)."""
        def match():
            for report in self.demo.reports()[since:]:
                if all(report.get(k) == v for k, v in expected.items()):
                    return report
            return None
        report = apphelp.poll(match, timeout, 0.2)
        self.assertTrue(report, "%s never showed; the last pages: %s" % (what, self.demo.reports()[-4:]))
        return report

    def latest(self, what, **expected):
        """The newest report of a page showing `expected`."""
        found = [r for r in self.demo.reports() if all(r.get(k) == v for k, v in expected.items())]
        self.assertTrue(found, "%s is not showing; the last pages: %s" % (what, self.demo.reports()[-4:]))
        return found[-1]

    def mark(self):
        return len(self.demo.reports())

    # -- the member's hands --

    def click_until(self, where, done, timeout=30):
        """Clicks at `where` until `done()` holds; a click that met the page before it was
        painted (or the engine's hit testing caught up) is sent again."""
        deadline = time.monotonic() + timeout
        while True:
            self.click(where)
            result = apphelp.poll(done, 3, 0.2)
            if result or time.monotonic() > deadline:
                return result

    def click(self, where):
        apphelp.click_at(self.window, where[0], where[1])

    def keys(self, *keys):
        apphelp.press_keys(self.window, *keys)

    def type(self, text):
        apphelp.type_text(self.window, text)

    def press_until(self, keys, done, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            self.keys(*keys)
            result = apphelp.poll(done, 3, 0.2)
            if result or time.monotonic() > deadline:
                return result

    # -- steps of a member --

    def choose_on_selection_page(self, community, return_to):
        """Types `community` (empty: the main community) into the selection page's field, which
        has the focus, and saves; waits for the site's page at `return_to`."""
        self.await_selection_page()
        since = self.mark()
        shown = apphelp.choose_on_selection_page(
            self.window, community, lambda: [r for r in self.demo.reports()[since:] if r["page"] == return_to], 30)
        self.assertTrue(shown, "saving %r on the selection page did not open %s" % (community, return_to))
        return shown[0]

    def open_change_community(self, page):
        """Opens the site's preferences and their "Change community" entry, from `page`; the
        selection page opens in its settings mode, remembering where the member was."""
        since = self.mark()
        here = self.latest("the page before the preferences", page=page)
        opened = self.click_until(here["at"]["preferences"], lambda: [
            r for r in self.demo.reports()[since:] if r["page"] == page and r["at"]["change_community"]])
        self.assertTrue(opened, "the preferences never offered \"Change community\"")
        self.shot("preferences-with-change-community")
        self.assertTrue(self.click_until(opened[-1]["at"]["change_community"], self.selection_page_shown),
                        "\"Change community\" did not open the selection page")
        self.await_selection_page()
        self.shot("selection-page-settings-mode")

    def sign_in(self, page, member):
        """Signs in through the site's own form: the sign-in link, the e-mail address and the
        password typed into the window, Return; waits for the member on the page."""
        email, name = member
        since = self.mark()
        here = self.latest("a signed-out page", page=page, member="")
        self.assertTrue(self.click_until(here["at"]["sign_in"], lambda: [
            r for r in self.demo.reports()[since:] if r["page"].startswith("/login") and r["at"]["email"]]),
            "the sign-in link did not open the sign-in page")
        login = [r for r in self.demo.reports()[since:] if r["page"].startswith("/login") and r["at"]["email"]][-1]
        self.shot("sign-in-page")

        def filled_and_sent():
            return [r for r in self.demo.reports()[since:] if r["member"] == name]
        deadline = time.monotonic() + 30
        done = None
        while not done and time.monotonic() < deadline:
            self.click(login["at"]["email"])
            self.keys("ctrl+a")
            self.type(email)
            self.keys("Tab", "ctrl+a")
            self.type(PASSWORD)
            self.keys("Return")
            done = apphelp.poll(filled_and_sent, 8, 0.2)
        self.assertTrue(done, "signing in did not show the member; demo log:\n" + self.demo_log()[-1500:])
        self.shot("signed-in")
        self.remember_session()

    # -- what the app kept --

    def settings(self):
        text = read(self.settings_path)
        return json.loads(text) if text else {}

    def saved_sessions(self):
        return self.settings().get("tenant_sessions", {})

    def remember_session(self):
        self.sessions_seen.update(v for v in self.saved_sessions().values() if v)

    def credential_file(self, key):
        return os.path.join(self.state_dir, "credentials.%s.bin" % key)

    def assert_settings_file_private(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.settings_path).st_mode), 0o600)

    def assert_credential_file(self, key, email):
        """The encrypted file: mode 0600, nonce + sealed JSON + tag, nothing readable in it."""
        path = self.credential_file(key)
        self.assertTrue(apphelp.poll(lambda: os.path.exists(path), 10), "no %s; log:\n%s" % (path, self.app_log()[-1500:]))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            data = f.read()
        plain = json.dumps({"identifier": email, "password": PASSWORD}, separators=(",", ":"))
        plain = plain.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
        self.assertEqual(len(data), 12 + len(plain.encode()) + 16)
        for secret in (PASSWORD, email, "password"):
            self.assertNotIn(secret.encode(), data)

    def assert_nothing_secret(self):
        """No password in the log or the settings file; no session value in the log."""
        self.remember_session()
        log = self.app_log()
        self.assertTrue(self.sessions_seen, "no session was ever saved")
        for where, text in (("log", log), ("settings file", read(self.settings_path))):
            self.assertNotIn(PASSWORD, text, "the password reached the " + where)
            self.assertNotIn(PASSWORD.replace(" ", "+"), text, "the encoded password reached the " + where)
        for value in self.sessions_seen:
            self.assertNotIn(value, log, "a session value reached the log")
        self.assertNotRegex(log, r"tallowmer_session=[^;\s]")

    # Nothing in the app's log failed. A load that the window itself gave up on (the page was left
    # while one of its requests still waited for the site) is the browser's doing, not a fault.
    def assert_no_failure(self, lines):
        failures = [l for l in lines if ("failed" in l or "desktop proxy error" in l)
                    and not l.endswith("desktop proxy error: the window closed the connection")]
        self.assertFalse(failures, "\n".join(lines))

    def assert_in_order(self, lines, patterns, what):
        at = -1
        for pattern in patterns:
            found = index_of(lines, pattern, at)
            self.assertNotEqual(found, -1, "%s: no line matching %r after line %d:\n%s" % (
                what, pattern, at, "\n".join(lines[-60:])))
            at = found
        return at


class Hosted(Scenario):
    """Hosted mode: the demo stands for the service at the public base address; another
    community's host is reached through the outbound proxy variable, which names the demo too
    (it takes requests in a proxy's absolute form and tells communities apart by host)."""

    def setUp(self):
        super().setUp()
        self.demo = HostedDemo(self.home.root)
        self.addCleanup(self.demo.stop)

    def app_env(self):
        return dict(ORVANE_PUBLIC_BASE_URL=self.demo.url, ORVANE_TENANT_BASE_DOMAIN=BASE_DOMAIN,
                    HTTP_PROXY=self.demo.url, http_proxy=None, HTTPS_PROXY=None, https_proxy=None,
                    NO_PROXY=None, no_proxy=None, PATH=self.search_path())

    def search_path(self):
        return path_without_secret_tool()

    def demo_log(self):
        return self.demo.log()

    def demo_lines_since(self, mark):
        return self.demo.log()[mark:].splitlines()

    def first_start_choosing_the_main_community(self):
        """First start: the selection page; Return saves the main community (the empty field)."""
        self.start()
        self.await_selection_page()
        self.shot("first-start-selection-page")
        self.assertEqual(self.demo.reports(), [], "the site was asked for a page before a community was chosen")
        home = self.choose_on_selection_page("", "/")
        self.assertEqual((home["community"], home["member"], home["shell"]), ("Main community", "", True))
        self.assertEqual(self.settings().get("tenant_slug", ""), "")
        self.shot("main-community")

    def start_signed_in(self, member, what):
        """Starts the app; its first page shows `member` without any step of the member's."""
        since, demo_mark = self.mark(), len(self.demo.log())
        self.start()
        first = self.await_page(since, what, page="/")
        self.assertEqual(first["member"], member[1], what)
        lines = self.demo_lines_since(demo_mark)
        first_page = index_of(lines, r'"GET /" 200 ')
        self.assertRegex(lines[first_page], FIRST_PAGE_SIGNED_IN, "the window's first request was not signed in")
        self.shot(what.replace(" ", "-"))
        return lines


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class HostedSecretService(Hosted):
    """With a secret service (a fake secret-tool first on the search path)."""

    def search_path(self):
        tools = os.path.join(self.home.root, "tools")
        os.makedirs(tools, exist_ok=True)
        os.chmod(tools, 0o755)  # the app uses a secret-tool only from a directory no one else can write to
        tool = os.path.join(tools, "secret-tool")
        with open(tool, "w") as f:
            f.write(FAKE_SECRET_TOOL)
        os.chmod(tool, 0o755)
        return tools + ":" + path_without_secret_tool()

    def app_env(self):
        self.secret_store = os.path.join(self.home.root, "keyring.json")
        self.secret_calls = os.path.join(self.home.root, "secret-tool-calls.jsonl")
        return dict(super().app_env(), FAKE_SECRET_STORE=self.secret_store, FAKE_SECRET_CALLS=self.secret_calls)

    def keyring(self):
        text = read(self.secret_store)
        return list(json.loads(text).values()) if text else []

    def test_member_day(self):
        self.first_start_choosing_the_main_community()

        # The injected script put "Change community" into the site's preferences; opening it
        # from the events page and cancelling returns there without saving anything.
        since = self.mark()
        home = self.latest("the main community", page="/")
        self.click_until(home["at"]["events"], lambda: [r for r in self.demo.reports()[since:] if r["page"] == "/events"])
        self.open_change_community("/events")
        settings_before = os.stat(self.settings_path).st_mtime_ns
        since = self.mark()
        self.assertTrue(self.press_until(["Tab", "Return"], lambda: [
            r for r in self.demo.reports()[since:] if r["page"] == "/events"]), "Cancel did not return to /events")
        self.assertEqual(os.stat(self.settings_path).st_mtime_ns, settings_before, "Cancel saved the settings")
        self.shot("cancel-returned-to-events")

        # Signing in through the site's own form saves the session for the main community.
        self.sign_in("/events", ADA)
        self.assertEqual(list(self.saved_sessions()), ["__default__"])
        self.assert_settings_file_private()
        session = self.saved_sessions()["__default__"]
        self.quit()

        # Starting again: already signed in, with the saved session; the heartbeat keeps the
        # member present.
        demo_mark = len(self.demo.log())
        self.start_signed_in(ADA, "restart signed in")
        self.assertTrue(apphelp.poll(lambda: re.search(HEARTBEAT_SIGNED_IN, self.demo.log()[demo_mark:], re.M), 20),
                        "no signed-in heartbeat reached the site")
        self.quit()
        self.assertEqual(self.saved_sessions()["__default__"], session)

        # The sign-in also stored the credentials, in the secret service only.
        entries = self.keyring()
        self.assertEqual(len(entries), 1, read(self.secret_calls))
        self.assertEqual(entries[0]["label"], "Orvane Community Main community login")
        self.assertEqual(entries[0]["attributes"], ["service", SERVICE, "tenant", "__default__"])
        self.assertEqual(json.loads(entries[0]["secret"]), {"identifier": ADA[0], "password": PASSWORD})
        self.assertNotIn(PASSWORD, read(self.secret_calls), "the password was passed as an argument")
        self.assertFalse(os.path.exists(self.credential_file("__default__")))

        # The site forgets every session: the next start signs in by itself before the window
        # opens, so the window's very first request is signed in.
        self.demo.forget_sessions()
        lines = self.start_signed_in(ADA, "automatic sign-in")
        self.assert_in_order(lines, [r'"POST /api/mobile/ping" 401 \d+ ms desktop$', r'"POST /login" 303 \d+ ms desktop$',
                                     FIRST_PAGE_SIGNED_IN], "the demo's log")
        self.assertNotEqual(self.saved_sessions()["__default__"], session)
        self.quit()

        self.assert_app_log()
        self.assert_nothing_secret()

    def assert_app_log(self):
        lines = self.app_log().splitlines()
        upstream = r"\] desktop upstream mode: hosted site \(%s\)$" % re.escape(self.demo.url)
        window = r"\] linux desktop shell mode: embedded-webview$"
        self.assert_in_order(lines, [upstream, window, upstream, window, upstream,
                                     r"\] desktop auto login succeeded for tenant __default__$", window], "the app's log")
        self.assertEqual(sum("desktop auto login succeeded" in l for l in lines), 1, "\n".join(lines))
        self.assert_no_failure(lines)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class HostedEncryptedFile(Hosted):
    """Without a secret service: the credentials go to the encrypted file beside the settings."""

    def test_member_of_two_communities(self):
        self.first_start_choosing_the_main_community()
        self.sign_in("/", ADA)
        self.assert_credential_file("__default__", ADA[0])
        self.assert_settings_file_private()
        self.quit()

        self.demo.forget_sessions()
        lines = self.start_signed_in(ADA, "automatic sign-in from the file")
        self.assert_in_order(lines, [r'"POST /login" 303 \d+ ms desktop$', FIRST_PAGE_SIGNED_IN], "the demo's log")
        ada_session = self.saved_sessions()["__default__"]

        # Another community, chosen from the preferences, keeps its own session; the main
        # community's stays, and coming back shows its member again.
        self.open_change_community("/")
        chess = self.choose_on_selection_page("chess-club", "/")
        self.assertEqual((chess["community"], chess["member"]), ("Chess club", ""))
        self.shot("chess-club-signed-out")
        self.sign_in("/", BO)
        self.assert_credential_file("chess-club", BO[0])
        sessions = self.saved_sessions()
        self.assertEqual(sessions["__default__"], ada_session)
        self.assertTrue(sessions.get("chess-club"))

        self.open_change_community("/")
        back = self.choose_on_selection_page("", "/")
        self.assertEqual((back["community"], back["member"]), ("Main community", ADA[1]))
        self.shot("main-community-again")
        self.assertEqual(self.saved_sessions(), sessions)
        self.quit()

        lines = self.app_log().splitlines()
        self.assert_in_order(lines, [r"\] linux desktop shell mode: embedded-webview$",
                                     r"\] desktop auto login succeeded for tenant __default__$",
                                     r"\] linux desktop shell mode: embedded-webview$"], "the app's log")
        self.assert_no_failure(lines)
        self.assert_nothing_secret()


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class DeveloperMode(Scenario):
    """Developer mode on a copy of the demo project: the demo starts and ends with the app, so
    every start meets a site that has forgotten every session."""

    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.home.root, "project")
        shutil.copytree(os.path.join(apphelp.SOURCE_DIR, "demo"), self.project,
                        ignore=shutil.ignore_patterns("linuxapp", "__pycache__"))
        self.log_path = os.path.join(self.project, "linuxapp", "orvane-linuxapp.log")
        self.demo = None

    def app_args(self):
        return [self.project]

    def app_env(self):
        return dict(QUORLEN_DESKTOP_LOCAL_SERVER="1", QUORLEN_DEMO_TEST_HOOKS="1", QUORLEN_DEMO_TEST_PASSWORD=PASSWORD,
                    http_proxy=None, HTTP_PROXY=None, PATH=path_without_secret_tool())

    def app_log(self):
        return read(self.log_path)

    def demo_log(self):
        return self.app_log()

    def start(self):
        super().start()
        ports = re.findall(r"desktop upstream mode: local server \((http://127\.0\.0\.1:\d+)\)", self.app_log())
        self.assertTrue(ports, self.app_log())
        self.demo = DemoSite(ports[-1])

    def test_signed_in_once_signed_in_at_every_start(self):
        self.start()
        home = self.await_page(0, "the demo community", page="/")
        self.assertEqual((home["community"], home["member"], home["shell"]), ("Main community", "", True))
        self.shot("demo-community")
        self.sign_in("/", ADA)
        self.assert_credential_file("__default__", ADA[0])
        self.quit()

        mark = len(self.app_log().splitlines())
        self.start()
        first = self.await_page(0, "the first page after a restart", page="/")
        self.assertEqual(first["member"], ADA[1])
        self.shot("restart-signed-in-automatically")
        self.quit()

        lines = self.app_log().splitlines()[mark:]
        self.assert_in_order(lines, [
            r"\] demo site: demo community listening on http://127\.0\.0\.1:\d+$",
            r"\] desktop upstream mode: local server \(http://127\.0\.0\.1:\d+\)$",
            r'\] demo site: 127\.0\.0\.1 "POST /api/mobile/ping" 401 \d+ ms desktop$',
            r'\] demo site: 127\.0\.0\.1 "POST /login" 303 \d+ ms desktop$',
            r"\] desktop auto login succeeded for tenant __default__$",
            r"\] linux desktop shell mode: embedded-webview$",
            r'\] demo site: 127\.0\.0\.1 ' + FIRST_PAGE_SIGNED_IN,
            r"\] demo site: stopping$",
        ], "the log")
        # The readiness probe asked for "/" too; the window's first request comes after its line.
        first_page = index_of(lines, r'"GET /" 200 ', index_of(lines, r"\] linux desktop shell mode: embedded-webview$"))
        self.assertRegex(lines[first_page], FIRST_PAGE_SIGNED_IN, "the window's first request was not signed in")
        self.assert_no_failure(lines)
        self.assert_nothing_secret()


if __name__ == "__main__":
    unittest.main(verbosity=2)
