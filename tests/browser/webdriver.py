"""A small WebDriver client over plain HTTP (urllib), enough for page-script tests.

Every call has a bounded wait: WebKitWebDriver hangs instead of failing in some states (for
example a new session without a display), so nothing here may wait for ever.
"""
from __future__ import annotations

import base64
import json
import os
import shutil
import subprocess
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402
from ports import free_port  # noqa: E402

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"  # the W3C element reference key


def webkit_capabilities(browser_args=()) -> dict:
    """A new session's capabilities: the MiniBrowser under automation, with `browser_args` (its
    own options, such as WebKitSettings properties) added."""
    return {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"args": ["--automation", *browser_args]}}}}


class WebDriverError(Exception):
    pass


def poll(predicate, timeout: float, interval: float = 0.05, what: str = "condition"):
    """Calls predicate until it returns something truthy; raises TimeoutError at the deadline."""
    value = waiting.poll(predicate, timeout, interval)
    if not value:
        raise TimeoutError(f"timed out after {timeout:.0f}s waiting for {what}")
    return value


class Driver:
    """One WebKitWebDriver process and one browser session."""

    def __init__(self, timeout: float = 30.0, browser_args=()):
        binary = shutil.which("WebKitWebDriver")
        if not binary:
            raise WebDriverError("WebKitWebDriver is not installed (Debian package webkit2gtk-driver)")
        self.timeout = timeout
        self.port = free_port()
        self.proc = subprocess.Popen([binary, f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            poll(self._ready, 20, what="WebKitWebDriver to answer")
            value = self._call("POST", "/session", webkit_capabilities(browser_args))
            self.session = value["sessionId"]
        except Exception:
            self.quit()
            raise

    def _ready(self):
        if self.proc.poll() is not None:
            raise WebDriverError(f"WebKitWebDriver exited with status {self.proc.returncode}")
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2) as answer:
                return json.load(answer)["value"].get("ready", True)
        except (OSError, ValueError):
            return False

    def _call(self, method: str, path: str, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                return json.load(answer).get("value")
        except urllib.error.HTTPError as err:
            body = err.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {err.code} {body[:500]}") from None

    def call(self, method: str, path: str, payload=None):
        return self._call(method, f"/session/{self.session}{path}", payload)

    # --- navigation and scripts ---------------------------------------------------------------

    def get(self, url: str):
        self.call("POST", "/url", {"url": url})

    def url(self) -> str:
        return self.call("GET", "/url")

    def execute(self, script: str, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args):
        """Runs a script whose last argument is the callback that gives the result."""
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def wait_for(self, script: str, *args, timeout: float = 10, what: str = ""):
        """Polls a script until it returns something truthy; returns that value. A poll that runs
        while the page is being replaced (a form posted a moment ago) fails with "no such
        frame" and counts as not yet."""
        def attempt():
            try:
                return self.execute(script, *args)
            except WebDriverError as err:
                if '"no such frame"' in str(err):
                    return None
                raise
        return poll(attempt, timeout, what=what or script)

    def wait_for_url(self, predicate, timeout: float = 10, what: str = "the address"):
        return poll(lambda: (lambda u: u if predicate(u) else None)(self.url()), timeout, what=what)

    # --- elements -----------------------------------------------------------------------------

    def find(self, css: str) -> str:
        value = self.call("POST", "/element", {"using": "css selector", "value": css})
        return value[ELEMENT_KEY]

    def click(self, css: str):
        self.call("POST", f"/element/{self.find(css)}/click", {})

    def clear(self, css: str):
        self.call("POST", f"/element/{self.find(css)}/clear", {})

    def type(self, css: str, text: str):
        self.call("POST", f"/element/{self.find(css)}/value", {"text": text})

    def click_at(self, x: int, y: int):
        """A real pointer click at a viewport position."""
        self.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [
                {"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y},
                {"type": "pointerDown", "button": 0},
                {"type": "pointerUp", "button": 0},
            ]}]})
        self.call("DELETE", "/actions")

    def set_window_size(self, width: int, height: int):
        self.call("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path: str):
        png = base64.b64decode(self.call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(png)

    def quit(self):
        try:
            if self.session:
                self._call("DELETE", f"/session/{self.session}")
        except Exception:
            pass
        finally:
            self.session = None
            waiting.end_process(self.proc)
