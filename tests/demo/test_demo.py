#!/usr/bin/env python3
"""Tests of the demo community site, run as a real child process on a free loopback port."""

from __future__ import annotations

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import urlencode

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from ports import free_port  # noqa: E402

DEMO_DIR = Path(__file__).resolve().parents[2] / "demo"
SESSION_COOKIE = "tallowmer_session"
READY_DEADLINE = 20.0


def wait_until(condition, deadline: float, what: str):
    end = time.monotonic() + deadline
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Response:
    def __init__(self, status: int, headers: http.client.HTTPMessage, body: bytes):
        self.status = status
        self.headers = headers
        self.body = body
        self.text = body.decode("utf-8", "replace")

    def set_cookies(self) -> list[str]:
        return self.headers.get_all("Set-Cookie") or []

    def session_cookie(self) -> str | None:
        """The value of the session cookie this response sets, or None when it sets none."""
        for line in self.set_cookies():
            name, _, rest = line.partition("=")
            if name.strip() == SESSION_COOKIE:
                return rest.split(";", 1)[0].strip()
        return None


class DemoProcess:
    """The demo site as a child process with its output in a temporary log file."""

    def __init__(self, env: dict[str, str] | None = None):
        self.tmp = tempfile.TemporaryDirectory(prefix="demo-site-test-")
        self.log_path = Path(self.tmp.name) / "demo.log"
        self.port = free_port()
        child_env = dict(os.environ)
        child_env.update({"QUORLEN_HOST": "127.0.0.1", "QUORLEN_PORT": str(self.port)})
        child_env.update(env or {})
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                [sys.executable, str(DEMO_DIR / "app.py")],
                cwd=DEMO_DIR,
                env=child_env,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )

    def log(self) -> str:
        return self.log_path.read_text("utf-8", "replace")

    def wait_ready(self) -> Response:
        def probe():
            if self.proc.poll() is not None:
                raise AssertionError(f"demo site exited with {self.proc.returncode} before it was ready:\n{self.log()}")
            try:
                response = self.request("GET", "/")
            except OSError:
                return None
            return response if response.status < 500 else None

        return wait_until(probe, READY_DEADLINE, "the demo site to answer GET /")

    def connection(self, timeout: float = 10.0) -> http.client.HTTPConnection:
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method: str, path: str, headers: dict[str, str] | None = None, body=None) -> Response:
        conn = self.connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return Response(response.status, response.headers, response.read())
        finally:
            conn.close()

    def sign_in(self, email: str = "member@example.com", password: str = "demo", next_target: str = "/news") -> Response:
        body = urlencode({"email": email, "password": password, "next": next_target})
        return self.request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"}, body)

    def session(self, email: str = "member@example.com") -> str:
        value = self.sign_in(email).session_cookie()
        if not value:
            raise AssertionError("sign-in set no session cookie")
        return value

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.tmp.cleanup()
        return self.proc.returncode


