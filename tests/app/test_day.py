"""A member's whole day in the real window under Xvfb, with a private session bus and a stand-in
for the desktop's notification service that records what reaches it: signing out on the site
sticks across a restart, a session the site forgot while the app runs is renewed in the
background (after a refused heartbeat, and when the offline page sees the site back), notifications (a download's, the community's own) reach the service under the
desktop entry's id and a click on one brings the window forward, the Badging API sets the
launcher count, and a start that fails shows its message in a dialog.

One test per group (ctest runs each alone, by name): Sessions, Notifications, Badge, FailedStart.
"""
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import apphelp  # noqa: E402
import session_bus  # noqa: E402
import test_desktop  # noqa: E402
import test_scenarios  # noqa: E402
from test_scenarios import ADA, FIRST_PAGE_SIGNED_IN  # noqa: E402

APP_ID = "community.orvane.OrvaneCommunity"
SIGNED_IN_AGAIN = r"\] desktop auto login succeeded for tenant __default__$"


def private_bus(test):
    bus = session_bus.SessionBus()
    test.addCleanup(bus.close)
    return bus


class DemoOnPort(test_scenarios.HostedDemo):
    """The demo started again on the port of one that stopped: the same site, back after an
    outage, having forgotten every session."""

    def __init__(self, root, url, log_name):
        super().__init__(root, log_name, port=url.rsplit(":", 1)[1], url=re.escape(url),
                         failure="the demo did not start again")


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class Sessions(test_scenarios.Hosted):
    """Hosted mode against the demo, credentials in the encrypted file, a heartbeat every 300 ms
    unless a test sets another rhythm."""

    heartbeat_ms = "300"

    def app_env(self):
        return dict(super().app_env(), DBUS_SESSION_BUS_ADDRESS=self.bus.address,
                    ORVANE_DESKTOP_PRESENCE_INTERVAL_MS=self.heartbeat_ms)

    def setUp(self):
        super().setUp()
        self.bus = private_bus(self)

    def auto_sign_ins(self):
        return len([l for l in self.app_log().splitlines() if re.search(SIGNED_IN_AGAIN, l)])

    def test_sign_out_sticks_and_a_forgotten_session_is_renewed(self):
        self.first_start_choosing_the_main_community()
        self.sign_in("/", ADA)
        self.assert_credential_file("__default__", ADA[0])

        # "Sign out" on the site: the session ends, and so do the stored credentials.
        since = self.mark()
        page = self.latest("the signed-in page", page="/", member=ADA[1])
        self.assertTrue(self.click_until(page["at"]["sign_out"], lambda: [
            r for r in self.demo.reports()[since:] if r["page"] == "/" and r["member"] == ""]),
            "signing out did not show the member signed out")
        self.shot("signed-out-on-the-site")
        path = self.credential_file("__default__")
        self.assertTrue(apphelp.poll(lambda: not os.path.exists(path), 10), "the stored credentials stayed")
        self.assertIn("] desktop sign out noticed for tenant __default__", self.app_log())
        self.quit()

        # The next start does not sign in again: the member is still signed out.
        demo_mark = len(self.demo.log())
        since = self.mark()
        self.start()
        first = self.await_page(since, "the first page after the restart", page="/")
        self.assertEqual(first["member"], "")
        self.shot("restart-signed-out")
        self.assertNotIn('"POST /login"', self.demo.log()[demo_mark:])
        self.assertEqual(self.auto_sign_ins(), 0)

        # Signing in through the window again stores them again.
        self.sign_in("/", ADA)
        self.assert_credential_file("__default__", ADA[0])

        # The site forgets every session while the app runs: the next heartbeat is refused, the
        # app signs in again in the background, and the next page the member opens is signed in.
        demo_mark = len(self.demo.log())
        self.demo.forget_sessions()
        self.assertTrue(apphelp.poll(lambda: self.auto_sign_ins() == 1, 30),
                        "no sign-in in the background:\n" + self.app_log()[-2000:])
        lines = self.demo_lines_since(demo_mark)
        self.assert_in_order(lines, [r'"POST /api/mobile/ping" 401 \d+ ms desktop$',
                                     r'"POST /login" 303 \d+ ms desktop$'], "the demo's log")
        since = self.mark()
        page = self.latest("the page before the site forgot", page="/")
        self.assertTrue(self.click_until(page["at"]["events"], lambda: [
            r for r in self.demo.reports()[since:] if r["page"] == "/events"]), "the events page did not open")
        events = self.await_page(since, "the events page", page="/events")
        self.assertEqual(events["member"], ADA[1])
        self.shot("signed-in-again-in-the-background")
        self.quit()

        lines = self.app_log().splitlines()
        self.assert_in_order(lines, [r"\] desktop sign in captured and stored for tenant __default__$",
                                     r"\] desktop sign out noticed for tenant __default__$",
                                     r"\] linux desktop shell closing$",
                                     r"\] desktop sign in captured and stored for tenant __default__$",
                                     SIGNED_IN_AGAIN,
                                     r"\] linux desktop shell closing$"], "the app's log")
        self.assert_no_failure(lines)
        self.assert_nothing_secret()


    def test_the_offline_page_signs_in_again_when_the_site_is_back(self):
        # A heartbeat an hour apart: none comes between the outage and the recovery, so only the
        # offline page can ask for the sign-in.
        self.heartbeat_ms = "3600000"
        self.first_start_choosing_the_main_community()
        self.sign_in("/", ADA)
        events = self.latest("the signed-in page", page="/", member=ADA[1])["at"]["events"]

        # The site goes away; a page the member opens meanwhile is the offline page.
        self.demo.stop()
        errors = self.app_log().count("desktop proxy error")
        self.assertTrue(self.click_until(events, lambda: self.app_log().count("desktop proxy error") > errors),
                        "the events page did not meet the stopped site")
        self.shot("offline-page")

        # It comes back having forgotten every session: the offline page has the app sign in
        # again before it reloads, so the page it brings back is signed in.
        self.demo = DemoOnPort(self.home.root, self.demo.url, "demo-after-outage.log")
        self.addCleanup(self.demo.stop)
        back = self.await_page(0, "the events page after the outage", page="/events", timeout=40)
        self.assertEqual(back["member"], ADA[1])
        self.shot("back-signed-in")
        self.assertEqual(self.auto_sign_ins(), 1, self.app_log()[-2000:])
        lines = self.demo_lines_since(0)
        self.assert_in_order(lines, [r'"POST /login" 303 \d+ ms desktop$', r'"GET /events" 200 \d+ ms desktop member$'],
                             "the demo's log after the outage")
        self.quit()
        self.assert_nothing_secret()


