#!/usr/bin/env python3
"""The selection page's script and the injected shell script, run in the app's own browser engine.

Needs an X display (the lead's test script runs the suite under xvfb-run); without DISPLAY the
test reports itself skipped. Screenshots for review land in build/artifacts/.
"""
from __future__ import annotations

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import ARTIFACTS, Demo, Site, run_tests, serve_foreign_page, wait_until  # noqa: E402
from webdriver import Driver  # noqa: E402

CHESS_CLUB_WITH_HISTORY = {
    "remember_login": False,
    "tenant_initialized": True,
    "tenant_slug": "chess-club",
    "recent_tenants": ["chess-club", "", "3d-club"],
}

PAGE = "/__desktop/tenant"

DIALOG_STATE = """
var b = document.getElementById('desktop-community-confirm-backdrop');
return {open: b.classList.contains('is-open'), hidden: b.getAttribute('aria-hidden'),
        display: getComputedStyle(b).display,
        copy: document.getElementById('desktop-community-confirm-copy').textContent};
"""

# True once the preview shows what the app answers for the field's text.
SETTLED_PREVIEW = """
var input = document.getElementById('desktop-community-input');
var shown = document.getElementById('desktop-community-preview').textContent;
var ask = new XMLHttpRequest();
ask.open('GET', '/__desktop/tenant/preview?community=' + encodeURIComponent(input.value), false);
ask.send();
return JSON.parse(ask.responseText).address === shown ? shown : null;
"""

PANELS = "return Array.from(document.querySelectorAll('[data-desktop-community-settings]'));"

PANEL_FACTS = """
var form = document.querySelector('#preferences-modal .preferences-form');
if (!form) { return null; }
var panels = form.querySelectorAll('[data-desktop-community-settings]');
if (panels.length === 0) { return null; }
var panel = panels[0];
var actions = null;
for (var i = 0; i < form.children.length; i++) {
  if (form.children[i].classList.contains('actions')) { actions = form.children[i]; break; }
}
var button = panel.querySelector('button');
return {
  count: panels.length,
  inForm: panel.parentElement === form,
  beforeActions: actions !== null && panel.nextElementSibling === actions,
  last: form.lastElementChild === panel,
  attribute: panel.getAttribute('data-desktop-community-settings'),
  className: panel.className,
  copyClass: panel.firstElementChild.className,
  title: panel.querySelector('.desktop-community-copy strong').textContent,
  text: panel.querySelector('.desktop-community-copy p').textContent,
  buttonType: button.getAttribute('type'),
  buttonClass: button.className,
  buttonText: button.textContent,
  display: getComputedStyle(panel).display
};
"""


def artifact(name: str) -> str:
    return os.path.join(ARTIFACTS, name)


class BrowserTest(unittest.TestCase):
    demo: Demo
    driver: Driver

    @classmethod
    def setUpClass(cls):
        cls.demo = Demo()
        try:
            cls.driver = Driver()
            cls.driver.set_window_size(1460, 980)
        except Exception:
            cls.demo.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.demo.stop()

    def start_site(self, settings: dict | None = None) -> Site:
        site = Site(self.demo, settings)
        self.addCleanup(site.stop)
        site.start()
        self.addCleanup(lambda: self.driver.get("about:blank"))
        return site

    def open_page(self, site: Site, path: str):
        self.driver.get(site.url(path))
        self.driver.wait_for("return document.readyState === 'complete'", what="the page to load")

    def text(self, css: str) -> str:
        return self.driver.execute("return document.querySelector(arguments[0]).textContent;", css)

    def preview(self) -> str:
        return self.text("#desktop-community-preview")


