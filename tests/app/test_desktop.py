"""What members expect of the app's window, tested in the real window under Xvfb against pages
served through the app's proxy by a test site (desktop_site.py, run as the project's server in
developer mode): links that leave the app, downloads, notifications, keys and zoom, the
remembered window size, the offline page, site data across restarts, one instance.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY_ERROR = "Orvane desktop proxy error.\n"


class Desktop:
    """One member's machine: a home with a test site as the project, a fake default browser
    and a download directory, and the app started on it."""

    def __init__(self, test):
        self.test = test
        self.home = apphelp.Home()
        test.addCleanup(self.home.cleanup)
        root = self.home.root
        self.project = os.path.join(root, "project")
        os.makedirs(os.path.join(self.project, "static"))
        shutil.copy(os.path.join(HERE, "desktop_site.py"), os.path.join(self.project, "app.py"))
        shutil.copy(os.path.join(HERE, "..", "support", "site_kit.py"), self.project)
        open(os.path.join(self.project, "static", "app.js"), "w").close()
        self.record = os.path.join(root, "record.jsonl")
        self.commands = os.path.join(root, "commands.txt")
        self.control = os.path.join(root, "control.txt")
        for path in (self.record, self.commands, self.control):
            open(path, "w").close()
        self.downloads = os.path.join(root, "dl")
        self.launched = os.path.join(root, "launched.txt")
        self.data_home = os.path.join(root, "data")
        self.state_dir = os.path.join(self.home.config, "orvane")
        self.log_path = os.path.join(self.project, "linuxapp", "orvane-linuxapp.log")
        self._install_fake_browser()
        self.proc = None
        self.window = None
        self.extra_env = {}

    def _install_fake_browser(self):
        apps = os.path.join(self.data_home, "applications")
        os.makedirs(apps)
        os.makedirs(self.home.config, exist_ok=True)
        browser = os.path.join(self.home.root, "fake-browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.launched)
        os.chmod(browser, 0o755)
        with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n" % browser)
        with open(os.path.join(self.home.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(
                "x-scheme-handler/%s=fake-browser.desktop\n" % s for s in ("http", "https", "mailto")))
        with open(os.path.join(self.home.config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="%s"\n' % self.downloads)

    def remove_browsers(self):
        """Leaves the member without any program for web and mail links: the fake browser goes,
        and every program of the system that takes them is removed from the associations."""
        os.remove(os.path.join(self.data_home, "applications", "fake-browser.desktop"))
        schemes = ("http", "https", "mailto")
        takers = set()
        for root in ("/usr/share/applications", "/usr/local/share/applications"):
            for name in (os.listdir(root) if os.path.isdir(root) else []):
                text = _read(os.path.join(root, name)) or ""
                if name.endswith(".desktop") and any("x-scheme-handler/" + s + ";" in text for s in schemes):
                    takers.add(name)
        with open(os.path.join(self.home.config, "mimeapps.list"), "w") as f:
            f.write("[Removed Associations]\n" + "".join(
                "x-scheme-handler/%s=%s\n" % (s, ";".join(sorted(takers)) + ";") for s in schemes))

    def env(self):
        return dict(QUORLEN_DESKTOP_LOCAL_SERVER="1", DESKTOP_SITE_RECORD=self.record,
                    DESKTOP_SITE_COMMANDS=self.commands, DESKTOP_SITE_CONTROL=self.control,
                    XDG_DATA_HOME=self.data_home, XDG_CACHE_HOME=os.path.join(self.home.root, "cache"),
                    XDG_DATA_DIRS="/usr/share", http_proxy=None, HTTP_PROXY=None, **self.extra_env)

    def launch(self):
        proc = apphelp.start_app(self.home, args=[self.project], **self.env())
        self.test.addCleanup(self.end, proc)
        return proc

    def end(self, proc):
        """Ends a launch the way a member would, so it stops its site; a site left behind by a
        launch that could not stop it is ended too."""
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                _, err = apphelp.finish(proc)
                self.test.assertEqual(proc.returncode, 0, err[-3000:])  # a sanitizer's report fails it
            except subprocess.TimeoutExpired:
                apphelp.stop(proc)
                self.test.fail("the app did not end on SIGTERM")
            finally:
                _kill_site_children(self)
        _kill_site_children(self)

    def start(self):
        mark = self.mark()
        self.proc = self.launch()
        self.window = apphelp.find_window(self.proc, timeout=60)
        self.test.assertTrue(self.window, "no window appeared: " + apphelp.diagnose(self.proc) + "\nlog: " + self.log()[-2000:])
        self.await_record(lambda r: r.get("path") == "/" and r.get("mode") == "navigate", "the first page", since=mark)
        return self.proc

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = apphelp.finish(self.proc)
        self.test.assertEqual(self.proc.returncode, 0, err)

    def log(self):
        return _read(self.log_path) or ""

    def proxy_port(self):
        shown = [r["report"]["origin"] for r in self.records() if "origin" in r.get("report", {})]
        self.test.assertTrue(shown, "no page reported its origin")
        return int(shown[-1].rsplit(":", 1)[1])

    def site_origin(self):
        match = re.findall(r"desktop upstream mode: local server \((http://127\.0\.0\.1:\d+)\)", self.log())
        return match[-1]

    def records(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def reports(self):
        return [r["report"] for r in self.records() if "report" in r]

    def await_record(self, predicate, what, timeout=30, since=0):
        found = apphelp.poll(lambda: [r for r in self.records()[since:] if predicate(r)], timeout)
        self.test.assertTrue(found, "%s never came: %s" % (what, [str(r)[:150] for r in self.records()[-12:]]))
        return found

    def await_report(self, key, what=None, timeout=30, value=None):
        def match(r):
            return "report" in r and key in r["report"] and (value is None or r["report"][key] == value)
        return [r["report"] for r in self.await_record(match, what or key, timeout)]

    def open_page(self, page):
        """Makes the window's current page navigate to `page` (a path on the proxy or an address)."""
        count = len(self.records())
        with open(self.commands, "a") as f:
            f.write(page + "\n")
        path = page.split("?")[0]
        if path.startswith("/"):
            apphelp.poll(lambda: any(r.get("path") == path for r in self.records()[count:]), 30)

    def show_page(self, path, **fields):
        """Opens `path` with `fields` in the window and waits until its scripts run."""
        self.shown = getattr(self, "shown", 0) + 1
        token = "n=%d" % self.shown
        self.open_page(path + "?" + _query(**fields) + "&" + token)
        self.await_record(lambda r: r.get("report", {}).get("loaded") == path
                          and token in r["report"].get("search", ""), path)

    def mark(self):
        return len(self.records())

    def since(self, mark):
        return self.records()[mark:]

    def click_middle(self):
        self.click_at(400, 300)

    def click_until(self, x, y, done, timeout=30):
        """Clicks at (x, y) until `done()` holds. The test cannot see when the engine's hit
        testing has the page it just painted (or a frame inside it), so a click that met the
        old layout is sent again; every click the tests send this way is harmless twice."""
        deadline = time.monotonic() + timeout
        while True:
            self.click_at(x, y)
            if apphelp.poll(done, 3) or time.monotonic() > deadline:
                return

    def click_at(self, x, y):
        apphelp.click_at(self.window, x, y)

    def keys(self, *keys):
        apphelp.press_keys(self.window, *keys)

    def launched_uris(self):
        try:
            with open(self.launched) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def set_site(self, state):
        with open(self.control, "w") as f:
            f.write(state)

    def pixel(self, x, y):
        """The colour at (x, y) as "#RRGGBB", or None."""
        colour = apphelp.pixel(self.window, x, y)
        return "#%02X%02X%02X" % colour if colour else None

    def widths_since(self, mark):
        """The widths that the /zoom page reported since `mark`."""
        return [int(r["width"]) for r in self.reports()[mark:] if "width" in r]

    def widths_after(self, action, timeout=20):
        """Does `action`, then waits for the /zoom page to report its width; all it reported."""
        mark = len(self.reports())
        action()
        return apphelp.poll(lambda: self.widths_since(mark), timeout)

    def zoom_in_on_zoom_page(self):
        """Opens /zoom and zooms in with Ctrl+plus: (the width before, the widths after)."""
        self.open_page("/zoom")
        plain = int(self.await_report("width")[-1]["width"])
        return plain, self.widths_after(lambda: self.keys("ctrl+plus"))

    def geometry(self):
        out = subprocess.run(["xwininfo", "-id", self.window], capture_output=True, text=True).stdout
        return int(re.search(r"Width: (\d+)", out).group(1)), int(re.search(r"Height: (\d+)", out).group(1))


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class Links(unittest.TestCase):
    def setUp(self):
        self.app = Desktop(self)
        self.app.start()

    def click_link(self, href, target="_blank", done=None):
        self.app.show_page("/link", href=href, target=target)
        if done is None:
            self.app.click_middle()
        else:
            self.app.click_until(400, 300, done)

    def test_foreign_links_go_to_the_default_browser(self):
        cases = [("https://example.org/outside?secret=1#top", "_blank"),
                 ("http://example.org/plain", ""),
                 ("mailto:member@example.org", "_blank")]
        for href, target in cases:
            with self.subTest(href=href, target=target):
                self.click_link(href, target, done=lambda: href in self.app.launched_uris())
                launched = apphelp.poll(lambda: href in self.app.launched_uris(), 20)
                self.assertTrue(launched, (self.app.launched_uris(), self.app.log()[-1500:]))
        log = self.app.log()
        self.assertIn("opened a link in the default browser: https://example.org/outside", log)
        self.assertNotIn("secret", log)

    def test_unsafe_links_are_refused(self):
        # The engine itself never lets a site's page open a local file (the app notes the
        # click); the others reach the app's policy, which refuses them.
        for href in ("javascript:report({page:'ran'})", "data:text/html,<b>x</b>", "file:///etc/passwd"):
            with self.subTest(href=href):
                refusal = "refused to open a link: " + href.split(":")[0] + ":"
                self.click_link(href, done=lambda: refusal in self.app.log())
                self.assertTrue(apphelp.poll(lambda: refusal in self.app.log(), 20), self.app.log()[-1500:])
        # Nothing was handed out, and the window stayed on the app's page.
        self.app.show_page("/landed")
        self.assertEqual(self.app.launched_uris(), [])
        self.assertNotIn("ran", [r.get("page") for r in self.app.reports()])
        self.assertNotIn("passwd", self.app.log())

    def test_a_page_posting_file_click_reports_moves_the_log_a_few_lines_only(self):
        refusal = "refused to open a link: file:"
        before = self.app.log().count(refusal)
        self.app.open_page("/forge")
        self.app.await_report("forged")
        self.app.show_page("/landed")  # the reports were handled before the next page's
        self.assertLessEqual(self.app.log().count(refusal) - before, 3, self.app.log()[-1500:])

    def test_pages_hand_nothing_to_the_desktop_without_a_click(self):
        mark = self.app.mark()
        self.app.open_page("/loop")
        # Thirty rounds of moving to another site, opening a new window and a mail link.
        rounds = lambda: [r for r in self.app.since(mark) if int(r.get("report", {}).get("looped", 0)) >= 30]
        apphelp.poll(lambda: rounds() or self.app.launched_uris(), 30)
        self.assertEqual(self.app.launched_uris(), [])
        self.assertTrue(rounds(), "the loop stopped: %s" % self.app.since(mark)[-3:])
        foreign = rounds()[0]["report"]["foreign_origin"]
        self.assertNotIn("foreign", [k for r in self.app.since(mark) for k in r.get("report", {})],
                         "a foreign page was shown in the window")
        refusals = self.app.log().count("refused to open a link without a click: ")
        self.assertTrue(1 <= refusals <= 3, self.app.log()[-2000:])  # a few lines a minute, not one a round
        # The test's foreign site is on loopback: the window's own rule for other loopback
        # origins may take the move before the link rules see it.
        log = self.app.log()
        self.assertTrue("refused to open a link without a click: http://127.0.0.1/away" in log
                        or "did not show a page of another loopback origin: " + foreign in log, log[-2000:])
        # The member's own click still opens a link.
        href = foreign + "/clicked"
        self.click_link(href, done=lambda: href in self.app.launched_uris())
        self.assertEqual(self.app.launched_uris(), [href])

    def test_mail_links_reach_the_mail_program_without_attachments(self):
        href = ("mailto:boss@example.org?subject=Hi&attach=/etc/passwd&Attachment=file:///etc/shadow"
                "&body=See%20you&x-extra=1")
        self.click_link(href, done=lambda: self.app.launched_uris())
        self.assertEqual(self.app.launched_uris(), ["mailto:boss@example.org?subject=Hi&body=See%20you"])

    def test_own_and_community_links_open_in_the_window(self):
        for href in ("/landed?from=blank", self.app.site_origin() + "/landed?from=site"):
            with self.subTest(href=href):
                expected = "?" + href.split("?")[1]
                self.click_link(href, done=lambda: any(r.get("q") == expected for r in self.app.reports()))
                self.app.await_record(lambda r: r.get("report", {}).get("q") == expected, "the landed page")
        self.assertEqual(self.app.launched_uris(), [])


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class NoDefaultBrowser(unittest.TestCase):
    def test_the_member_is_told_and_the_log_says_why(self):
        app = Desktop(self)
        app.remove_browsers()
        app.start()
        href = "http://example.org/plain"
        app.show_page("/link", href=href, target="_blank")
        failed = "could not open a link in the default browser: http://example.org/plain: "
        app.click_until(400, 300, lambda: failed in app.log())
        self.assertIn(failed, app.log())
        notice = apphelp.poll(lambda: _windows(app.proc, "^Link not opened$"), 20)
        self.assertTrue(notice, "no message told the member")
        # The window goes on: a second click brings the same message forward, not another one.
        app.click_at(400, 300)
        self.assertTrue(apphelp.poll(lambda: app.log().count(failed) == 2, 20), app.log()[-1500:])
        self.assertEqual(len(_windows(app.proc, "^Link not opened$")), 1)
        self.assertEqual(app.launched_uris(), [])


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class Sandbox(unittest.TestCase):
    def test_the_web_process_runs_in_the_engines_sandbox(self):
        app = Desktop(self)
        app.start()
        app_ns = os.readlink("/proc/%d/ns/mnt" % app.proc.pid)
        web = [pid for pid in _descendants(app.proc.pid) if _comm(pid).startswith("WebKitWebProces")]
        self.assertTrue(web, "no web process under the app")
        for pid in web:
            self.assertNotEqual(os.readlink("/proc/%d/ns/mnt" % pid), app_ns, "web process %d is not sandboxed" % pid)

    def test_starts_with_bus_addresses_that_lead_nowhere(self):
        # The engine's sandbox ends the whole app when a bus address names a socket in a
        # missing directory (a login shell of another session, a container); such an address
        # reaches no bus, and the app starts without it.
        app = Desktop(self)
        missing = os.path.join(app.home.root, "no-such-dir")
        app.extra_env = dict(DBUS_SESSION_BUS_ADDRESS="unix:path=%s/bus" % missing,
                             AT_SPI_BUS_ADDRESS="unix:path=%s/at-spi" % missing)
        app.start()
        app.show_page("/landed")
        self.assertIn("ignored DBUS_SESSION_BUS_ADDRESS: the directory of its socket does not exist", app.log())
        self.assertIn("ignored AT_SPI_BUS_ADDRESS: the directory of its socket does not exist", app.log())
        app.stop()

    def test_the_sandboxed_window_copies_to_the_desktop_clipboard(self):
        app = Desktop(self)
        app.start()
        text = "copied from the sandbox %d" % os.getpid()
        app.show_page("/copy", text=text)
        app.click_until(400, 300, lambda: any("copied" in r for r in app.reports()))
        self.assertEqual(app.await_report("copied")[-1]["copied"], "yes")
        self.assertEqual(_clipboard_text(), text)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class Downloads(unittest.TestCase):
    def test_downloads_land_in_the_download_directory(self):
        app = Desktop(self)
        app.start()
        cases = [  # suggested name, body, expected file
            ("report.txt", "first", "report.txt"),
            ("report.txt", "second", "report (1).txt"),
            ("../escape.txt", "inside", "escape.txt"),
            ("..", "dots", "download"),
        ]
        for name, body, expected in cases:
            with self.subTest(name=name):
                app.open_page("/download?" + _query(name=name, body=body, type="text/plain"))
                path = os.path.join(app.downloads, expected)
                self.assertTrue(apphelp.poll(lambda: _read(path) == body, 20),
                                (os.listdir(app.downloads) if os.path.isdir(app.downloads) else None, app.log()[-1000:]))
                self.assertTrue(apphelp.poll(lambda: "download finished: " + expected in app.log(), 10))
        # What the engine cannot show is saved too, under the name from the address.
        app.open_page("/download?" + _query(body="bytes", type="application/x-orvane-test"))
        self.assertTrue(apphelp.poll(lambda: _read(os.path.join(app.downloads, "file")) == "bytes", 20))
        self.assertFalse(os.path.exists(os.path.join(app.home.root, "escape.txt")))
        self.assertEqual(sorted(os.listdir(app.downloads)), sorted([c[2] for c in cases][1:] + ["report.txt", "file"]))


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class Notifications(unittest.TestCase):
    def test_granted_to_the_app_only(self):
        app = Desktop(self)
        app.start()
        app.show_page("/notify")
        self.assertEqual(app.await_report("own")[-1]["own"], "granted")
        self.assertNotEqual(app.await_report("foreign")[-1]["foreign"], "granted")
        app.click_until(400, 100, lambda: any("own_after_request" in r for r in app.reports()))  # the page's own button
        self.assertEqual(app.await_report("own_after_request")[-1]["own_after_request"], "granted", app.log())
        app.click_until(400, 800, lambda: any("foreign_after_request" in r for r in app.reports()))  # the foreign frame's
        self.assertNotEqual(app.await_report("foreign_after_request")[-1]["foreign_after_request"], "granted", app.log())


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class KeysAndZoom(unittest.TestCase):
    def test_reload_and_history_keys(self):
        app = Desktop(self)
        app.start()
        app.open_page("/history?name=first")
        app.await_report("page", value="first")
        app.open_page("/history?name=second")
        app.await_report("page", value="second")
        for keys, page in ((["F5"], "second"), (["ctrl+r"], "second"), (["alt+Left"], "first"), (["alt+Right"], "second")):
            with self.subTest(keys=keys):
                before = len(app.reports())
                app.keys(*keys)
                shown = apphelp.poll(lambda: [r for r in app.reports()[before:] if r.get("page") == page], 20)
                self.assertTrue(shown, app.reports()[before:])

    def test_the_first_page_has_nothing_to_go_back_to(self):
        # Nothing comes before the first page: Alt+Left there has nowhere to go (a blank page
        # loaded only to start the web engine sooner would be a step back to it).
        app = Desktop(self)
        app.start()
        self.assertEqual(app.await_report("loaded", value="/")[-1]["history"], "1")

    def test_zoom_keys_change_the_layout_and_are_remembered(self):
        app = Desktop(self)
        app.start()
        plain, zoomed = app.zoom_in_on_zoom_page()
        self.assertTrue(zoomed and zoomed[-1] < plain, (plain, zoomed))
        app.stop()

        app.start()
        again = app.widths_after(lambda: app.open_page("/zoom"))
        self.assertEqual(again[-1], zoomed[-1])
        reset = app.widths_after(lambda: app.keys("ctrl+0"))
        self.assertEqual(reset[-1], plain)
        # Kept beside the settings file, never in it.
        settings = os.path.join(app.state_dir, "chat.settings")
        if os.path.exists(settings):
            self.assertNotIn("zoom", _read(settings))
        self.assertIn("zoom=", _read(os.path.join(app.state_dir, "window.state")))


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class WindowSize(unittest.TestCase):
    def test_first_start_keeps_the_size_and_a_resize_is_remembered(self):
        app = Desktop(self)
        app.start()
        self.assertEqual(app.geometry(), (1460, 980))
        app.show_page("/zoom")
        before = len(app.reports())
        subprocess.run(["xdotool", "windowsize", "--sync", app.window, "1100", "700"], check=True, timeout=20)
        # The page sees the new size once the app has taken it in.
        self.assertTrue(apphelp.poll(lambda: [r for r in app.reports()[before:] if r.get("width") == "1100"], 20),
                        app.reports()[before:])
        app.stop()
        app.start()
        self.assertTrue(apphelp.poll(lambda: app.geometry() == (1100, 700), 10),
                        (app.geometry(), _read(os.path.join(app.state_dir, "window.state"))))


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class OfflinePage(unittest.TestCase):
    def test_offline_page_and_recovery(self):
        app = Desktop(self)
        app.start()
        app.open_page("/fetch")
        app.await_report("status", value="200")
        port = app.proxy_port()
        errors_before = app.log().count("desktop proxy error: ")
        app.set_site("down")
        app.await_record(lambda r: "stopped" in r, "the site stopping")
        # The page's own script keeps the plain text.
        failed = app.await_report("status", value="502")[-1]
        self.assertEqual((failed["type"], failed["text"]), ("text/plain; charset=utf-8", PROXY_ERROR))
        # A navigation gets the offline page; other requests the plain text, with the same log line.
        status, ctype, body = _get("http://127.0.0.1:%d/somewhere" % port,
                                   {"Accept": "text/html,application/xhtml+xml,*/*;q=0.8"})
        self.assertEqual((status, ctype), (502, "text/html; charset=utf-8"))
        self.assertIn("could not reach Main community", body)
        self.assertIn(">Retry</button>", body)
        cases = [{"Sec-Fetch-Mode": "navigate", "Accept": "*/*"}, {"Accept": "*/*"},
                 {"Accept": "text/html", "Sec-Fetch-Mode": "cors"}, {"Accept": "application/json, text/html;q=0.5"}, {}]
        for headers in cases:
            with self.subTest(headers=headers):
                status, ctype, body = _get("http://127.0.0.1:%d/script.js" % port, headers)
                navigation = headers.get("Sec-Fetch-Mode") == "navigate"
                self.assertEqual(status, 502)
                self.assertEqual(ctype.startswith("text/html"), navigation)
                if not navigation:
                    self.assertEqual((ctype, body), ("text/plain; charset=utf-8", PROXY_ERROR))
        lines = [l for l in app.log().splitlines() if "desktop proxy error: " in l][errors_before:]
        self.assertTrue(lines and all(re.search(r"^\[[^]]+\] desktop proxy error: .*refused", l) for l in lines), lines)
        # The member reloads: the offline page; once the site is back the page returns by itself.
        app.keys("F5")
        # The offline page's background, below the notice that the site cannot be reached.
        offline = apphelp.poll(lambda: _near(app.pixel(5, 500), "#F6F7F9"), 20)
        self.assertTrue(offline, app.pixel(5, 500))
        mark = app.mark()
        app.set_site("up")
        app.await_record(lambda r: r.get("path") == "/fetch" and r.get("mode") == "navigate", "the page coming back",
                         timeout=30, since=mark)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class SiteData(unittest.TestCase):
    def test_local_storage_survives_and_old_ports_are_cleared(self):
        app = Desktop(self)
        app.start()
        app.open_page("/storage?set=teal")
        first = app.await_report("stored", value="teal")[-1]["origin"]
        app.stop()
        stored_for_first = "127.0.0.1_" + first.rsplit(":", 1)[1]
        self.assertIn(stored_for_first, _file_names(os.path.join(app.data_home, "orvane")))

        before = len(app.reports())
        app.start()
        app.open_page("/storage")
        again = apphelp.poll(lambda: [r for r in app.reports()[before:] if "stored" in r], 20)
        self.assertEqual((again[-1]["origin"], again[-1]["stored"]), (first, "teal"))
        app.stop()

        # The port is taken by someone else: another port, and the old port's data is gone.
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # the app's last connections may linger
        taken.bind(("127.0.0.1", int(first.rsplit(":", 1)[1])))
        taken.listen()
        self.addCleanup(taken.close)
        before = len(app.reports())
        app.start()
        app.open_page("/storage")
        moved = apphelp.poll(lambda: [r for r in app.reports()[before:] if "stored" in r], 20)
        self.assertNotEqual(moved[-1]["origin"], first)
        self.assertEqual(moved[-1]["stored"], "(none)")
        app.stop()
        taken.close()
        self.assertNotIn(stored_for_first, _file_names(os.path.join(app.data_home, "orvane")))


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class OneInstance(unittest.TestCase):
    def test_second_launch_raises_the_first_and_exits_0(self):
        app = Desktop(self)
        app.start()
        subprocess.run(["xdotool", "windowunmap", "--sync", app.window], check=True, timeout=10)
        second = app.launch()
        out, err = apphelp.finish(second)
        self.assertEqual(second.returncode, 0, err)
        self.assertTrue(apphelp.poll(lambda: "a second launch brought the window to the front" in app.log(), 10))
        self.assertTrue(apphelp.find_window(app.proc, timeout=10), "the first window did not come back")
        self.assertEqual(app.log().count("linux desktop shell mode: embedded-webview"), 1)
        self.assertIsNone(app.proc.poll())

        other = Desktop(self)  # another configuration directory runs beside it
        other.start()
        self.assertIsNone(app.proc.poll())

    def test_a_killed_instance_never_blocks_a_start(self):
        app = Desktop(self)
        app.start()
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait(30)
        _kill_site_children(app)
        self.assertTrue(os.path.exists(os.path.join(app.state_dir, "instance.lock")))
        app.start()
        app.stop()


