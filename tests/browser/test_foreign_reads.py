#!/usr/bin/env python3
"""A foreign page in the app's own browser engine against the proxy: it can neither read the
member's pages (even where the site grants its origin CORS access) nor frame the selection
page, while the proxy's own pages still read and frame them.

Needs an X display; without DISPLAY the test reports itself skipped.
"""
from __future__ import annotations

import http.server
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Site, run_tests, serve_foreign_page, wait_until  # noqa: E402
from webdriver import Driver  # noqa: E402

SECRET = "the member's private page"

FOREIGN_PAGE = """<!doctype html><html><body>
<iframe id="framed" src="{proxy}/__desktop/tenant"></iframe>
<script>
window.__read = null;
fetch('{proxy}/data', {{credentials: 'include'}})
  .then(function (r) {{ return r.text(); }})
  .then(function (t) {{ window.__read = t; }}, function () {{ window.__read = 'failed'; }});
</script></body></html>"""


class GrantingSite(http.server.BaseHTTPRequestHandler):
    """A site that grants every origin credentialed CORS reads, as a careless one might."""

    def do_GET(self):  # noqa: N802 (the handler's own naming)
        if self.path == "/data":
            body, kind = SECRET.encode(), "text/plain"
        else:
            body = (b"<!doctype html><html><head><title>own</title></head><body>"
                    b"<iframe id='framed' src='/__desktop/tenant'></iframe></body></html>")
            kind = "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Credentials", "true")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Upstream:
    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), GrantingSite)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class ForeignReadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = Upstream()
        try:
            cls.driver = Driver()
        except Exception:
            cls.upstream.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.upstream.stop()

    def setUp(self):
        self.site = Site(self.upstream)
        self.addCleanup(self.site.stop)
        self.site.start()
        self.addCleanup(lambda: self.driver.get("about:blank"))

    def framed_heading(self) -> str | None:
        """The heading inside the page's frame, or None when the engine did not show the page there."""
        frame = self.driver.call("POST", "/element", {"using": "css selector", "value": "#framed"})
        self.driver.call("POST", "/frame", {"id": frame})
        try:
            return self.driver.execute("var h = document.querySelector('h1'); return h ? h.textContent : null;")
        finally:
            self.driver.call("POST", "/frame/parent", {})

    def test_the_proxys_own_pages_read_and_frame(self):
        self.driver.get(self.site.url("/"))
        self.driver.wait_for("return document.readyState === 'complete'", what="the site's page")
        read = self.driver.execute(
            "return fetch('/data', {credentials: 'include'}).then(function (r) { return r.text(); });")
        self.assertEqual(read, SECRET)
        heading = wait_until(self.framed_heading, what="the selection page inside the site's own frame")
        self.assertIn("community", heading.lower())
        self.assertNotIn("refused", self.site.log())

    def test_a_foreign_page_can_neither_read_nor_frame(self):
        self.driver.get(serve_foreign_page(self, FOREIGN_PAGE.format(proxy=self.site.url(""))))
        read = self.driver.wait_for("return window.__read;", what="the foreign page's read to end")
        self.assertEqual(read, "failed")
        self.driver.wait_for("return document.readyState === 'complete'", what="the foreign page and its frame")
        self.assertIsNone(self.framed_heading())


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
