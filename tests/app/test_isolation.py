"""Communities kept apart in the real window under Xvfb: two communities (main and acme) on a
loopback test site (isolation_site.py) in hosted mode, the app's window driven through page
scripts the test hands out and the selection page typed into like a member does. Each
community's pages must see nothing of the other's: not its session, its local storage, its pages
or its service worker; a community's script cannot switch the app's community; a community that
flooded its own cookie jar leaves the selection page working and can be cleared; the engine's
directories are the member's alone.
"""
import json
import os
import signal
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402
import test_desktop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BASE_DOMAIN = "example.test"
SEPARATOR = "\n\x1e\n"


class Site:
    """The two communities' site, started by the test, kept across starts of the app."""

    def __init__(self, root):
        self.record = os.path.join(root, "site-record.jsonl")
        self.commands = os.path.join(root, "site-commands.txt")
        for path in (self.record, self.commands):
            open(path, "w").close()
        self.process = apphelp.SiteProcess(
            [sys.executable, os.path.join(HERE, "isolation_site.py")], os.path.join(root, "site.log"),
            r"listening on (http://127\.0\.0\.1:\d+)", "the isolation site did not start",
            dict(ISOLATION_RECORD=self.record, ISOLATION_COMMANDS=self.commands))
        self.url = self.process.url

    def entries(self):
        return [json.loads(line) for line in apphelp.read_text(self.record).splitlines() if line.strip()]

    def stop(self):
        self.process.stop()


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class Isolation(unittest.TestCase):
    def setUp(self):
        self.home = apphelp.Home()
        self.addCleanup(self.home.cleanup)
        self.site = Site(self.home.root)
        self.addCleanup(self.site.stop)
        self.state_dir = os.path.join(self.home.config, "orvane")
        self.settings_path = os.path.join(self.state_dir, "chat.settings")
        self.data_home = os.path.join(self.home.root, "data")
        self.cache_home = os.path.join(self.home.root, "cache")
        self.proc = None
        self.window = None
        self.pages = 0

    # -- the app --

    def choose(self, slug):
        """Starts the next run with `slug` chosen ("" for main), as an earlier run would have left it."""
        os.makedirs(self.state_dir, exist_ok=True)
        settings = self.settings()
        settings.update(tenant_initialized=True, tenant_slug=slug)
        with open(self.settings_path, "w") as f:
            json.dump(settings, f)
        os.chmod(self.settings_path, 0o600)

    def settings(self):
        text = apphelp.read_text(self.settings_path)
        return json.loads(text) if text else {}

    def start(self, community):
        mark = self.mark()
        env = dict(ORVANE_PUBLIC_BASE_URL=self.site.url, ORVANE_TENANT_BASE_DOMAIN=BASE_DOMAIN,
                   HTTP_PROXY=self.site.url, http_proxy=None, HTTPS_PROXY=None, https_proxy=None, NO_PROXY=None,
                   no_proxy=None, XDG_DATA_HOME=self.data_home, XDG_CACHE_HOME=self.cache_home)
        self.proc = apphelp.start_app(self.home, **env)
        self.addCleanup(apphelp.stop, self.proc)
        self.window = apphelp.find_window(self.proc)
        self.assertTrue(self.window, "no window appeared: " + apphelp.diagnose(self.proc) + "\n" + self.home.log()[-2000:])
        return self.await_report(lambda r: r.get("community") == community and "loaded" in r,
                                 "the first page of " + community, since=mark)

    def quit(self):
        self.proc.send_signal(signal.SIGTERM)
        _, err = apphelp.finish(self.proc)
        self.assertEqual(self.proc.returncode, 0, err[-3000:])

    # -- the site's view --

    def mark(self):
        return len(self.site.entries())

    def requests(self, since=0):
        return [e for e in self.site.entries()[since:] if "path" in e]

    def reports(self, since=0):
        return [e["report"] for e in self.site.entries()[since:] if "report" in e]

    def await_report(self, predicate, what, since=0, timeout=30):
        found = apphelp.poll(lambda: [r for r in self.reports(since) if predicate(r)], timeout, 0.1)
        self.assertTrue(found, "%s never came; the last reports: %s\nlog: %s" % (
            what, self.reports()[-6:], self.home.log()[-1500:]))
        return found[-1]

    def run_script(self, script):
        """Hands the shown page a script to run; returns the mark of the moment."""
        mark = self.mark()
        with open(self.site.commands, "a") as f:
            f.write(script + SEPARATOR)
        return mark

    def open_page(self, community, path):
        """Makes the shown page go to `path` and waits for that page of `community`."""
        self.pages += 1
        token = "?n=%d" % self.pages
        mark = self.run_script("location.href = %s" % json.dumps(path + token))
        return self.await_report(lambda r: r.get("community") == community and r.get("path") == path
                                 and r.get("loaded") == token, "%s of %s" % (path, community), since=mark)

    def ask(self, community, expression, key):
        """Runs a promise-valued `expression` on the shown page of `community`; returns its
        outcome, reported under `key` (an error's text when it fails)."""
        mark = self.run_script("Promise.resolve().then(() => %s).then(v => report({%s: String(v)}), "
                               "e => report({%s: 'error: ' + e}))" % (expression, key, key))
        return self.await_report(lambda r: r.get("community") == community and key in r, key, since=mark)[key]

    # -- the member's hands --

    def pixel(self, x, y):
        return apphelp.pixel(self.window, x, y)

    def selection_page_shown(self):
        return apphelp.selection_page_shown(self.window)

    def keys(self, *keys):
        apphelp.press_keys(self.window, *keys)

    def switch_to(self, slug, community):
        """Opens the selection page from the shown community, as "Change community" does (a
        relative link), types `slug` and saves; waits for that community's first page."""
        self.run_script("location.href = '/__desktop/tenant?settings=1&return_to=%2F'")
        self.assertTrue(apphelp.poll(self.selection_page_shown, 30, 0.2), "the selection page did not show")
        mark = self.mark()
        shown = apphelp.choose_on_selection_page(self.window, slug, lambda: [
            r for r in self.reports(mark) if r.get("community") == community and "loaded" in r], 40)
        self.assertTrue(shown, "choosing %r on the selection page did not open it: %s" % (slug, self.home.log()[-1500:]))
        self.assertEqual(self.settings().get("tenant_slug", ""), slug)
        return shown[-1]

    # -- the tests --

    def test_sessions_storage_and_pages_stay_with_their_community(self):
        self.choose("")
        main_origin = self.start("main")["origin"]
        self.assertEqual(self.ask("main", "localStorage.setItem('note', 'main-only') || localStorage.getItem('note')",
                                  "stored"), "main-only")
        self.open_page("main", "/signin")
        main_session = apphelp.poll(lambda: self.settings().get("tenant_sessions", {}).get("__default__"), 10)
        self.assertTrue(main_session, "main's session was not saved")
        self.open_page("main", "/private")

        # acme, before its first sign-in and after it: main's session never reaches its site.
        switched = self.mark()
        self.switch_to("acme", "acme")
        self.assertEqual(self.ask("acme", "localStorage.getItem('note')", "seen"), "null")
        self.open_page("acme", "/signin")
        acme_session = apphelp.poll(lambda: self.settings().get("tenant_sessions", {}).get("acme"), 10)
        self.assertTrue(acme_session, "acme's session was not saved")
        self.assertNotEqual(acme_session, main_session)
        self.open_page("acme", "/after-sign-in")

        # acme's script tries main's page; whatever it gets is not main's.
        seen = self.ask("acme", "fetch(%s + '/private', {credentials: 'include'}).then(r => r.text())"
                        ".then(t => t.includes('members only of main') ? 'main' : 'not main')" % json.dumps(main_origin),
                        "read")
        self.assertNotEqual(seen, "main")
        acme_requests = [r for r in self.requests(switched) if r["community"] == "acme"]
        self.assertTrue(acme_requests)
        for request in acme_requests:
            self.assertNotIn(main_session, request["cookie"], "main's session reached acme's site: " + request["path"])
        self.assertFalse([r for r in self.requests(switched) if r["community"] == "main" and r["path"] == "/private"],
                         "acme's script reached main's page")

        # A form of acme's that posts to the selection route only opens the selection page.
        self.run_script("""(() => { const f = document.createElement('form'); f.method = 'post';
            f.action = '/__desktop/tenant'; f.innerHTML = '<input name=community value=""><input name=return_to value="/">';
            document.body.appendChild(f); f.submit(); })()""")
        self.assertTrue(apphelp.poll(self.selection_page_shown, 30, 0.2), "the selection page did not show")
        self.assertEqual(self.settings().get("tenant_slug"), "acme", "acme's form switched the community")
        back = self.switch_to("acme", "acme")
        self.assertEqual(back["community"], "acme")
        self.quit()

        # A restart: each community's own data is still there, and still its own.
        self.choose("")
        self.start("main")
        self.assertEqual(self.ask("main", "localStorage.getItem('note')", "kept"), "main-only")
        self.quit()
        self.assert_engine_directories_private()
        self.assertNotIn(main_session, self.home.log())
        self.assertNotIn(acme_session, self.home.log())

    def test_acme_cannot_switch_the_app_by_script(self):
        self.choose("acme")
        self.start("acme")
        self.ask("acme", "fetch('/__desktop/tenant', {method: 'POST', body: new URLSearchParams("
                 "{community: '', return_to: '/'})}).then(r => r.status)", "posted")
        self.ask("acme", "fetch('/__desktop/tenant').then(r => r.text()).then(t => t.includes('Choose your community')"
                 " ? 'read the selection page' : 'no')", "selection")
        self.assertEqual(self.settings().get("tenant_slug"), "acme", "acme's script switched the community")
        self.assertNotEqual(self.reports()[-1].get("selection"), "read the selection page")
        self.quit()

    def test_window_cookie_jar_never_holds_the_session(self):
        self.choose("")
        self.start("main")
        self.open_page("main", "/signin")
        self.assertTrue(apphelp.poll(lambda: self.settings().get("tenant_sessions", {}).get("__default__"), 10))
        cookies = self.ask("main", "document.cookie", "cookies")
        self.assertNotIn("tallowmer_session", cookies)
        self.quit()

    def test_service_worker_of_acme_never_sees_main(self):
        self.choose("acme")
        self.start("acme")
        ready = self.ask("acme", "navigator.serviceWorker.register('/sw.js', {scope: '/'})"
                         ".then(() => navigator.serviceWorker.ready).then(() => 'ready')", "sw")
        self.assertEqual(ready, "ready")
        mark = self.mark()
        self.open_page("acme", "/controlled")
        # The worker is there and sees acme's own requests.
        self.await_report(lambda r: "/controlled" in r.get("sw_saw", ""), "the worker seeing acme's page", since=mark)

        switched = self.mark()
        self.switch_to("", "main")
        self.open_page("main", "/rooms")
        self.quit()
        self.start("main")
        self.open_page("main", "/after-restart")
        self.quit()
        self.assertFalse([r for r in self.reports(switched) if "sw_saw" in r], "acme's worker saw main's requests")

    def test_other_loopback_origins_are_not_shown(self):
        # The site's own address is a loopback origin that is neither acme's nor the app's: a
        # script of acme's that sends the window there leaves acme's page where it is (as a
        # server of the proxy's it is refused as another community's origin; as any other server
        # it is a foreign site the page moved to without a click).
        self.choose("acme")
        self.start("acme")
        mark = self.mark()
        self.run_script("location.href = %s" % json.dumps(self.site.url + "/elsewhere"))
        refusals = ("did not show a page of another loopback origin: " + self.site.url,
                    "refused to open a link without a click: http://127.0.0.1/elsewhere")
        self.assertTrue(apphelp.poll(lambda: any(r in self.home.log() for r in refusals), 20),
                        self.home.log()[-1500:])
        self.assertFalse([r for r in self.reports(mark) if r.get("path") == "/elsewhere"], "the page was shown")
        self.assertEqual(self.ask("acme", "location.pathname", "still"), "/")
        self.quit()

    def test_flooded_community_leaves_selection_working_and_can_be_cleared(self):
        flood = ("(() => { for (let i = 0; i < 300; i++) { document.cookie = 'f' + i + '=' + 'x'.repeat(4000) + '; path=/'; }"
                 " return fetch('/flooded', {cache: 'no-store'}).then(r => r.status); })()")
        self.choose("acme")
        self.start("acme")
        self.assertEqual(self.ask("acme", flood, "status"), "431")

        # Its pages now get the page that says so; its first link clears the community's data,
        # and its pages load again without the cookies.
        mark = self.mark()
        self.run_script("location.href = '/'")
        def notice_shown():  # the app's notice pages are a light grey (#F6F7F9); the site's pages white
            colour = self.pixel(20, 20)
            return colour is not None and colour != (255, 255, 255) and all(
                abs(c - e) <= 6 for c, e in zip(colour, (0xF6, 0xF7, 0xF9)))
        self.assertTrue(apphelp.poll(notice_shown, 30, 0.2), "the page about too much stored data did not show")
        deadline = time.monotonic() + 40
        cleared = None
        while not cleared and time.monotonic() < deadline:
            self.keys("Tab", "Return")
            cleared = apphelp.poll(lambda: [r for r in self.reports(mark) if r.get("community") == "acme"
                                            and r.get("path") == "/" and "loaded" in r], 5, 0.2)
        self.assertTrue(cleared, "clearing from that page did not bring acme's page back: " + self.home.log()[-1500:])
        self.assertIn("cleared the site data of community acme", self.home.log())
        self.assertEqual(self.ask("acme", "document.cookie.length", "left"), "0")
        self.assertFalse([r for r in self.requests(mark) if "f0=" in r["cookie"]])

        # The clearing route itself, opened by a page of the community, does the same.
        self.assertEqual(self.ask("acme", flood, "status"), "431")
        mark = self.mark()
        self.run_script("location.href = '/__desktop/clear-site-data'")
        self.await_report(lambda r: r.get("community") == "acme" and r.get("path") == "/" and "loaded" in r,
                          "acme's page after clearing", since=mark)
        self.assertEqual(self.ask("acme", "document.cookie.length", "left"), "0")

        # Flooded again: the selection page still works, and another community is unaffected.
        self.assertEqual(self.ask("acme", flood, "status"), "431")
        home = self.switch_to("", "main")
        self.assertEqual(home["path"], "/")
        self.quit()

    def assert_engine_directories_private(self):
        dirs = []
        for root in (self.data_home, self.cache_home):
            app_dir = os.path.join(root, "orvane")
            dirs += [app_dir, os.path.join(app_dir, "communities")]
            dirs += [os.path.join(app_dir, "communities", key) for key in ("__default__", "acme")]
        for path in dirs:
            self.assertTrue(os.path.isdir(path), path)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700, path)
        # Nothing of the engine's outside those, but for the web process sandbox's note of its
        # running instances (no site data).
        self.assertEqual(sorted(set(os.listdir(self.cache_home)) - {".flatpak"}), ["orvane"])
        self.assertEqual(sorted(os.listdir(self.data_home)), ["orvane"])


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class AfterSwitch(unittest.TestCase):
    """The view that a change of community brings has every behaviour the first view had, in
    developer mode against the desktop tests' site."""

    def test_zoom_notifications_downloads_and_links_in_the_new_view(self):
        app = test_desktop.Desktop(self)
        app.start()
        plain, zoomed = app.zoom_in_on_zoom_page()
        self.assertTrue(zoomed and zoomed[-1] < plain, (plain, zoomed))

        # "Change community" opens the selection page; choosing acme brings acme's own view.
        before = len(app.reports())
        with open(app.commands, "a") as f:
            f.write("/__desktop/tenant?settings=1&return_to=%2Fzoom\n")
        dark = apphelp.poll(lambda: apphelp.selection_page_shown(app.window), 30, 0.2)
        self.assertTrue(dark, "the selection page did not show")
        widths = apphelp.choose_on_selection_page(app.window, "acme", lambda: app.widths_since(before), 40)
        self.assertTrue(widths, "choosing acme did not open its page: " + app.log()[-1500:])
        self.assertEqual(widths[-1], zoomed[-1], "the zoom was lost")
        self.assertTrue(os.path.isdir(os.path.join(app.data_home, "orvane", "communities", "acme")))

        app.show_page("/notify")
        self.assertEqual(app.await_report("own")[-1]["own"], "granted")
        app.open_page("/download?name=after.txt&body=switched&type=text%2Fplain")
        path = os.path.join(app.downloads, "after.txt")
        self.assertTrue(apphelp.poll(lambda: test_desktop._read(path) == "switched", 20), app.log()[-1000:])
        href = "https://example.org/after-switch"
        app.show_page("/link", href=href, target="_blank")
        app.click_until(400, 300, lambda: href in app.launched_uris())
        self.assertIn(href, app.launched_uris())


if __name__ == "__main__":
    unittest.main(verbosity=2)