class SelectionPageTest(BrowserTest):
    def setUp(self):
        self.site = self.start_site(CHESS_CLUB_WITH_HISTORY)

    def test_field_is_focused_and_selected(self):
        self.open_page(self.site, PAGE)
        state = self.driver.execute(
            "var f = document.activeElement;"
            "return {id: f.id, start: f.selectionStart, end: f.selectionEnd, value: f.value};")
        self.assertEqual(state, {"id": "desktop-community-input", "start": 0, "end": 10, "value": "chess-club"})
        self.assertEqual(self.preview(), "https://chess-club.example.org")

    def settled_preview(self) -> str:
        """The preview once it shows the app's answer for what the field holds now."""
        return self.driver.wait_for(SETTLED_PREVIEW, what="the preview to show the app's answer")

    def test_preview_follows_what_is_typed(self):
        self.open_page(self.site, PAGE)
        # The main community opens at the public base address itself (the default one here).
        main = "https://www.orvane.community"
        cases = [
            ("https://Chess.Club.example.org", "https://chess-club.example.org"),
            ("www.", main),
            ("Acme Sports_Club", "https://acme-sports-club.example.org"),
            ("  --My..Club--  ", "https://my-club.example.org"),
            # The controller keeps a "www" that the base domain does not follow.
            ("WWW.Robotics-Lab.EXAMPLE.ORG", "https://www-robotics-lab.example.org"),
            ("a\ue003", main),  # typed, then erased with Backspace
        ]
        for typed, expected in cases:
            with self.subTest(typed=typed):
                self.driver.clear("#desktop-community-input")
                self.driver.type("#desktop-community-input", typed)
                self.assertEqual(self.settled_preview(), expected)

    def test_preview_is_the_address_that_saving_opens(self):
        # What the page showed before it asked the app: a pasted address with a path, other
        # letters than a to z, another site's host.
        for typed in ("https://other-site.example.net/page", "Caf\u00e9 Cr\u00e8me!", "\u0130stanbul Runners",
                      "x.example.org.example.org", "chess club/events?x=1"):
            with self.subTest(typed=typed):
                self.open_page(self.site, PAGE)
                self.driver.clear("#desktop-community-input")
                self.driver.type("#desktop-community-input", typed)
                shown = self.settled_preview()
                self.driver.execute("document.getElementById('desktop-community-input').form.submit();")
                self.driver.wait_for_url(lambda u: "/__desktop/tenant" not in u, what="the page the save opens")
                with open(self.site.settings_path, encoding="utf-8") as f:
                    slug = json.load(f)["tenant_slug"]
                self.assertEqual(shown, "https://%s.example.org" % (slug or "www"))

    def test_quick_open_submits_its_form(self):
        self.open_page(self.site, PAGE + "?settings=1&return_to=%2Fchat%3Froom%3D1")
        # A click on the name inside the button counts as a click on the button.
        self.driver.click('[data-open-community="3d-club"] .desktop-community-history-name')
        self.driver.wait_for_url(lambda u: u == self.site.url("/chat?room=1"), what="the redirect to the chat")
        settings = self.site.settings()
        self.assertEqual(settings["tenant_slug"], "3d-club")
        self.assertEqual(settings["recent_tenants"], ["3d-club", "chess-club", ""])
        # The page we came back to went through the markup injection.
        self.driver.wait_for("return document.getElementById('orvane-desktop-shell-server-style') !== null")

    def test_quick_open_of_the_main_community(self):
        self.open_page(self.site, PAGE)
        self.driver.click('[data-open-community=""]')
        self.driver.wait_for_url(lambda u: u == self.site.url("/"), what="the redirect home")
        settings = self.site.settings()
        self.assertNotIn("tenant_slug", settings)
        self.assertEqual(settings["recent_tenants"], ["", "chess-club", "3d-club"])

    def test_remove_asks_first(self):
        self.open_page(self.site, PAGE + "?settings=1&return_to=%2Fevents")
        closed = {"open": False, "hidden": "true", "display": "none",
                  "copy": "Remove this community from your recent list?"}
        self.assertEqual(self.driver.execute(DIALOG_STATE), closed)

        # Cancel closes the dialog and keeps the list.
        self.driver.click('[data-remove-community="chess-club"]')
        state = self.driver.execute(DIALOG_STATE)
        self.assertEqual(state, {"open": True, "hidden": "false", "display": "flex",
                                 "copy": "Chess Club from your recent communities?"})
        self.driver.screenshot(artifact("selection-remove-dialog.png"))
        self.driver.click("#desktop-community-confirm-cancel")
        self.assertEqual(self.driver.execute(DIALOG_STATE)["open"], False)
        self.assertEqual(self.driver.execute(DIALOG_STATE)["hidden"], "true")

        # A click on the backdrop outside the panel closes it too; one inside the panel does not.
        self.driver.click('[data-remove-community=""]')
        self.assertEqual(self.driver.execute(DIALOG_STATE)["copy"], "Main community from your recent communities?")
        self.driver.click("#desktop-community-confirm-copy")
        self.assertEqual(self.driver.execute(DIALOG_STATE)["open"], True)
        self.driver.click_at(12, 12)
        self.assertEqual(self.driver.execute(DIALOG_STATE)["open"], False)
        self.assertEqual(self.site.settings()["recent_tenants"], ["chess-club", "", "3d-club"])

        # Remove posts the pending entry; the answer is the page again, same mode and way back.
        self.driver.click('[data-remove-community="3d-club"]')
        self.driver.click("#desktop-community-confirm-remove")
        self.driver.wait_for("return document.readyState === 'complete' && "
                             "document.querySelector('[data-remove-community=\"3d-club\"]') === null "
                             "&& document.querySelector('[data-remove-community=\"chess-club\"]') !== null",
                             what="the page without 3d-club")
        self.assertEqual(self.driver.url(), self.site.url(PAGE))
        self.assertEqual(self.site.settings()["recent_tenants"], ["chess-club", ""])
        self.assertEqual(self.site.settings()["tenant_slug"], "chess-club")
        self.assertEqual(self.text("h1"), "Change community")
        self.assertEqual(self.driver.execute(
            "return document.querySelector('#desktop-community-remove-form [name=return_to]').value;"), "/events")

    def test_remove_copy_without_a_label(self):
        self.open_page(self.site, PAGE)
        self.driver.execute(
            "var b = document.createElement('button'); b.type = 'button'; b.id = 'bare';"
            "b.setAttribute('data-remove-community', ' x '); b.textContent = 'x';"
            "document.querySelector('main').appendChild(b);")
        self.driver.click("#bare")
        self.assertEqual(self.driver.execute(DIALOG_STATE)["copy"], "this community from your recent communities?")
        self.driver.click("#desktop-community-confirm-remove")
        self.driver.wait_for("return document.readyState === 'complete' && !document.getElementById('bare')")
        # The trimmed value was posted; "x" was never in the list, so it is unchanged.
        self.assertEqual(self.site.settings()["recent_tenants"], ["chess-club", "", "3d-club"])

    def test_failed_save_shows_the_message_in_both_modes(self):
        for mode, query, heading in [("normal", "", "Choose your community"),
                                     ("settings", "?settings=1&return_to=%2Fchat", "Change community")]:
            with self.subTest(mode=mode):
                site = self.start_site(CHESS_CLUB_WITH_HISTORY)
                self.open_page(site, PAGE + query)
                site.break_settings()
                self.driver.clear("#desktop-community-input")
                self.driver.type("#desktop-community-input", "Chess Club")
                self.driver.click(".desktop-community-form button[type=submit]")
                self.driver.wait_for("return document.querySelector('.desktop-community-error') !== null",
                                     what="the error message")
                self.assertEqual(self.text(".desktop-community-error"),
                                 "Could not save that community just now. Please try again.")
                self.assertEqual(self.text("h1"), heading)
                self.assertEqual(self.driver.execute(
                    "return document.querySelectorAll('.desktop-community-history-item').length;"), 3)
                self.assertIn("desktop tenant save failed: could not write", site.log())
                self.driver.screenshot(artifact(f"selection-{mode}.png"))