class WithBus(test_desktop.Desktop):
    """The desktop tests' machine (developer mode, the test site), on the private bus."""

    def __init__(self, test, bus):
        super().__init__(test)
        self.bus = bus

    def env(self):
        return dict(super().env(), DBUS_SESSION_BUS_ADDRESS=self.bus.address)


def focused_window():
    out = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True)
    return out.stdout.strip()


def focus_another_window(test):
    """A window of the test's own takes the input focus, as another app's would."""
    from Xlib import X, display
    d = display.Display()
    test.addCleanup(d.close)
    screen = d.screen()
    other = screen.root.create_window(0, 0, 200, 200, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                      background_pixel=screen.white_pixel, override_redirect=True)
    other.map()
    d.sync()
    test.assertTrue(apphelp.poll(lambda: (other.set_input_focus(X.RevertToParent, X.CurrentTime), d.sync(),
                                          focused_window() == str(other.id))[2], 10), "the test's window took no focus")
    test.addCleanup(lambda: (other.destroy(), d.sync()))
    return other


def wants_attention(window_id):
    """The urgency hint in the window's WM_HINTS, which task bars show."""
    from Xlib import Xutil, display
    d = display.Display()
    try:
        hints = d.create_resource_object("window", int(window_id)).get_wm_hints()
        return bool(hints and hints.flags & Xutil.UrgencyHint)
    finally:
        d.close()


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class Notifications(unittest.TestCase):
    def test_the_first_notification_of_a_run_is_a_download(self):
        bus = private_bus(self)
        app = WithBus(self, bus)
        app.start()
        app.open_page("/download?" + test_desktop._query(name="minutes.txt", body="agenda", type="text/plain"))
        sent = apphelp.poll(bus.notifications, 30)
        self.assertTrue(sent, "no notification reached the service:\n" + app.log()[-1500:])
        self.assertEqual(len(sent), 1)
        self.assertEqual((sent[0]["summary"], sent[0]["body"]), ("Download finished", "minutes.txt"))
        self.assertEqual(sent[0]["hints"].get("desktop-entry"), APP_ID)
        self.assertEqual(sent[0]["app"], "Orvane Community")

    def test_a_click_on_a_site_notification_raises_the_window_and_tells_the_page(self):
        bus = private_bus(self)
        app = WithBus(self, bus)
        app.start()
        # Another app has the focus when the community's notification comes.
        focus_another_window(self)
        self.assertNotEqual(focused_window(), app.window)
        app.show_page("/site-notify")
        self.assertEqual(app.await_report("permission")[-1]["permission"], "granted")
        sent = apphelp.poll(bus.notifications, 30)
        self.assertTrue(sent, "no notification reached the service:\n" + app.log()[-1500:])
        note = sent[-1]
        self.assertEqual((note["summary"], note["body"]), ("New message", "Ada wrote in #general"))
        self.assertEqual(note["hints"].get("desktop-entry"), APP_ID)
        self.assertIn("default", note["actions"][0::2])
        # The same application for both kinds of notification.
        self.assertEqual(note["app"], "Orvane Community")
        # The window, not focused, asks for attention.
        self.assertTrue(apphelp.poll(lambda: wants_attention(app.window), 10), "no attention hint on the window")

        bus.click(note["id"])
        app.await_report("clicked")
        self.assertTrue(apphelp.poll(lambda: focused_window() == app.window, 10),
                        "the window did not come forward: focus on %s, window %s" % (focused_window(), app.window))
        # Focused again, it no longer asks.
        self.assertTrue(apphelp.poll(lambda: not wants_attention(app.window), 10), "the attention hint stayed")


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class Badge(unittest.TestCase):
    def test_the_badging_api_sets_and_clears_the_launcher_count(self):
        bus = private_bus(self)
        app = WithBus(self, bus)
        app.start()
        app.show_page("/badge", count="3")
        self.assertEqual(app.await_report("badge")[-1]["badge"], "3")
        shown = apphelp.poll(lambda: [u for u in bus.launcher_updates() if u["properties"].get("count") == 3], 20)
        self.assertTrue(shown, bus.records())
        self.assertEqual(shown[-1]["uri"], "application://%s.desktop" % APP_ID)
        self.assertTrue(shown[-1]["properties"]["count-visible"])

        mark = len(bus.launcher_updates())
        app.show_page("/badge", clear="1")
        self.assertEqual(app.await_report("badge", value="cleared")[-1]["badge"], "cleared")
        cleared = apphelp.poll(lambda: bus.launcher_updates()[mark:], 20)
        self.assertTrue(cleared, bus.records())
        self.assertFalse(cleared[-1]["properties"]["count-visible"])
        self.assertEqual(cleared[-1]["uri"], "application://%s.desktop" % APP_ID)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class FailedStart(unittest.TestCase):
    def test_a_failed_start_shows_its_message_in_a_dialog(self):
        home = apphelp.Home()
        self.addCleanup(home.cleanup)
        # The configuration directory cannot be made: a file stands where it would go.
        blocker = os.path.join(home.root, "not-a-directory")
        open(blocker, "w").close()
        proc = apphelp.start_app(home, XDG_CONFIG_HOME=os.path.join(blocker, "config"))
        self.addCleanup(apphelp.stop, proc)
        dialog = apphelp.find_window(proc, timeout=60)
        self.assertTrue(dialog, "no dialog appeared: " + apphelp.diagnose(proc))
        self.assertIsNone(proc.poll(), "the app ended before the dialog was dismissed")
        text = subprocess.run(["xprop", "-id", dialog, "WM_CLASS", "_NET_WM_WINDOW_TYPE"],
                              capture_output=True, text=True).stdout
        self.assertIn(APP_ID, text)
        apphelp.close_window(dialog)
        out, err = apphelp.finish(proc)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(err, "Orvane Community could not start: could not prepare log directory %s: not a directory\n"
                         % os.path.join(blocker, "config", "orvane"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
