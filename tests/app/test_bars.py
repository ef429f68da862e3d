"""The bars above the page, in the real window under Xvfb against the test site of
test_desktop.py (desktop_site.py in developer mode): the notice when the site stops answering
and when the page's process ends, the find bar and the print dialog. The app logs each time the
notice is shown or hidden and what the find bar counted.
"""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import apphelp  # noqa: E402
from test_desktop import Desktop, _comm, _descendants, _near, _windows  # noqa: E402

SHOWN = "site notice shown: can't reach "
HIDDEN = "site notice hidden: the community answers again"
ENDED = "the page's web process ended (crashed); reloading the page"


def _bar_shown(app):
    """True while a bar covers the window's top edge, where the test pages are white."""
    colour = app.pixel(700, 8)
    return bool(colour) and not _near(colour, "#FFFFFF")


def _web_processes(app):
    return [pid for pid in _descendants(app.proc.pid) if _comm(pid).startswith("WebKitWebProces")]


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class SiteNotice(unittest.TestCase):
    def test_shown_while_the_site_is_down_and_gone_when_it_returns(self):
        app = Desktop(self)
        app.start()
        app.open_page("/fetch")  # asks the site for a page every moment, as a live page does
        app.await_report("status", value="200")
        self.assertNotIn(SHOWN, app.log())
        self.assertFalse(_bar_shown(app))
        app.set_site("down")
        app.await_record(lambda r: "stopped" in r, "the site stopping")
        self.assertTrue(apphelp.poll(lambda: SHOWN in app.log(), 30), app.log()[-1500:])
        # Named as the member knows the community, once for the whole outage.
        self.assertIn(SHOWN + "Main community", app.log())
        self.assertTrue(apphelp.poll(lambda: _bar_shown(app), 10), app.pixel(700, 8))
        app.await_report("status", value="502")
        app.await_report("status", value="502")
        self.assertEqual(app.log().count(SHOWN), 1)
        self.assertNotIn(HIDDEN, app.log())
        app.set_site("up")
        self.assertTrue(apphelp.poll(lambda: HIDDEN in app.log(), 30), app.log()[-1500:])
        self.assertEqual(app.log().count(HIDDEN), 1)
        self.assertTrue(apphelp.poll(lambda: not _bar_shown(app), 10), app.pixel(700, 8))

    def test_a_killed_page_process_is_followed_by_the_page_again(self):
        app = Desktop(self)
        app.start()
        app.show_page("/landed")
        web = apphelp.poll(lambda: _web_processes(app), 20)
        self.assertTrue(web, "no web process under the app")
        mark = app.mark()
        for pid in web:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.assertTrue(apphelp.poll(lambda: ENDED in app.log(), 30), app.log()[-1500:])
        # The same page is loaded and runs again, in a new process.
        app.await_record(lambda r: r.get("report", {}).get("loaded") == "/landed", "the page again", since=mark)
        again = apphelp.poll(lambda: [pid for pid in _web_processes(app) if pid not in web], 20)
        self.assertTrue(again, "no new web process")
        # The bar says so above the reloaded page, and goes with the next page.
        self.assertTrue(apphelp.poll(lambda: _bar_shown(app), 10), app.pixel(700, 8))
        app.show_page("/landed")
        self.assertTrue(apphelp.poll(lambda: not _bar_shown(app), 10), app.pixel(700, 8))
        self.assertEqual(app.proc.poll(), None)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")
class FindAndPrint(unittest.TestCase):
    def setUp(self):
        self.app = Desktop(self)
        self.app.start()
        self.app.show_page("/landed")

    def test_ctrl_f_finds_a_word_and_escape_closes(self):
        app = self.app
        app.keys("ctrl+f")
        subprocess.run(["xdotool", "type", "--delay", "50", "landed"], check=True)
        # "Landed" stands once on the page, in any case.
        self.assertTrue(apphelp.poll(lambda: "find bar: 1 match" in app.log(), 20), app.log()[-1500:])
        app.keys("Return", "shift+Return", "Escape")
        # Opened again, the bar holds the last word selected: what is typed replaces it.
        app.keys("ctrl+f")
        subprocess.run(["xdotool", "type", "--delay", "50", "nowhere"], check=True)
        self.assertTrue(apphelp.poll(lambda: "find bar: 0 matches" in app.log(), 20), app.log()[-1500:])

    def test_ctrl_p_opens_the_print_dialog_and_escape_closes_it(self):
        app = self.app
        app.keys("ctrl+p")
        dialog = apphelp.poll(lambda: _windows(app.proc, "^Print$"), 30)
        self.assertTrue(dialog, "no print dialog: " + app.log()[-1500:])
        self.assertIn("print dialog opened", app.log())
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog[0]], check=True, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], check=True)
        self.assertTrue(apphelp.poll(lambda: "print dialog closed: cancelled" in app.log(), 20), app.log()[-1500:])
        self.assertTrue(apphelp.poll(lambda: not _windows(app.proc, "^Print$"), 20), "the print dialog stayed")
        # The window goes on.
        app.show_page("/landed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