class ShellMarkupTest(BrowserTest):
    def setUp(self):
        self.site = self.start_site(CHESS_CLUB_WITH_HISTORY)

    def open_preferences(self):
        self.driver.click('[data-action="open-preferences"]')
        return self.driver.wait_for(PANEL_FACTS, what="the community panel")

    def test_layout_and_single_install(self):
        self.open_page(self.site, "/")
        facts = self.driver.execute(
            "var h = getComputedStyle(document.querySelector('.site-header'));"
            "var m = getComputedStyle(document.querySelector('.site-main'));"
            "var halfRem = parseFloat(getComputedStyle(document.documentElement).fontSize) / 2 + 'px';"
            "return {position: h.position, top: h.top === halfRem, left: h.left === halfRem, overflowY: h.overflowY,"
            " overflowX: h.overflowX, column: m.gridColumnStart,"
            " styles: document.querySelectorAll('#orvane-desktop-shell-server-style').length,"
            " scripts: document.querySelectorAll('#orvane-desktop-shell-settings-script').length,"
            " flag: window.__orvaneDesktopCommunitySettingsInstalled === true};")
        self.assertEqual(facts, {"position": "fixed", "top": True, "left": True, "overflowY": "auto",
                                 "overflowX": "hidden", "column": "2",
                                 "styles": 1, "scripts": 1, "flag": True})
        self.assertEqual(self.driver.execute(PANELS), [])

    def test_panel_joins_the_preferences_form_once(self):
        self.open_page(self.site, "/chat?room=1")
        facts = self.open_preferences()
        self.assertEqual(facts, {
            "count": 1, "inForm": True, "beforeActions": True, "last": False, "attribute": "1",
            "className": "desktop-community-settings", "copyClass": "desktop-community-copy",
            "title": "Community", "text": "Switch this app to another community.", "buttonType": "button",
            "buttonClass": "button desktop-community-button", "buttonText": "Change community", "display": "flex",
        })
        self.driver.screenshot(artifact("injected-preferences.png"))

        # The dialog is built anew each time it opens: the new form gets its own single panel.
        self.driver.click('[data-action="close-preferences"]')
        self.driver.wait_for("return document.getElementById('preferences-modal') === null")
        facts = self.open_preferences()
        self.assertEqual((facts["count"], facts["beforeActions"]), (1, True))
        self.assertEqual(len(self.driver.execute(PANELS)), 1)

        # Changes inside the open form (its rows moved, fields added) never add a second panel.
        self.driver.execute(
            "var form = document.querySelector('.preferences-form');"
            "form.insertBefore(document.createElement('fieldset'), form.firstChild);"
            "form.appendChild(form.querySelector(':scope > .actions'));")
        self.driver.execute("return new Promise(function (done) { setTimeout(done, 0); });")
        self.assertEqual(len(self.driver.execute(PANELS)), 1)

        # A second copy of the script in the same document stays idle.
        self.driver.execute("eval(document.getElementById('orvane-desktop-shell-settings-script').textContent);")
        self.driver.click('[data-action="close-preferences"]')
        facts = self.open_preferences()
        self.assertEqual(facts["count"], 1)

    def test_panel_goes_last_without_a_direct_actions_row(self):
        self.open_page(self.site, "/")
        for name, inner in [("nested actions", "<fieldset><div class='actions'><button>Save</button></div></fieldset>"),
                            ("no actions", "<label>Name <input name='n'></label>")]:
            with self.subTest(form=name):
                self.driver.execute(
                    "var old = document.getElementById('preferences-modal'); if (old) { old.remove(); }"
                    "var modal = document.createElement('div'); modal.id = 'preferences-modal';"
                    "modal.innerHTML = \"<form class='preferences-form'>\" + arguments[0] + '</form>';"
                    "document.body.appendChild(modal);", inner)
                facts = self.driver.wait_for(PANEL_FACTS, what="the community panel")
                self.assertEqual((facts["count"], facts["last"], facts["beforeActions"]), (1, True, False))

    def test_change_community_opens_the_page_in_settings_mode(self):
        self.open_page(self.site, "/chat?room=1#m5")
        self.open_preferences()
        self.driver.click(".desktop-community-button")
        expected = self.site.url(PAGE + "?settings=1&return_to=%2Fchat%3Froom%3D1%23m5")
        self.driver.wait_for_url(lambda u: u == expected, what="the selection page")
        self.driver.wait_for("return document.readyState === 'complete'")
        self.assertEqual(self.text("h1"), "Change community")
        self.assertEqual(self.driver.execute(
            "return document.querySelector('a.desktop-community-secondary').getAttribute('href');"), "/chat?room=1#m5")
        # The navigation added a history entry: Back returns to the page we came from.
        self.driver.call("POST", "/back", {})
        self.driver.wait_for_url(lambda u: u == self.site.url("/chat?room=1#m5"), what="the way back")


