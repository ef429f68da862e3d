"""The site under test for the page-script tests: the demo community behind the app's real
loopback proxy (tests/browser/page_server.cpp starts it in developer mode), each in its own
temporary home. The base URL is decided in one place, Site.start().
"""
from __future__ import annotations

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402
from webdriver import poll  # noqa: E402

SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE for the page-script tests
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE_SERVER = os.environ.get("ORVANE_PAGE_SERVER",
                             os.path.join(SOURCE_DIR, "build", "tests", "browser", "browser_page_server"))
ARTIFACTS = os.environ.get("ORVANE_ARTIFACTS", os.path.join(SOURCE_DIR, "build", "artifacts"))
BASE_DOMAIN = "example.org"


class Child:
    """A child process whose first line naming its address is awaited with a deadline."""

    def __init__(self, args, env, marker: str, timeout: float = 20):
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.output: list[str] = []
        lines: queue.Queue = queue.Queue()

        def pump():
            for line in self.proc.stdout:
                self.output.append(line)
                lines.put(line)
            lines.put(None)

        self.pump = threading.Thread(target=pump, daemon=True)
        self.pump.start()
        try:
            self.address = self._await(lines, marker, timeout)
        except Exception:
            self.stop()
            raise

    def _await(self, lines: queue.Queue, marker: str, timeout: float) -> str:
        deadline = threading.Event()
        timer = threading.Timer(timeout, deadline.set)
        timer.start()
        try:
            while not deadline.is_set():
                try:
                    line = lines.get(timeout=0.1)
                except queue.Empty:
                    continue
                if line is None:
                    break
                if marker in line:
                    return line.split(marker, 1)[1].split()[0].rstrip("/")
        finally:
            timer.cancel()
        raise RuntimeError(f"{self.proc.args[0]} did not start: {''.join(self.output)[-2000:]}")

    def stop(self):
        waiting.end_process(self.proc)
        self.pump.join(5)
        if self.proc.stdout and not self.pump.is_alive():
            self.proc.stdout.close()


class Demo:
    """The demo community site on a free loopback port."""

    def __init__(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "QUORLEN_"))}
        env.update(QUORLEN_HOST="127.0.0.1", QUORLEN_PORT="0", PYTHONUNBUFFERED="1")
        self.child = Child([sys.executable, os.path.join(SOURCE_DIR, "demo", "app.py")], env,
                           "listening on ")
        self.url = self.child.address

    def stop(self):
        self.child.stop()


class Site:
    """One page server with its own configuration directory, in front of the demo site."""

    def __init__(self, demo: Demo, settings: dict | None = None):
        self.root = tempfile.mkdtemp(prefix="orvane-browser-")
        self.config = os.path.join(self.root, "config")
        self.settings_dir = os.path.join(self.config, "orvane")
        self.log_path = os.path.join(self.root, "page-server.log")
        os.makedirs(self.settings_dir)
        if settings is not None:
            with open(self.settings_path, "w", encoding="utf-8") as out:
                json.dump(settings, out)
        self.demo = demo
        self.server = None
        self.base_url = ""

    def start(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "QUORLEN_"))}
        env.update(HOME=self.root, XDG_CONFIG_HOME=self.config, ORVANE_TENANT_BASE_DOMAIN=BASE_DOMAIN)
        self.server = Child([PAGE_SERVER, "--upstream", self.demo.url, "--log", self.log_path], env, "listening ")
        self.base_url = self.server.address
        return self

    @property
    def settings_path(self) -> str:
        return os.path.join(self.settings_dir, "chat.settings")

    def url(self, path: str) -> str:
        return self.base_url + path

    def settings(self) -> dict:
        with open(self.settings_path, encoding="utf-8") as f:
            return json.load(f)

    def break_settings(self):
        """From now on saving fails: the configuration directory is no longer a directory."""
        shutil.rmtree(self.settings_dir)
        with open(self.settings_dir, "w", encoding="utf-8") as out:
            out.write("not a directory\n")

    def log(self) -> str:
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def fetch(self, path: str) -> str:
        with urllib.request.urlopen(self.url(path), timeout=10) as answer:
            return answer.read().decode()

    def stop(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def wait_until(predicate, timeout: float = 10, what: str = "condition"):
    return poll(predicate, timeout, what=what)


def serve_foreign_page(test: unittest.TestCase, html: str) -> str:
    """Serves `html` from a server of its own on 127.0.0.1 (an origin foreign to the proxy)
    until `test` ends; returns the page's address."""
    root = tempfile.mkdtemp(prefix="orvane-foreign-")
    test.addCleanup(shutil.rmtree, root, True)
    with open(os.path.join(root, "index.html"), "w", encoding="utf-8") as out:
        out.write(html)
    server = Child([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root],
                   os.environ.copy(), " port ")
    test.addCleanup(server.stop)
    return f"http://127.0.0.1:{server.address}/index.html"


def run_tests(module: str) -> int:
    """Runs the tests of `module`; without an X display, reports them skipped."""
    if not os.environ.get("DISPLAY"):
        print("SKIPPED: the browser tests need an X display (DISPLAY is not set); run them under xvfb-run -a")
        return SKIP_STATUS
    result = unittest.main(module=module, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1