def _descendants(pid):
    """Every process below `pid`, found through the parent ids in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return ""


def _clipboard_text():
    """What the desktop's clipboard holds, read as another program on the display reads it."""
    script = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
              "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')")
    return subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=30).stdout


def _windows(proc, name):
    """The visible windows of `proc` whose title matches `name`."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(proc.pid), "--name", name],
                         capture_output=True, text=True)
    return out.stdout.split()


def _kill_site_children(app):
    """Ends the test site of `app` if it still runs (an app killed with SIGKILL cannot stop it);
    found by its project path and confirmed by its record file."""
    out = subprocess.run(["pgrep", "-f", os.path.join(app.project, "app.py")], capture_output=True, text=True).stdout
    for pid in out.split():
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                ours = ("DESKTOP_SITE_RECORD=" + app.record).encode() in f.read().split(b"\0")
            if ours:
                os.kill(int(pid), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass


def _near(colour, expected):
    """True when two "#RRGGBB" colours differ by at most a rendering's rounding."""
    if not colour:
        return False
    return all(abs(int(colour[i:i + 2], 16) - int(expected[i:i + 2], 16)) <= 4 for i in (1, 3, 5))


def _query(**fields):
    import urllib.parse
    return urllib.parse.urlencode(fields)


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError):
        return None


def _get(url, headers):
    import urllib.error
    import urllib.request
    request = urllib.request.Request(url, headers=headers)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=20) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def _file_names(root):
    """Every file name under `root`, one a line."""
    return "\n".join(name for _, _, files in os.walk(root) for name in files)


if __name__ == "__main__":
    unittest.main(verbosity=2)