FOREIGN_PAGE = """<!doctype html><html><body>
<iframe name="sink" id="sink"></iframe>
<form id="choose" method="post" action="{proxy}/__desktop/tenant" target="sink">
<input name="community" value="evil-club"><input name="return_to" value="/"></form>
<script>
window.__results = {{}};
document.getElementById('choose').submit();
fetch('{proxy}/api/echo', {{method: 'POST', mode: 'no-cors', body: 'from elsewhere'}})
  .then(function () {{ window.__results.fetch = 'answered'; }},
        function () {{ window.__results.fetch = 'failed'; }});
var socket = new WebSocket('{ws}/ws');
socket.onopen = function () {{ window.__results.socket = 'open'; }};
socket.onerror = function () {{ window.__results.socket = window.__results.socket || 'error'; }};
socket.onclose = function () {{ window.__results.socket = window.__results.socket || 'closed'; }};
</script></body></html>"""


class OtherOriginsTest(BrowserTest):
    """Only the window's own pages may use the proxy: a page from another origin may not."""

    def setUp(self):
        self.site = self.start_site(CHESS_CLUB_WITH_HISTORY)

    def test_the_windows_own_sign_in_form_passes(self):
        self.open_page(self.site, "/login?next=%2Fmembers")
        self.driver.type('input[name="email"]', "ada@example.org")
        self.driver.type('input[name="password"]', "demo")
        self.driver.click('form.auth-form button[type="submit"]')
        self.driver.wait_for_url(lambda u: u == self.site.url("/members"), what="the signed-in members page")
        self.driver.wait_for("return document.body.textContent.indexOf('ada@example.org') >= 0",
                             what="the member's address on the page")
        self.assertNotIn("refused", self.site.log())

    def test_a_foreign_page_cannot_post_upgrade_or_choose(self):
        proxy = self.site.url("")
        page = FOREIGN_PAGE.format(proxy=proxy, ws=proxy.replace("http://", "ws://"))
        self.driver.get(serve_foreign_page(self, page))
        self.driver.wait_for("return window.__results && window.__results.fetch && window.__results.socket",
                             what="the foreign page's attempts to end")
        self.assertNotEqual(self.driver.execute("return window.__results.socket;"), "open")
        wait_until(lambda: self.site.log().count("desktop proxy refused a request") >= 3, what="three refusals")
        log = self.site.log()
        self.assertIn("(POST /__desktop/tenant)", log)
        self.assertIn("(POST /api/echo)", log)
        # The engine marks the socket's opening cross-site, which is refused before the upgrade rule.
        self.assertIn("cross-site request (GET /ws)", log)
        self.assertEqual(self.site.settings()["tenant_slug"], "chess-club")


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
