#!/usr/bin/env python3
"""The window's clipboard rule in the app's own browser engine: a page copies when the member
clicks its copy button, and a page script cannot read the clipboard without a gesture.

The window turns WebKit's "javascript-can-access-clipboard" off; the engine runs here with that
setting, and once with it on to show that the reading check tells the two apart. Needs an X
display; without DISPLAY the test reports itself skipped.
"""
from __future__ import annotations

import http.server
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import run_tests  # noqa: E402
from webdriver import Driver  # noqa: E402

COPIED = "copied on a click"
COPIED_ASYNC = "copied on a click, asynchronously"

PAGE = f"""<!doctype html>
<meta charset="utf-8"><title>clipboard</title>
<textarea id="source">{COPIED}</textarea>
<button id="copy-command">Copy</button>
<button id="copy-async">Copy (asynchronous)</button>
<textarea id="target"></textarea>
<script>
document.getElementById('copy-command').addEventListener('click', function () {{
  document.getElementById('source').select();
  window.copyResult = document.execCommand('copy') ? 'copied' : 'refused';
}});
document.getElementById('copy-async').addEventListener('click', function () {{
  navigator.clipboard.writeText({COPIED_ASYNC!r}).then(
    function () {{ window.copyResult = 'copied'; }},
    function (e) {{ window.copyResult = 'refused: ' + e.name; }});
}});
</script>
""".encode()

# What a page script gets when it tries to read the clipboard on its own: the paste command's
# text, and the asynchronous API's answer (given up on after a while: the engine may wait for
# a gesture that never comes).
READ_WITHOUT_GESTURE = """
var done = arguments[arguments.length - 1];
var target = document.getElementById('target');
target.value = '';
target.focus();
var command = document.execCommand('paste') ? target.value : null;
if (!navigator.clipboard || !navigator.clipboard.readText) {
  done({command: command, api: 'no api'});
  return;
}
var settled = false;
setTimeout(function () { if (!settled) { settled = true; done({command: command, api: 'pending'}); } }, 2000);
navigator.clipboard.readText().then(
  function (text) { if (!settled) { settled = true; done({command: command, api: text}); } },
  function (e) { if (!settled) { settled = true; done({command: command, api: 'refused: ' + e.name}); } });
"""


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


class Clipboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        cls.serving = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.serving.start()
        cls.url = f"http://127.0.0.1:{cls.server.server_address[1]}/"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.serving.join(5)

    def open(self, script_access: bool) -> Driver:
        driver = Driver(browser_args=[f"--javascript-can-access-clipboard={str(script_access).lower()}"])
        self.addCleanup(driver.quit)
        driver.get(self.url)
        driver.wait_for("return document.readyState === 'complete'", what="the page to load")
        return driver

    def copy_by_click(self, driver: Driver, button: str):
        driver.execute("window.copyResult = null;")
        driver.click(button)
        return driver.wait_for("return window.copyResult;", what="the copy to finish")

    def pasted_by_the_member(self, driver: Driver) -> str:
        driver.clear("#target")
        driver.type("#target", "\ue009v\ue000")  # Ctrl+V
        return driver.execute("return document.getElementById('target').value;")

    def test_a_click_copies_and_a_script_cannot_read(self):
        driver = self.open(script_access=False)
        for button, copied in (("#copy-command", COPIED), ("#copy-async", COPIED_ASYNC)):
            with self.subTest(button=button):
                self.assertEqual(self.copy_by_click(driver, button), "copied")
                self.assertEqual(self.pasted_by_the_member(driver), copied)
                read = driver.execute_async(READ_WITHOUT_GESTURE)
                self.assertIsNone(read["command"], read)
                self.assertIn(read["api"], ("refused: NotAllowedError", "pending", "no api"), read)

    def test_with_script_access_on_a_script_reads_without_a_gesture(self):
        # The setting the window used to have: the reading check above would fail with it.
        driver = self.open(script_access=True)
        self.assertEqual(self.copy_by_click(driver, "#copy-command"), "copied")
        read = driver.execute_async(READ_WITHOUT_GESTURE)
        self.assertEqual(read["command"], COPIED, read)


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