class ElementTree(HTMLParser):
    """Records every element with its attributes, its ancestors and its text."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

    def __init__(self, text: str):
        super().__init__()
        self.elements: list[dict] = []
        self.open: list[dict] = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attributes = {name: (value or "") for name, value in attrs}
        element = {
            "tag": tag,
            "attrs": attributes,
            "classes": set(attributes.get("class", "").split()),
            "ancestors": list(self.open),
            "text": "",
        }
        self.elements.append(element)
        if tag not in self.VOID:
            self.open.append(element)

    def handle_endtag(self, tag):
        for index in range(len(self.open) - 1, -1, -1):
            if self.open[index]["tag"] == tag:
                del self.open[index:]
                break

    def handle_data(self, data):
        for element in self.open:
            element["text"] += data

    def find(self, tag: str | None = None, cls: str | None = None, **attrs) -> list[dict]:
        found = []
        for element in self.elements:
            if tag and element["tag"] != tag:
                continue
            if cls and cls not in element["classes"]:
                continue
            if any(element["attrs"].get(name.replace("_", "-")) != value for name, value in attrs.items()):
                continue
            found.append(element)
        return found

    def one(self, tag: str | None = None, cls: str | None = None, **attrs) -> dict:
        found = self.find(tag, cls, **attrs)
        if len(found) != 1:
            raise AssertionError(f"expected one <{tag or '*'} class={cls} {attrs}>, found {len(found)}")
        return found[0]


def inside(element: dict, ancestor: dict) -> bool:
    return any(candidate is ancestor for candidate in element["ancestors"])


class DemoSiteTest(unittest.TestCase):
    demo: DemoProcess

    @classmethod
    def setUpClass(cls):
        cls.demo = DemoProcess()
        try:
            cls.demo.wait_ready()
        except Exception:
            cls.demo.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.demo.stop()

    def cookie(self, value: str) -> dict[str, str]:
        return {"Cookie": f"{SESSION_COOKIE}={value}"}

    # -- readiness and pages ---------------------------------------------------------------------

    def test_root_answers_html_once_ready(self):
        response = self.demo.request("GET", "/")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(int(response.headers["Content-Length"]), len(response.body))
        # The desktop app injects its markup before these exact closing tags.
        self.assertEqual(response.text.count("</head>"), 1)
        self.assertEqual(response.text.count("</body>"), 1)

    def test_head_has_the_length_of_get_and_no_body(self):
        get = self.demo.request("GET", "/news")
        head = self.demo.request("HEAD", "/news")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.body, b"")
        self.assertEqual(head.headers["Content-Length"], str(len(get.body)))

    def test_pages_follow_the_shell_layout(self):
        session = self.demo.session()
        for path in ["/", "/news", "/events", "/members", "/chat?room=1", "/chat?room=3", "/login", "/nowhere"]:
            with self.subTest(path=path):
                response = self.demo.request("GET", path, self.cookie(session))
                self.assertEqual(response.status, 404 if path == "/nowhere" else 200)
                self.assertEqual(response.headers["Content-Type"], "text/html; charset=utf-8")
                tree = ElementTree(response.text)
                shell = tree.one(cls="site-shell")
                header = tree.one("header", "site-header")
                main = tree.one("main", "site-main")
                self.assertTrue(inside(header, shell) and inside(main, shell))
                self.assertFalse(inside(main, header))
                toggle = tree.one("button", data_action="toggle-sidebar")
                self.assertTrue(inside(toggle, header))
                preferences = tree.one("button", data_action="open-preferences")
                self.assertTrue(inside(preferences, header))
                self.assertIn("Preferences", preferences["text"])
                self.assertTrue(any(inside(link, header) for link in tree.find("a", href="/news")))
                self.assertTrue(tree.find("link", rel="stylesheet", href="/static/site.css"))
                self.assertTrue(tree.find("script", src="/static/app.js"))
                # The dialog only exists once the page's script opens it.
                self.assertFalse(tree.find(id="preferences-modal"))

    def test_community_comes_from_the_host(self):
        cases = [
            ("chess.orvane.test", "chess", "Chess"),
            ("book-club.orvane.test:8443", "book-club", "Book club"),
            ("Chess.Example.COM", "chess", "Chess"),
            ("chess.localhost", "chess", "Chess"),
            ("www.orvane.test", "", "Main community"),
            (f"127.0.0.1:{self.demo.port}", "", "Main community"),
            ("localhost", "", "Main community"),
            ("localhost:5000", "", "Main community"),
            ("[::1]:5000", "", "Main community"),
            ("10.0.0.7", "", "Main community"),
            ("bad_slug.orvane.test", "", "Main community"),
            ("-edge.orvane.test", "", "Main community"),
        ]
        for host, slug, name in cases:
            with self.subTest(host=host):
                response = self.demo.request("GET", "/news", {"Host": host})
                self.assertEqual(response.status, 200)
                tree = ElementTree(response.text)
                self.assertEqual(tree.one(cls="site-shell")["attrs"]["data-community-slug"], slug)
                community = tree.one(cls="community-name")
                self.assertEqual(community["text"].strip(), name)
                self.assertTrue(inside(community, tree.one("header", "site-header")))

    def test_badge_shows_whether_the_desktop_app_asked(self):
        cases = [
            ({"X-Quorlen-Desktop": "1"}, "desktop", "Desktop app"),
            ({"X-Quorlen-Desktop": " 1 "}, "desktop", "Desktop app"),
            ({"X-Quorlen-Desktop": "0"}, "browser", "Browser"),
            ({"X-Quorlen-Desktop": "true"}, "browser", "Browser"),
            ({}, "browser", "Browser"),
        ]
        for headers, client, label in cases:
            with self.subTest(headers=headers):
                tree = ElementTree(self.demo.request("GET", "/", headers).text)
                badge = tree.one(cls="client-badge")
                self.assertEqual(badge["attrs"]["data-client"], client)
                self.assertEqual(badge["text"].strip(), label)

    def test_signed_in_pages_show_the_member_email_escaped(self):
        email = "<b>ann</b>@example.com"
        session = self.demo.session(email)
        for path in ["/", "/events", "/members"]:
            with self.subTest(path=path):
                response = self.demo.request("GET", path, self.cookie(session))
                self.assertIn("&lt;b&gt;ann&lt;/b&gt;@example.com", response.text)
                self.assertNotIn(email, response.text)
        self.assertNotIn("@example.com", self.demo.request("GET", "/").text)

    # -- sign-in ---------------------------------------------------------------------------------

    def test_sign_in_form(self):
        response = self.demo.request("GET", "/login?next=%2Fchat%3Froom%3D2")
        self.assertEqual(response.status, 200)
        self.assertIsNone(response.session_cookie())
        tree = ElementTree(response.text)
        form = tree.one("form", action="/login")
        self.assertEqual(form["attrs"]["method"].lower(), "post")
        for name, kind in [("email", "email"), ("password", "password"), ("next", "hidden")]:
            field = tree.one("input", name=name)
            self.assertTrue(inside(field, form))
            self.assertEqual(field["attrs"]["type"], kind)
        self.assertEqual(tree.one("input", name="next")["attrs"]["value"], "/chat?room=2")

    def test_right_password_sets_the_session_and_goes_to_next(self):
        cases = [
            ("/news", "/news"),
            ("/chat?room=2#m5", "/chat?room=2#m5"),
            ("/members", "/members"),
            ("", "/"),
            ("//evil.example", "/"),
            ("//evil.example/news", "/"),
            ("https://evil.example/", "/"),
            ("http:/evil.example", "/"),
            ("/\\evil.example", "/"),
            ("\\\\evil.example", "/"),
            ("javascript:alert(1)", "/"),
            ("news", "/"),
            ("/news\r\nSet-Cookie: x=1", "/"),
            ("/caf\u00e9 menu", "/caf%C3%A9%20menu"),
        ]
        for next_target, location in cases:
            with self.subTest(next=next_target):
                response = self.demo.sign_in("member@example.com", "demo", next_target)
                self.assertEqual(response.status, 303)
                self.assertEqual(response.headers["Location"], location)
                value = response.session_cookie()
                self.assertTrue(value)
                line = next(c for c in response.set_cookies() if c.startswith(SESSION_COOKIE + "="))
                attributes = {part.strip().lower() for part in line.split(";")[1:]}
                self.assertEqual(attributes, {"path=/", "httponly", "samesite=lax"})
                self.assertEqual(self.demo.request("POST", "/api/mobile/ping", self.cookie(value)).status, 204)

    def test_next_from_the_query_is_used_when_the_form_has_none(self):
        body = urlencode({"email": "member@example.com", "password": "demo"})
        response = self.demo.request(
            "POST", "/login?next=%2Fevents", {"Content-Type": "application/x-www-form-urlencoded"}, body
        )
        self.assertEqual(response.status, 303)
        self.assertEqual(response.headers["Location"], "/events")

    def test_every_sign_in_gets_a_new_random_session(self):
        values = {self.demo.session("same@example.com") for _ in range(5)}
        self.assertEqual(len(values), 5)
        for value in values:
            self.assertGreaterEqual(len(value), 32)
            self.assertRegex(value, r"^[A-Za-z0-9_-]+$")

    def test_wrong_credentials_show_the_form_again_without_a_cookie(self):
        cases = [
            ("member@example.com", "wrong", "do not match"),
            ("member@example.com", "Demo", "do not match"),
            ("member@example.com", " demo", "do not match"),  # passwords are not trimmed
            ("member@example.com", "demo ", "do not match"),
            ("member@example.com", "", "do not match"),
            ("", "demo", "Enter your e-mail address"),
            ("   ", "demo", "Enter your e-mail address"),
        ]
        for email, password, message in cases:
            with self.subTest(email=email, password=password):
                response = self.demo.sign_in(email, password, "/members")
                self.assertEqual(response.status, 200)
                self.assertEqual(response.set_cookies(), [])
                self.assertIn(message, response.text)
                tree = ElementTree(response.text)
                self.assertEqual(tree.one("input", name="email")["attrs"]["value"], email.strip())
                self.assertEqual(tree.one("input", name="next")["attrs"]["value"], "/members")
                self.assertFalse(tree.find(cls="member-card"))

    def test_sign_in_form_fields_are_percent_decoded(self):
        body = "email=+ann%2Bnews%40example.com+&next=%2Fnews&password=demo"
        response = self.demo.request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"}, body)
        self.assertEqual(response.status, 303)
        page = self.demo.request("GET", "/", self.cookie(response.session_cookie()))
        self.assertIn("ann+news@example.com", page.text)

    # -- ping and sign-out -----------------------------------------------------------------------

    def test_ping_accepts_only_a_valid_session(self):
        session = self.demo.session()
        marker = {"X-Quorlen-Desktop": "1", "Cache-Control": "no-store"}
        cases = [
            ("POST", {}, 401),
            ("POST", self.cookie("not-a-session"), 401),
            ("POST", self.cookie(""), 401),
            ("POST", {"Cookie": f"Tallowmer_Session={session}"}, 401),
            ("POST", self.cookie(session), 204),
            ("POST", {"Cookie": f"a=1; {SESSION_COOKIE}={session}; b=2"}, 204),
            ("POST", {"Cookie": f'{SESSION_COOKIE}="{session}"'}, 204),
            ("GET", self.cookie(session), 204),
            ("GET", {}, 401),
        ]
        for method, headers, status in cases:
            with self.subTest(method=method, headers=headers):
                response = self.demo.request(method, "/api/mobile/ping", {**marker, **headers}, b"" if method == "POST" else None)
                self.assertEqual(response.status, status)
                if status == 204:
                    self.assertEqual(response.body, b"")
                self.assertEqual(response.set_cookies(), [])

    def test_a_session_counts_on_its_own_community_only(self):
        main = self.demo.session()
        body = urlencode({"email": "member@example.com", "password": "demo", "next": "/"})
        chess = self.demo.request("POST", "/login", {"Host": "chess.orvane.test",
                                                     "Content-Type": "application/x-www-form-urlencoded"}, body)
        chess = chess.session_cookie()
        cases = [  # host, session, status
            ("www.orvane.test", main, 204), ("chess.orvane.test", main, 401),
            ("chess.orvane.test", chess, 204), ("www.orvane.test", chess, 401), ("go.orvane.test", chess, 401),
        ]
        for host, session, status in cases:
            with self.subTest(host=host, main=session == main):
                response = self.demo.request("POST", "/api/mobile/ping", {"Host": host, **self.cookie(session)}, b"")
                self.assertEqual(response.status, status)

    def test_sign_out_clears_the_cookie_and_ends_the_session(self):
        for method in ["POST", "GET"]:
            with self.subTest(method=method):
                session = self.demo.session()
                response = self.demo.request(method, "/logout", self.cookie(session), b"" if method == "POST" else None)
                self.assertEqual(response.status, 303)
                self.assertEqual(response.headers["Location"], "/")
                self.assertEqual(response.session_cookie(), "")
                line = response.set_cookies()[0].lower()
                self.assertIn("max-age=0", line)
                self.assertIn("path=/", line)
                self.assertEqual(self.demo.request("POST", "/api/mobile/ping", self.cookie(session)).status, 401)
                members = self.demo.request("GET", "/members", self.cookie(session))
                self.assertEqual(members.status, 303)

    def test_members_need_a_session(self):
        cases = [
            ("/members", "/login?next=%2Fmembers"),
            ("/members?sort=name", "/login?next=%2Fmembers%3Fsort%3Dname"),
        ]
        for path, location in cases:
            with self.subTest(path=path):
                response = self.demo.request("GET", path)
                self.assertEqual(response.status, 303)
                self.assertEqual(response.headers["Location"], location)
                self.assertEqual(self.demo.request("GET", location).status, 200)
        session = self.demo.session("mia@example.com")
        response = self.demo.request("GET", "/members", self.cookie(session))
        self.assertEqual(response.status, 200)
        self.assertIn("mia@example.com", response.text)

    # -- chat and events -------------------------------------------------------------------------

    def test_chat_rooms_and_posting(self):
        session = self.demo.session("poster@example.com")
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        response = self.demo.request("POST", "/chat?room=2", {**form, **self.cookie(session)}, "message=Hello+%3Cthere%3E")
        self.assertEqual(response.status, 303)
        self.assertRegex(response.headers["Location"], r"^/chat\?room=2#m\d+$")
        page = self.demo.request("GET", "/chat?room=2", {"Host": "www.orvane.test"})
        self.assertIn("Hello &lt;there&gt;", page.text)
        self.assertIn("Poster", page.text)
        # Each community has its own rooms.
        self.assertNotIn("Hello &lt;there&gt;", self.demo.request("GET", "/chat?room=2", {"Host": "chess.orvane.test"}).text)

        anonymous = self.demo.request("POST", "/chat?room=2", form, "message=hi")
        self.assertEqual(anonymous.status, 303)
        self.assertEqual(anonymous.headers["Location"], "/login?next=%2Fchat%3Froom%3D2")
        for room, status in [("1", 200), ("4", 200), ("", 200), ("0", 404), ("5", 404), ("x", 404)]:
            with self.subTest(room=room):
                self.assertEqual(self.demo.request("GET", f"/chat?room={room}").status, status)

    def test_rsvp_toggles_for_the_member(self):
        session = self.demo.session("guest@example.com")
        headers = {"Content-Type": "application/x-www-form-urlencoded", **self.cookie(session)}
        before = self.demo.request("GET", "/events", self.cookie(session)).text
        self.assertNotIn("You're going", before.replace("&#x27;", "'"))
        response = self.demo.request("POST", "/events", headers, "event=newcomers")
        self.assertEqual(response.status, 303)
        self.assertEqual(response.headers["Location"], "/events#event-newcomers")
        after = self.demo.request("GET", "/events", self.cookie(session)).text.replace("&#x27;", "'")
        self.assertEqual(after.count("You're going"), 1)
        self.demo.request("POST", "/events", headers, "event=newcomers")
        again = self.demo.request("GET", "/events", self.cookie(session)).text.replace("&#x27;", "'")
        self.assertNotIn("You're going", again)

    # -- static files ----------------------------------------------------------------------------

    def test_static_files(self):
        script = self.demo.request("GET", "/static/app.js")
        self.assertEqual(script.status, 200)
        self.assertIn("javascript", script.headers["Content-Type"])
        for needle in ["preferences-modal", "preferences-form", '"actions"', "is-sidebar-collapsed", "toggle-sidebar"]:
            self.assertIn(needle, script.text)
        style = self.demo.request("GET", "/static/site.css")
        self.assertEqual(style.status, 200)
        self.assertTrue(style.headers["Content-Type"].startswith("text/css"))
        self.assertIn("--muted-text", style.text)
        self.assertIn(".button", style.text)
        self.assertIn(".is-sidebar-collapsed", style.text)
        for path in ["/static/", "/static/nope.js", "/static/../app.py", "/static/%2e%2e/app.py", "/static/static/app.js"]:
            with self.subTest(path=path):
                self.assertEqual(self.demo.request("GET", path).status, 404)

    # -- proxy helpers: event stream and echo ----------------------------------------------------

    def read_events(self, path: str) -> tuple[http.client.HTTPResponse, list[tuple[float, dict]]]:
        conn = self.demo.connection(timeout=15)
        self.addCleanup(conn.close)
        conn.request("GET", path, headers={"Accept": "text/event-stream"})
        response = conn.getresponse()
        events = []
        current: dict[str, str] = {}
        while True:
            line = response.readline()
            if not line:
                break
            line = line.decode("utf-8").rstrip("\r\n")
            if line == "":
                if current:
                    events.append((time.monotonic(), current))
                    current = {}
                continue
            name, _, value = line.partition(":")
            current[name] = value.strip()
        return response, events

    def test_event_stream_sends_events_one_by_one_then_ends(self):
        response, events = self.read_events("/api/events/stream?count=3&interval_ms=150")
        self.assertEqual(response.status, 200)
        self.assertTrue(response.headers["Content-Type"].startswith("text/event-stream"))
        self.assertEqual(response.headers["Transfer-Encoding"], "chunked")
        kinds = [event.get("event") for _, event in events]
        self.assertEqual(kinds, ["presence", "presence", "presence", "done"])
        self.assertEqual([json.loads(event["data"])["seq"] for _, event in events[:3]], [1, 2, 3])
        # Each event is sent when it happens, not gathered up until the end.
        self.assertGreaterEqual(events[2][0] - events[0][0], 0.25)

    def test_event_stream_default_is_five_events_a_second_apart(self):
        _, events = self.read_events("/api/events/stream")
        presence = [(at, event) for at, event in events if event.get("event") == "presence"]
        self.assertEqual(len(presence), 5)
        self.assertGreaterEqual(presence[-1][0] - presence[0][0], 3.5)

    def test_echo_returns_headers_and_body(self):
        body = "name=Ann&note=caf%C3%A9".encode()
        response = self.demo.request(
            "POST",
            "/api/echo?x=1",
            {"Content-Type": "application/x-www-form-urlencoded", "X-Quorlen-Desktop": "1", "X-Trace": "abc"},
            body,
        )
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["Content-Type"], "application/json")
        data = json.loads(response.body)
        self.assertEqual(data["method"], "POST")
        self.assertEqual(data["path"], "/api/echo")
        self.assertEqual(data["query"], "x=1")
        self.assertEqual(data["body"], body.decode())
        self.assertEqual(data["body_length"], len(body))
        self.assertIn(["X-Quorlen-Desktop", "1"], data["headers"])
        self.assertIn(["X-Trace", "abc"], data["headers"])
        self.assertIn(["Content-Length", str(len(body))], data["headers"])

    def test_echo_reads_chunked_and_binary_bodies(self):
        import base64

        payload = bytes(range(256)) * 300
        conn = self.demo.connection()
        self.addCleanup(conn.close)
        conn.request("POST", "/api/echo", body=iter([payload[:1000], payload[1000:], b""]), encode_chunked=True,
                     headers={"Content-Type": "application/octet-stream"})
        data = json.loads(conn.getresponse().read())
        self.assertEqual(base64.b64decode(data["body_base64"]), payload)
        self.assertEqual(data["body_length"], len(payload))
        self.assertIn(["Transfer-Encoding", "chunked"], data["headers"])

    def test_connection_stays_open_between_requests(self):
        conn = self.demo.connection()
        self.addCleanup(conn.close)
        for path in ["/", "/api/mobile/ping", "/news", "/api/echo"]:
            with self.subTest(path=path):
                conn.request("GET", path)
                response = conn.getresponse()
                response.read()
                self.assertIn(response.status, (200, 401))
                self.assertFalse(response.will_close)

    def test_malformed_bodies_are_refused(self):
        cases = [
            ({"Content-Length": "abc"}, 400),
            ({"Content-Length": "5", "content-length": "6"}, 400),
            ({"Transfer-Encoding": "gzip"}, 501),
            ({"Content-Length": str(64 * 1024 * 1024)}, 413),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                with socket.create_connection(("127.0.0.1", self.demo.port), timeout=10) as sock:
                    lines = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
                    sock.sendall(f"POST /api/echo HTTP/1.1\r\nHost: x\r\n{lines}\r\n".encode())
                    reply = b""
                    while b"\r\n\r\n" not in reply:
                        chunk = sock.recv(4096)
                        if not chunk:
                            break
                        reply += chunk
                    self.assertTrue(reply.startswith(f"HTTP/1.1 {status} ".encode()), reply[:80])

    # -- log -------------------------------------------------------------------------------------

    def test_log_has_one_line_per_request_and_no_secrets(self):
        session = self.demo.session("logged@example.com")
        wrong_password = "Wr0ng-Secret-Passw0rd"
        # Only this test's lines: the other tests share the log, and each request is logged by its
        # own thread, so the lines may come in any order and a little after the answers.
        start = len(self.demo.log())
        self.demo.sign_in("logged@example.com", wrong_password)
        path = "/news?marker=log-test-7"
        self.demo.request("GET", path, {"X-Quorlen-Desktop": "1", **self.cookie(session)})
        self.demo.request("POST", "/api/mobile/ping", self.cookie(session))
        line_pattern = re.compile(r'^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] demo site: .*"GET /news" 200 .*desktop')
        def log_with_both_lines():
            text = self.demo.log()[start:]
            has_page = any(line_pattern.match(line) for line in text.splitlines())
            return text if has_page and '"POST /api/mobile/ping" 204' in text else None

        wait_until(log_with_both_lines, 10, "the page's and the ping's log lines")
        log = self.demo.log()  # no secret anywhere in it, this test's lines or not
        self.assertNotIn(session, log)
        self.assertNotIn(wrong_password, log)
        self.assertNotIn("log-test-7", log)  # queries can carry anything: the log keeps only the path
        for line in log.splitlines():
            self.assertTrue(line.startswith("["), line)


class LifecycleTest(unittest.TestCase):
    def start(self, env: dict[str, str] | None = None) -> DemoProcess:
        demo = DemoProcess(env)
        self.addCleanup(demo.stop)
        return demo

    def test_signals_end_it_with_status_zero(self):
        for signum in [signal.SIGINT, signal.SIGTERM]:
            with self.subTest(signal=signum.name):
                demo = self.start()
                demo.wait_ready()
                demo.proc.send_signal(signum)
                self.assertEqual(demo.proc.wait(timeout=10), 0, demo.log())
                self.assertIn("stopping", demo.log())

    def test_sigint_ends_it_while_a_stream_and_an_idle_connection_are_open(self):
        demo = self.start()
        demo.wait_ready()
        idle = demo.connection()
        self.addCleanup(idle.close)
        idle.request("GET", "/")
        idle.getresponse().read()
        stream = demo.connection()
        self.addCleanup(stream.close)
        stream.request("GET", "/api/events/stream?count=50&interval_ms=1000")
        response = stream.getresponse()
        self.assertTrue(response.readline())  # the first event has arrived
        demo.proc.send_signal(signal.SIGINT)
        self.assertEqual(demo.proc.wait(timeout=10), 0, demo.log())

    def test_test_hooks_only_when_turned_on(self):
        test_password = "Hook-Test-Passw0rd"
        cases = [  # environment, hooks expected
            ({"QUORLEN_DEMO_TEST_PASSWORD": test_password}, False),
            ({"QUORLEN_DEMO_TEST_HOOKS": "yes", "QUORLEN_DEMO_TEST_PASSWORD": test_password}, False),
            ({"QUORLEN_DEMO_TEST_HOOKS": "1", "QUORLEN_DEMO_TEST_PASSWORD": test_password}, True),
        ]
        for env, hooks in cases:
            with self.subTest(env=env):
                demo = self.start(env)
                page = demo.wait_ready()
                self.assertEqual("/__demo/test/report" in page.text, hooks)
                self.assertEqual(demo.sign_in(password="demo").session_cookie() is None, hooks)
                session = demo.sign_in(password=test_password).session_cookie()
                self.assertEqual(session is not None, hooks)
                if not hooks:
                    for method, path in (("GET", "/__demo/test/reports"), ("POST", "/__demo/test/forget-sessions")):
                        self.assertIn(demo.request(method, path).status, (404, 405))
                    continue
                cookie = {"Cookie": f"{SESSION_COOKIE}={session}"}
                report = json.dumps({"page": "/", "member": "Member"})
                self.assertEqual(demo.request("POST", "/__demo/test/report", {"Content-Type": "application/json"},
                                              report).status, 204)
                self.assertEqual(demo.request("POST", "/__demo/test/report", {}, "{not json").status, 400)
                self.assertEqual(json.loads(demo.request("GET", "/__demo/test/reports").body), [json.loads(report)])
                self.assertEqual(demo.request("POST", "/api/mobile/ping", cookie).status, 204)
                self.assertEqual(demo.request("POST", "/__demo/test/forget-sessions").status, 204)
                self.assertEqual(demo.request("POST", "/api/mobile/ping", cookie).status, 401)
                log = wait_until(lambda: demo.log() if demo.log().count("/api/mobile/ping") == 2 else None, 10,
                                 "the pings' log lines")
                self.assertNotIn("/__demo/test/", log)
                self.assertNotIn(test_password, log)

    def test_bench_log_only_when_named(self):
        tmp = tempfile.TemporaryDirectory(prefix="demo-bench-log-")
        self.addCleanup(tmp.cleanup)
        bench_log = Path(tmp.name) / "bench.jsonl"
        for env, hooked in (({}, False), ({"QUORLEN_DEMO_BENCH_LOG": str(bench_log)}, True)):
            with self.subTest(hooked=hooked):
                demo = self.start(env)
                page = demo.wait_ready()
                self.assertEqual("/__demo/bench/shown" in page.text, hooked)
                shown = demo.request("POST", "/__demo/bench/shown", {"Content-Type": "application/json"},
                                     json.dumps({"page": "/", "shown": 12.5, "kind": "forged"}))
                if not hooked:
                    self.assertIn(shown.status, (404, 405))
                    self.assertFalse(bench_log.exists())
                    continue
                self.assertEqual(shown.status, 204)
                self.assertEqual(demo.request("POST", "/__demo/bench/shown", {}, "[1]").status, 400)

                # A request's entry is written just after its answer is sent, so wait for both posts'.
                def logged():
                    lines = [json.loads(line) for line in bench_log.read_text().splitlines()]
                    posts = [e for e in lines if e["kind"] == "request" and e["method"] == "POST"]
                    return lines if len(posts) == 2 else None

                entries = wait_until(logged, 10, "the bench log's entries of both posts")
                requests = [e for e in entries if e["kind"] == "request"]
                self.assertEqual([(e["method"], e["path"], e["status"]) for e in requests][-3:],
                                 [("GET", "/", 200), ("POST", "/__demo/bench/shown", 204),
                                  ("POST", "/__demo/bench/shown", 400)])
                self.assertTrue(all(e["arrived"] <= e["answered"] for e in requests))
                reports = [e for e in entries if e["kind"] == "shown"]
                self.assertEqual(len(reports), 1)
                self.assertEqual((reports[0]["page"], reports[0]["shown"]), ("/", 12.5))
                self.assertLessEqual(requests[-2]["arrived"], reports[0]["received"])

    def test_listens_on_the_given_port(self):
        demo = self.start()
        self.assertEqual(demo.wait_ready().status, 200)
        wait_until(lambda: f"http://127.0.0.1:{demo.port}" in demo.log(), 10, "the start line")

    def test_bad_settings_end_it_with_an_error(self):
        cases = [({"QUORLEN_PORT": "http"}, 2, "QUORLEN_PORT"), ({"QUORLEN_PORT": "70000"}, 2, "QUORLEN_PORT")]
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            cases.append(({"QUORLEN_PORT": str(taken.getsockname()[1])}, 1, "could not listen"))
            for env, status, message in cases:
                with self.subTest(env=env):
                    demo = self.start(env)
                    self.assertEqual(demo.proc.wait(timeout=20), status)
                    self.assertIn(message, demo.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
