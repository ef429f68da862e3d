#!/usr/bin/env python3
"""The demo community site.

A small community service that runs on the developer's machine: the desktop app starts it in
developer mode, and the integration tests use it as their upstream. Standard library only.

Environment: QUORLEN_HOST and QUORLEN_PORT (defaults 127.0.0.1 and 5000). One log line per
request goes to standard output. SIGINT or SIGTERM ends it with status 0.

Anyone can sign in with any e-mail address and the password "demo": there are no real accounts,
and everything (sessions, chat messages, RSVPs) lives in memory only. A session counts on the
community it was made on only, as on the hosted service, where each community has its own site.

For the app's own tests only, QUORLEN_DEMO_TEST_HOOKS=1 turns on test hooks: every page reports
what it shows (the member, where its buttons are) to the demo, which hands the reports out at
/__demo/test/reports; a POST to /__demo/test/forget-sessions signs every member out; and
QUORLEN_DEMO_TEST_PASSWORD, when set, is the password instead of "demo", so that a test can
look for the password in what the app wrote.

For bench/app_vs_browsers.sh, QUORLEN_DEMO_BENCH_LOG names a file that gets one JSON line per
request (when it arrived and when it was answered, by this machine's clock) and one per page
shown: every page then reports, once it has loaded and been painted, its own timings to
/__demo/bench/shown, and the demo notes when that report arrived.
"""

from __future__ import annotations

import base64
import datetime
import hashlib
import hmac
import html
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import sys
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, quote, urlencode, urlsplit

SESSION_COOKIE = "tallowmer_session"
TEST_HOOKS = os.environ.get("QUORLEN_DEMO_TEST_HOOKS", "").strip() == "1"
BENCH_LOG = os.environ.get("QUORLEN_DEMO_BENCH_LOG", "").strip()
DEMO_PASSWORD = (os.environ.get("QUORLEN_DEMO_TEST_PASSWORD") if TEST_HOOKS else None) or "demo"
DESKTOP_HEADER = "X-Quorlen-Desktop"
MAIN_COMMUNITY = "Main community"

STATIC_DIR = Path(__file__).resolve().parent / "static"
STATIC_TYPES = {
    "app.js": "text/javascript; charset=utf-8",
    "site.css": "text/css; charset=utf-8",
    "favicon.svg": "image/svg+xml",
}
HTML_TYPE = "text/html; charset=utf-8"
JSON_TYPE = "application/json"

MAX_BODY_BYTES = 8 * 1024 * 1024
MAX_CHAT_MESSAGES = 200
MAX_MESSAGE_CHARS = 1000

SLUG_RE = re.compile(r"[a-z0-9]+(?:-[a-z0-9]+)*")

# Set when the server is asked to stop, so that open event streams end at once.
STOPPING = threading.Event()


# ---------------------------------------------------------------------------------------------
# Log

_log_lock = threading.Lock()


def printable(text: str, limit: int = 300) -> str:
    """Keeps a log line on one line whatever a client sent."""
    out = []
    for ch in text[:limit]:
        code = ord(ch)
        out.append(ch if 0x20 <= code < 0x7F else f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")
    if len(text) > limit:
        out.append("...")
    return "".join(out)


def log(message: str) -> None:
    # Same line shape as the desktop app's log, which our output is appended to.
    stamp = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    line = f"[{stamp}] demo site: {message}\n"
    with _log_lock:
        sys.stdout.write(line)
        sys.stdout.flush()


# ---------------------------------------------------------------------------------------------
# Community, sessions and content


def community_from_host(host_header: str | None) -> tuple[str, str]:
    """Returns (slug, display name) for a Host header: "<slug>.<domain>" names a community,
    www.*, IP addresses and single-label hosts such as localhost are the main community."""
    host = (host_header or "").strip().lower()
    if not host or host.startswith("["):
        return "", MAIN_COMMUNITY
    host = host.rsplit(":", 1)[0] if ":" in host else host
    labels = host.rstrip(".").split(".")
    if len(labels) < 2 or labels[0] == "www" or all(label.isdigit() for label in labels):
        return "", MAIN_COMMUNITY
    slug = labels[0]
    if not SLUG_RE.fullmatch(slug):
        return "", MAIN_COMMUNITY
    return slug, slug.replace("-", " ").capitalize()


def safe_next(value: str | None) -> str:
    """A sign-in may only send the member on to a page of this site."""
    target = (value or "").strip()
    if not target.startswith("/") or target.startswith("//") or "\\" in target:
        return "/"
    if any(ord(ch) < 0x20 or ord(ch) == 0x7F for ch in target):
        return "/"
    parts = urlsplit(target)
    if parts.scheme or parts.netloc:
        return "/"
    return quote(target, safe="/?#[]@!$&'()*+,;=:%-._~")


def display_name(email: str) -> str:
    local = email.split("@", 1)[0] or email
    words = [w for w in re.split(r"[._+-]+", local) if w]
    return " ".join(w.capitalize() for w in words) or email


def initials(name: str) -> str:
    parts = [p for p in name.split() if p]
    letters = "".join(p[0] for p in parts[:2]) if parts else "?"
    return letters.upper()


AVATAR_TONES = ("blue", "green", "violet", "amber", "rose", "teal")


def avatar_tone(name: str) -> str:
    return AVATAR_TONES[hashlib.sha256(name.encode()).digest()[0] % len(AVATAR_TONES)]


@dataclass
class Member:
    email: str
    signed_in_at: float
    slug: str = ""  # the community signed in to: a session counts on that community's site only


@dataclass
class ChatMessage:
    id: int
    author: str
    text: str
    at: datetime.datetime


@dataclass
class SiteState:
    lock: threading.Lock = field(default_factory=threading.Lock)
    sessions: dict[str, Member] = field(default_factory=dict)
    last_seen: dict[str, float] = field(default_factory=dict)
    chat: dict[tuple[str, int], list[ChatMessage]] = field(default_factory=dict)
    rsvps: dict[tuple[str, str], set[str]] = field(default_factory=dict)
    next_message_id: int = 1000
    test_reports: list[object] = field(default_factory=list)

    def sign_in(self, email: str, slug: str = "") -> str:
        value = secrets.token_urlsafe(32)
        with self.lock:
            self.sessions[value] = Member(email=email, signed_in_at=time.time(), slug=slug)
            self.last_seen[email] = time.time()
        return value

    def sign_out(self, value: str) -> None:
        with self.lock:
            self.sessions.pop(value, None)

    def forget_sessions(self) -> None:
        with self.lock:
            self.sessions.clear()

    def member(self, values: list[str], slug: str = "") -> tuple[str, Member] | tuple[None, None]:
        with self.lock:
            for value in values:
                member = self.sessions.get(value)
                if member is not None and member.slug == slug:
                    return value, member
        return None, None

    def seen(self, email: str) -> None:
        with self.lock:
            self.last_seen[email] = time.time()

    def active_since(self, seconds: float) -> set[str]:
        limit = time.time() - seconds
        with self.lock:
            return {email for email, at in self.last_seen.items() if at >= limit}

    def messages(self, slug: str, room: int) -> list[ChatMessage]:
        with self.lock:
            if (slug, room) not in self.chat:
                self.chat[(slug, room)] = seed_messages(room)
            return list(self.chat[(slug, room)])

    def post(self, slug: str, room: int, author: str, text: str) -> int:
        self.messages(slug, room)  # seeds the room first
        with self.lock:
            self.next_message_id += 1
            room_messages = self.chat[(slug, room)]
            room_messages.append(ChatMessage(self.next_message_id, author, text, now()))
            del room_messages[:-MAX_CHAT_MESSAGES]
            return self.next_message_id

    def toggle_rsvp(self, slug: str, event_id: str, email: str) -> None:
        with self.lock:
            going = self.rsvps.setdefault((slug, event_id), set())
            going.symmetric_difference_update({email})

    def going(self, slug: str, event_id: str) -> set[str]:
        with self.lock:
            return set(self.rsvps.get((slug, event_id), set()))


def now() -> datetime.datetime:
    return datetime.datetime.now().astimezone()


NEWS = [
    {
        "id": "spring-update",
        "tag": "Product",
        "title": "Threads, reactions and a calmer inbox",
        "author": "Mara Lindqvist",
        "days_ago": 1,
        "summary": "Replies now stay together in threads, and the inbox only lights up for what you follow.",
        "body": [
            "Long conversations in the chat rooms now fold into threads, so a question from this morning "
            "no longer disappears under the lunch plans.",
            "You can react to any message with a small set of reactions, and the inbox only lights up "
            "for threads you started, joined or follow.",
        ],
    },
    {
        "id": "meetup-recap",
        "tag": "Community",
        "title": "Recap: 140 of you at the autumn meetup",
        "author": "Jonas Becker",
        "days_ago": 4,
        "summary": "Lightning talks, a repair café and far too much cake. Slides and photos are up.",
        "body": [
            "Thank you to everyone who came! We had eleven lightning talks, a repair café that fixed "
            "23 lamps and one accordion, and far too much cake.",
            "Slides and photos are in the Events room. The next meetup is already being planned: "
            "tell us what you would like to see.",
        ],
    },
    {
        "id": "mentorship",
        "tag": "Programs",
        "title": "Mentorship circles open for sign-up",
        "author": "Priya Raman",
        "days_ago": 9,
        "summary": "Small groups of four to six, meeting every other week for three months.",
        "body": [
            "Mentorship circles bring four to six members together every other week for three months, "
            "with one experienced member keeping things going.",
            "Sign-up is open until the end of the month. Newcomers are especially welcome.",
        ],
    },
    {
        "id": "guidelines",
        "tag": "Guidelines",
        "title": "Our updated community guidelines",
        "author": "Mara Lindqvist",
        "days_ago": 16,
        "summary": "Shorter, clearer and written together with forty of you.",
        "body": [
            "The guidelines are now one page instead of five. They were rewritten together with forty "
            "members over two months.",
            "The short version: be kind, stay on topic, and assume good intent.",
        ],
    },
]

EVENTS = [
    {
        "id": "open-studio",
        "title": "Open studio evening",
        "days_ahead": 3,
        "time": "18:30 – 21:00",
        "place": "Community hall, room 2",
        "about": "Bring a project, a question or just yourself. Tea and tools provided.",
        "going": 23,
        "capacity": 40,
    },
    {
        "id": "newcomers",
        "title": "Newcomers' welcome call",
        "days_ahead": 6,
        "time": "12:00 – 12:45",
        "place": "Online, video room",
        "about": "A relaxed half hour to meet the organisers and find your way around.",
        "going": 14,
        "capacity": 50,
    },
    {
        "id": "proposal-workshop",
        "title": "Workshop: writing a good proposal",
        "days_ahead": 10,
        "time": "17:00 – 19:00",
        "place": "Library, seminar room",
        "about": "How to pitch an idea to the community, with examples that worked and some that did not.",
        "going": 31,
        "capacity": 35,
    },
    {
        "id": "community-picnic",
        "title": "Community picnic",
        "days_ahead": 17,
        "time": "13:00 – 18:00",
        "place": "Riverside park, by the boathouse",
        "about": "Games, food to share and a small swap table. Families welcome.",
        "going": 58,
        "capacity": 120,
    },
]

MEMBERS = [
    ("Mara Lindqvist", "Organiser", "Stockholm"),
    ("Jonas Becker", "Moderator", "Berlin"),
    ("Priya Raman", "Mentor", "Bengaluru"),
    ("Tomás Ferreira", "Member", "Lisbon"),
    ("Aiyana Clark", "Member", "Vancouver"),
    ("Kenji Sato", "Member", "Osaka"),
    ("Lena Novak", "Moderator", "Ljubljana"),
    ("Oluwaseun Adeyemi", "Member", "Lagos"),
]

ROOMS = {
    1: ("general", "General", "Everything and anything"),
    2: ("introductions", "Introductions", "Say hello and tell us about yourself"),
    3: ("events", "Events", "Plans, photos and lifts to meetups"),
    4: ("help", "Help desk", "Questions about the community and the site"),
}

SEED_CHAT = {
    1: [
        ("Jonas Becker", 95, "Morning all! Who is coming to the open studio on Thursday?"),
        ("Aiyana Clark", 82, "Me! I will bring the half-finished lamp from the repair café."),
        ("Kenji Sato", 40, "Count me in. Is there parking near the hall?"),
        ("Lena Novak", 12, "There is a small car park behind the library, free after six."),
    ],
    2: [
        ("Tomás Ferreira", 300, "Hi everyone, I am Tomás from Lisbon. I build furniture in my spare time."),
        ("Mara Lindqvist", 280, "Welcome Tomás! You will like the open studio evenings."),
        ("Oluwaseun Adeyemi", 45, "Hello from Lagos! Joined after the autumn meetup talks."),
    ],
    3: [
        ("Priya Raman", 180, "Slides from the meetup are pinned in this room."),
        ("Jonas Becker", 150, "Anyone sharing a car to the picnic? I have two free seats."),
    ],
    4: [
        ("Kenji Sato", 600, "How do I change the accent colour of the site?"),
        ("Lena Novak", 590, "Preferences, at the bottom of the sidebar. It is remembered per device."),
    ],
}


def seed_messages(room: int) -> list[ChatMessage]:
    at = now()
    return [
        ChatMessage(index + 1, author, text, at - datetime.timedelta(minutes=minutes_ago))
        for index, (author, minutes_ago, text) in enumerate(SEED_CHAT.get(room, []))
    ]


def relative_day(days: int) -> str:
    if days == 0:
        return "today"
    if days == 1:
        return "yesterday"
    return f"{days} days ago"


def clock(at: datetime.datetime) -> str:
    return at.strftime("%H:%M")


# ---------------------------------------------------------------------------------------------
# HTML

e = html.escape

ICONS = {
    "home": '<path d="M3.5 10.5 12 3.5l8.5 7"/><path d="M5.5 9v11h13V9"/><path d="M10 20v-5.5h4V20"/>',
    "news": '<rect x="3.5" y="4.5" width="17" height="15" rx="2.5"/><path d="M7.5 9h9M7.5 12.5h9M7.5 16h5"/>',
    "events": '<rect x="3.5" y="5" width="17" height="15.5" rx="2.5"/><path d="M3.5 10h17M8 3v4M16 3v4"/>',
    "chat": '<path d="M20.5 11.5a8 8 0 0 1-11.3 7.3L4 20l1.3-4.4a8 8 0 1 1 15.2-4.1z"/>',
    "members": '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/>'
    '<path d="M16 4.6a3.5 3.5 0 0 1 0 6.8M18 14a6.5 6.5 0 0 1 3.5 6"/>',
    "preferences": '<path d="M4 7h9M17 7h3M4 17h3M11 17h9"/><circle cx="15" cy="7" r="2"/><circle cx="9" cy="17" r="2"/>',
    "collapse": '<rect x="3.5" y="4.5" width="17" height="15" rx="2.5"/><path d="M9.5 4.5v15M15.5 10l-2 2 2 2"/>',
    "signout": '<path d="M14 4.5h3.5a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2H14"/><path d="M9.5 8 5.5 12l4 4M5.5 12H15"/>',
    "signin": '<path d="M14 4.5h3.5a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2H14"/><path d="M10 8l4 4-4 4M14 12H4.5"/>',
    "pin": '<path d="M12 21s-6.5-5.6-6.5-11a6.5 6.5 0 0 1 13 0c0 5.4-6.5 11-6.5 11z"/><circle cx="12" cy="10" r="2.3"/>',
    "clock": '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
    "search": '<circle cx="11" cy="11" r="6.5"/><path d="m20 20-4.2-4.2"/>',
    "send": '<path d="M4 12 20 4l-4.5 16-3.5-6.5L4 12z"/><path d="m12 13.5 3.5-4"/>',
}


def icon(name: str) -> str:
    return (
        '<svg class="icon" viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" '
        f'stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">{ICONS[name]}</svg>'
    )


def avatar(name: str, size: str = "") -> str:
    cls = f"avatar tone-{avatar_tone(name)}" + (f" avatar-{size}" if size else "")
    return f'<span class="{cls}" aria-hidden="true">{e(initials(name))}</span>'


NAV = [
    ("home", "/", "Home"),
    ("news", "/news", "News"),
    ("events", "/events", "Events"),
    ("chat", "/chat?room=1", "Chat"),
    ("members", "/members", "Members"),
]


@dataclass
class Visit:
    """What a page needs to know about the request it answers."""

    slug: str
    community: str
    desktop: bool
    member: Member | None
    path: str
    query: dict[str, str]
    target: str


def login_link(next_target: str) -> str:
    return "/login?" + urlencode({"next": next_target})


def render_page(visit: Visit, *, title: str, active: str, content: str, subtitle: str = "") -> bytes:
    nav_links = []
    for key, href, label in NAV:
        current = ' aria-current="page"' if key == active else ""
        css = "nav-link is-active" if key == active else "nav-link"
        nav_links.append(
            f'<a class="{css}" href="{href}" title="{label}"{current}>{icon(key)}'
            f'<span class="nav-label">{label}</span></a>'
        )
    rooms = []
    current_room = visit.query.get("room", "") if active == "chat" else ""
    for number, (slug, name, _) in ROOMS.items():
        css = "room-link is-active" if current_room == str(number) else "room-link"
        rooms.append(f'<a class="{css}" href="/chat?room={number}"><span class="hash">#</span>{e(slug)}</a>')

    if visit.member:
        name = display_name(visit.member.email)
        account = (
            f'<div class="member-card">{avatar(name)}'
            f'<div class="member-meta"><strong>{e(name)}</strong>'
            f'<span class="member-email" title="{e(visit.member.email)}">{e(visit.member.email)}</span></div>'
            '<form method="post" action="/logout" class="signout-form">'
            f'<button type="submit" class="icon-button" title="Sign out" aria-label="Sign out">{icon("signout")}</button>'
            "</form></div>"
        )
        topbar_account = (
            f'<span class="account-chip">{avatar(name, "sm")}<span class="account-email">{e(visit.member.email)}</span></span>'
        )
    else:
        account = (
            f'<a class="nav-link signin-link" href="{e(login_link(visit.target))}" title="Sign in">{icon("signin")}'
            '<span class="nav-label">Sign in</span></a>'
        )
        topbar_account = (
            "" if active == "login" else f'<a class="button primary small" href="{e(login_link(visit.target))}">Sign in</a>'
        )

    if visit.desktop:
        badge = '<span class="client-badge is-desktop" data-client="desktop" title="Requested by the desktop app">Desktop app</span>'
    else:
        badge = '<span class="client-badge" data-client="browser" title="Requested by a web browser">Browser</span>'

    caption = f"{visit.slug} · community" if visit.slug else "Orvane community"
    mark = e(initials(visit.community)[:1])
    subtitle_html = f'<p class="page-subtitle">{e(subtitle)}</p>' if subtitle else ""
    page = f"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{e(title)} · {e(visit.community)}</title>
<link rel="icon" href="/static/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/static/site.css">
</head>
<body>
<div class="site-shell" data-community-slug="{e(visit.slug)}">
<header class="site-header">
<div class="brand">
<a class="brand-home" href="/" title="{e(visit.community)}"><span class="brand-mark" aria-hidden="true">{mark}</span>
<span class="brand-text"><strong class="community-name">{e(visit.community)}</strong><span class="brand-caption">{e(caption)}</span></span></a>
<button type="button" class="icon-button sidebar-toggle" data-action="toggle-sidebar" aria-label="Collapse sidebar" aria-expanded="true" title="Collapse sidebar">{icon("collapse")}</button>
</div>
<nav class="site-nav" aria-label="Main">
{"".join(nav_links)}
</nav>
<div class="sidebar-section">
<p class="sidebar-heading">Rooms</p>
{"".join(rooms)}
</div>
<div class="sidebar-footer">
<button type="button" class="nav-link" data-action="open-preferences" title="Preferences">{icon("preferences")}<span class="nav-label">Preferences</span></button>
{account}
</div>
</header>
<main class="site-main">
<div class="page">
<div class="topbar">
<div class="topbar-title">
<p class="eyebrow">{e(visit.community)}</p>
<h1>{e(title)}</h1>
{subtitle_html}
</div>
<div class="topbar-meta">{badge}{topbar_account}</div>
</div>
{content}
</div>
</main>
</div>
<script src="/static/app.js"></script>{TEST_HOOK_SCRIPT if TEST_HOOKS else ""}{BENCH_SCRIPT if BENCH_LOG else ""}
</body>
</html>
"""
    return page.encode("utf-8")


def news_card(item: dict, full: bool) -> str:
    paragraphs = "".join(f"<p>{e(p)}</p>" for p in item["body"]) if full else f"<p>{e(item['summary'])}</p>"
    heading = (
        f"<h2>{e(item['title'])}</h2>" if full else f'<h3><a href="/news#{e(item["id"])}">{e(item["title"])}</a></h3>'
    )
    return (
        f'<article class="card news-card" id="{e(item["id"])}">'
        f'<div class="news-meta"><span class="tag">{e(item["tag"])}</span>'
        f'<span class="muted">{relative_day(item["days_ago"])}</span></div>'
        f"{heading}{paragraphs}"
        f'<div class="byline">{avatar(item["author"], "sm")}<span>{e(item["author"])}</span></div>'
        "</article>"
    )


def event_date(item: dict) -> datetime.date:
    return datetime.date.today() + datetime.timedelta(days=item["days_ahead"])


def date_tile(day: datetime.date) -> str:
    return (
        f'<div class="date-tile"><span class="month">{day.strftime("%b")}</span>'
        f'<span class="day">{day.day}</span></div>'
    )


def page_home(visit: Visit, state: SiteState) -> bytes:
    if visit.member:
        hello = f"Welcome back, {display_name(visit.member.email)}"
        lead = "Here is what happened while you were away."
        actions = (
            '<a class="button primary" href="/chat?room=1">Open the chat</a>'
            '<a class="button" href="/events">See events</a>'
        )
    else:
        hello = f"Welcome to {visit.community}" if visit.slug else "Welcome to the community"
        lead = "A friendly place to share projects, meet up and help each other out."
        actions = (
            f'<a class="button primary" href="{e(login_link("/"))}">Sign in to join</a>'
            '<a class="button" href="/news">Read the news</a>'
        )
    online = 6 + len(state.active_since(120))
    upcoming = "".join(
        f'<li class="upcoming">{date_tile(event_date(item))}<div><strong>{e(item["title"])}</strong>'
        f'<span class="muted">{e(item["time"])} · {e(item["place"])}</span></div></li>'
        for item in EVENTS[:3]
    )
    content = f"""
<section class="hero card">
<div class="hero-copy">
<h2>{e(hello)}</h2>
<p>{e(lead)}</p>
<div class="hero-actions">{actions}</div>
</div>
<div class="hero-stats">
<div class="stat"><span class="stat-value">1,284</span><span class="stat-label">members</span></div>
<div class="stat"><span class="stat-value">{online}</span><span class="stat-label">online now</span></div>
<div class="stat"><span class="stat-value">{len(EVENTS)}</span><span class="stat-label">upcoming events</span></div>
</div>
</section>
<div class="columns">
<section class="column-main">
<div class="section-head"><h2>Latest news</h2><a href="/news">All news</a></div>
<div class="stack">{"".join(news_card(item, full=False) for item in NEWS[:3])}</div>
</section>
<aside class="column-side">
<section class="card">
<div class="section-head"><h2>Upcoming</h2><a href="/events">Calendar</a></div>
<ul class="upcoming-list">{upcoming}</ul>
</section>
<section class="card live-card" data-live-stream="/api/events/stream">
<div class="section-head"><h2>Live now</h2><span class="live-dot" aria-hidden="true"></span></div>
<p class="muted" data-live-status>Waiting for activity…</p>
<ul class="live-list" data-live-list></ul>
</section>
</aside>
</div>
"""
    return render_page(visit, title="Home", active="home", content=content)


def page_news(visit: Visit, state: SiteState) -> bytes:
    cards = "".join(news_card(item, full=True) for item in NEWS)
    content = f'<div class="news-grid">{cards}</div>'
    return render_page(
        visit, title="News", active="news", content=content, subtitle="Announcements from the organisers."
    )


def page_events(visit: Visit, state: SiteState) -> bytes:
    cards = []
    for item in EVENTS:
        going = state.going(visit.slug, item["id"])
        count = item["going"] + len(going)
        attending = visit.member is not None and visit.member.email in going
        full = min(100, round(100 * count / item["capacity"]))
        button_label = "You're going" if attending else "RSVP"
        button_class = "button" if attending else "button primary"
        cards.append(
            f'<article class="card event-card" id="event-{e(item["id"])}">'
            f"{date_tile(event_date(item))}"
            f'<div class="event-body"><h2>{e(item["title"])}</h2>'
            f'<p class="event-facts"><span>{icon("clock")}{e(item["time"])}</span>'
            f'<span>{icon("pin")}{e(item["place"])}</span></p>'
            f'<p>{e(item["about"])}</p>'
            f'<div class="capacity"><div class="capacity-bar"><span style="width:{full}%"></span></div>'
            f'<span class="muted">{count} going · {item["capacity"]} places</span></div></div>'
            '<form method="post" action="/events" class="event-action">'
            f'<input type="hidden" name="event" value="{e(item["id"])}">'
            f'<button type="submit" class="{button_class}">{button_label}</button></form>'
            "</article>"
        )
    content = f'<div class="stack">{"".join(cards)}</div>'
    return render_page(
        visit, title="Events", active="events", content=content, subtitle="Meetups, workshops and calls."
    )


def page_members(visit: Visit, state: SiteState) -> bytes:
    assert visit.member is not None
    active = state.active_since(120)
    me = display_name(visit.member.email)
    people = [(me, "You", visit.member.email, True)]
    people += [(name, role, place, False) for name, role, place in MEMBERS]
    cards = []
    for index, (name, role, detail, is_me) in enumerate(people):
        online = (visit.member.email in active) if is_me else index % 3 == 1
        status = '<span class="presence is-online">Active now</span>' if online else '<span class="presence">Away</span>'
        role_class = "role" + (" is-staff" if role in ("Organiser", "Moderator") else "")
        cards.append(
            f'<article class="card member-tile" data-member-name="{e(name.lower())}">'
            f'{avatar(name, "lg")}<div class="member-tile-body"><h2>{e(name)}</h2>'
            f'<p class="muted">{e(detail)}</p>'
            f'<div class="member-tags"><span class="{role_class}">{e(role)}</span>{status}</div></div></article>'
        )
    content = f"""
<div class="toolbar">
<label class="search-field">{icon("search")}<input type="search" placeholder="Find a member" data-member-filter aria-label="Find a member"></label>
<span class="muted" data-member-count>{len(people)} members</span>
</div>
<div class="member-grid">{"".join(cards)}</div>
<p class="empty-note muted" data-member-empty hidden>No member matches that name.</p>
"""
    return render_page(
        visit, title="Members", active="members", content=content, subtitle="The people who make this place."
    )


def room_number(visit: Visit) -> int | None:
    raw = visit.query.get("room", "1").strip() or "1"
    if not raw.isdigit():
        return None
    number = int(raw)
    return number if number in ROOMS else None


def page_chat(visit: Visit, state: SiteState, room: int) -> bytes:
    slug, _, about = ROOMS[room]
    items = []
    for message in state.messages(visit.slug, room):
        items.append(
            f'<li class="message" id="m{message.id}">{avatar(message.author)}'
            f'<div class="message-body"><div class="message-head"><strong>{e(message.author)}</strong>'
            f'<time class="muted">{clock(message.at)}</time></div><p>{e(message.text)}</p></div></li>'
        )
    if visit.member:
        composer = (
            f'<form method="post" action="/chat?room={room}" class="composer">'
            f'<input type="text" name="message" maxlength="{MAX_MESSAGE_CHARS}" placeholder="Message #{e(slug)}" '
            'aria-label="Message" autocomplete="off" required>'
            f'<button type="submit" class="button primary">{icon("send")}Send</button></form>'
        )
    else:
        composer = (
            '<div class="composer composer-signed-out"><span class="muted">Sign in to join the conversation.</span>'
            f'<a class="button primary" href="{e(login_link(visit.target))}">Sign in</a></div>'
        )
    room_list = "".join(
        f'<a class="room-tab{" is-active" if number == room else ""}" href="/chat?room={number}">'
        f'<span class="hash">#</span>{e(room_slug)}</a>'
        for number, (room_slug, _, _) in ROOMS.items()
    )
    content = f"""
<div class="chat card">
<div class="chat-head"><div><h2><span class="hash">#</span>{e(slug)}</h2><p class="muted">{e(about)}</p></div>
<nav class="room-tabs" aria-label="Rooms">{room_list}</nav></div>
<ol class="messages" data-chat-log>{"".join(items)}</ol>
{composer}
</div>
"""
    return render_page(visit, title="Chat", active="chat", content=content, subtitle="Rooms for every topic, open to all members.")


def page_login(visit: Visit, next_target: str, email: str = "", error: str = "") -> bytes:
    alert = f'<div class="alert" role="alert">{e(error)}</div>' if error else ""
    signed_in = (
        f'<p class="notice">You are signed in as {e(visit.member.email)}. Signing in again replaces that session.</p>'
        if visit.member
        else ""
    )
    content = f"""
<section class="auth card">
<div class="auth-mark" aria-hidden="true">{e(initials(visit.community)[:1])}</div>
<h2>Sign in to {e(visit.community if visit.slug else "the community")}</h2>
<p class="muted">Welcome back. Use the e-mail address you joined with.</p>
{signed_in}{alert}
<form method="post" action="/login" class="auth-form">
<input type="hidden" name="next" value="{e(next_target)}">
<label>E-mail address<input type="email" name="email" value="{e(email)}" autocomplete="username" required autofocus></label>
<label>Password<input type="password" name="password" autocomplete="current-password" required></label>
<button type="submit" class="button primary block">Sign in</button>
</form>
<p class="hint">This is a demo community: any e-mail address works with the password <code>demo</code>.</p>
</section>
"""
    return render_page(visit, title="Sign in", active="login", content=content)


def page_not_found(visit: Visit) -> bytes:
    content = """
<section class="card empty-state">
<h2>We could not find that page</h2>
<p class="muted">It may have moved, or the link may be mistyped.</p>
<a class="button primary" href="/">Back to the start</a>
</section>
"""
    return render_page(visit, title="Page not found", active="", content=content)


# ---------------------------------------------------------------------------------------------
# HTTP


class BodyError(Exception):
    def __init__(self, status: HTTPStatus, message: str):
        super().__init__(message)
        self.status = status


@dataclass
class Response:
    status: int
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: bytes = b""
    stream: object = None  # a callable(write) that produces the body piece by piece


def html_response(body: bytes, status: int = 200) -> Response:
    return Response(status, [("Content-Type", HTML_TYPE), ("Cache-Control", "no-store")], body)


def json_response(data: object, status: int = 200) -> Response:
    body = json.dumps(data, indent=2).encode("utf-8")
    return Response(status, [("Content-Type", JSON_TYPE), ("Cache-Control", "no-store")], body)


def posted_json(body: bytes) -> tuple[object, Response | None]:
    """The posted JSON value, or the 400 answer to send when the body is not JSON."""
    try:
        return json.loads(body.decode("utf-8")), None
    except ValueError:
        return None, Response(400, [("Content-Type", "text/plain; charset=utf-8")], b"not json\n")


def redirect(location: str, extra: list[tuple[str, str]] | None = None) -> Response:
    return Response(303, [("Location", location), ("Cache-Control", "no-store")] + (extra or []))


def session_cookie(value: str) -> str:
    return f"{SESSION_COOKIE}={value}; Path=/; HttpOnly; SameSite=Lax"


def cleared_session_cookie() -> str:
    return f"{SESSION_COOKIE}=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax"


def cookie_values(header_values: list[str], name: str) -> list[str]:
    values = []
    for line in header_values:
        for piece in line.split(";"):
            key, sep, value = piece.strip().partition("=")
            if sep and key.strip() == name:
                value = value.strip()
                if len(value) >= 2 and value[0] == value[-1] == '"':
                    value = value[1:-1]
                values.append(value)
    return values


def parse_form(body: bytes) -> dict[str, str]:
    form: dict[str, str] = {}
    for name, value in parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True, max_num_fields=200):
        form.setdefault(name, value)
    return form


class DemoHandler(BaseHTTPRequestHandler):
    server_version = "DemoCommunity/1.0"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    # The header and the body go out as two writes; with Nagle's algorithm on, the body of every
    # answer on a kept-alive connection would wait for the client's delayed acknowledgement
    # (about 40 ms).
    disable_nagle_algorithm = True
    state: SiteState  # set on the server's handler class

    # One line per request is written by dispatch(); the base class would log the request line,
    # query included, a second time.
    def log_request(self, code="-", size="-"):
        pass

    def log_message(self, format, *args):
        log(printable(f"{self.client_address[0]} {format % args}"))

    def do_GET(self):
        self.dispatch()

    do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_GET

    # -- request reading ------------------------------------------------------------------------

    def read_body(self) -> bytes:
        encodings = self.headers.get_all("Transfer-Encoding") or []
        if encodings:
            if ",".join(encodings).strip().lower() != "chunked":
                raise BodyError(HTTPStatus.NOT_IMPLEMENTED, "unsupported transfer encoding")
            return self.read_chunked()
        lengths = {v.strip() for v in self.headers.get_all("Content-Length") or []}
        if not lengths:
            return b""
        if len(lengths) != 1 or not next(iter(lengths)).isdigit():
            raise BodyError(HTTPStatus.BAD_REQUEST, "bad content length")
        size = int(next(iter(lengths)))
        if size > MAX_BODY_BYTES:
            raise BodyError(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "body too large")
        data = self.rfile.read(size)
        if len(data) != size:
            raise BodyError(HTTPStatus.BAD_REQUEST, "body ended early")
        return data

    def read_chunked(self) -> bytes:
        chunks = []
        total = 0
        while True:
            line = self.rfile.readline(1024)
            size_text = line.split(b";", 1)[0].strip()
            try:
                size = int(size_text, 16)
            except ValueError:
                raise BodyError(HTTPStatus.BAD_REQUEST, "bad chunk size") from None
            if size < 0:
                raise BodyError(HTTPStatus.BAD_REQUEST, "bad chunk size")
            if size == 0:
                break
            total += size
            if total > MAX_BODY_BYTES:
                raise BodyError(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "body too large")
            data = self.rfile.read(size)
            if len(data) != size or self.rfile.readline(3) != b"\r\n":
                raise BodyError(HTTPStatus.BAD_REQUEST, "chunk ended early")
            chunks.append(data)
        while True:  # trailers, up to the empty line
            line = self.rfile.readline(8192)
            if line in (b"\r\n", b"\n", b""):
                break
        return b"".join(chunks)

    def visit(self, path: str, query: str) -> Visit:
        slug, community = community_from_host(self.headers.get("Host"))
        _, member = self.state.member(cookie_values(self.headers.get_all("Cookie") or [], SESSION_COOKIE), slug)
        desktop = (self.headers.get(DESKTOP_HEADER) or "").strip() == "1"
        fields: dict[str, str] = {}
        for name, value in parse_qsl(query, keep_blank_values=True, max_num_fields=100):
            fields.setdefault(name, value)
        target = path + ("?" + query if query else "")
        return Visit(slug, community, desktop, member, path, fields, target)

    # -- dispatch -------------------------------------------------------------------------------

    def dispatch(self):
        started = time.monotonic()
        arrived = time.time()
        target = self.path
        if "://" in target.split("?", 1)[0]:  # absolute form, as a proxy may send it
            parts = urlsplit(target)
            path, query = parts.path or "/", parts.query
        else:
            path, _, query = target.partition("?")
            path = path.partition("#")[0]
        note = ""
        visit = None
        try:
            body = self.read_body()
            visit = self.visit(path, query)
            response = self.route(visit, body)
        except BodyError as err:
            self.close_connection = True
            response = Response(
                err.status, [("Content-Type", "text/plain; charset=utf-8")], f"{err}\n".encode("utf-8")
            )
        except ValueError:  # too many form or query fields
            self.close_connection = True
            response = Response(400, [("Content-Type", "text/plain; charset=utf-8")], b"bad request\n")
        except Exception as err:  # a fault of ours: answer it and keep serving
            self.close_connection = True
            note = f" (internal error: {type(err).__name__}: {printable(str(err), 200)})"
            response = Response(500, [("Content-Type", "text/plain; charset=utf-8")], b"internal error\n")
        try:
            self.send(response)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            note += " (client went away)"
        elapsed = (time.monotonic() - started) * 1000
        client = "desktop" if (self.headers.get(DESKTOP_HEADER) or "").strip() == "1" else "browser"
        if visit is not None and visit.member:
            client += " member"  # who is signed in is left out; that a member is shows presence
        if BENCH_LOG:
            bench_record({"kind": "request", "method": self.command, "path": printable(path, 200),
                          "status": response.status, "arrived": arrived, "answered": time.time()})
        if TEST_HOOKS and path.startswith("/__demo/test/"):
            return  # the tests' own traffic would bury the lines they look for
        log(f'{self.client_address[0]} "{self.command} {printable(path, 200)}" {response.status} {elapsed:.0f} ms {client}{note}')

    def send(self, response: Response):
        self.send_response(response.status)
        for name, value in response.headers:
            self.send_header(name, value)
        if response.stream is not None:
            self.send_stream(response)
            return
        if response.status not in (204, 304):
            self.send_header("Content-Length", str(len(response.body)))
        self.end_headers()
        if self.command != "HEAD" and response.status not in (204, 304):
            self.wfile.write(response.body)

    def send_stream(self, response: Response):
        chunked = self.request_version == "HTTP/1.1"
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return

        def write(data: bytes):
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)

        response.stream(write)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def route(self, visit: Visit, body: bytes) -> Response:
        path, method = visit.path, self.command
        if path.startswith("/static/"):
            return self.only(method, ("GET", "HEAD")) or static_file(path[len("/static/") :])
        handler = ROUTES.get(path)
        if handler is None:
            return self.only(method, ("GET", "HEAD")) or html_response(page_not_found(visit), 404)
        return handler(self, visit, method, body)

    @staticmethod
    def only(method: str, allowed: tuple[str, ...]) -> Response | None:
        if method in allowed:
            return None
        return Response(405, [("Allow", ", ".join(allowed)), ("Content-Type", "text/plain; charset=utf-8")],
                        b"method not allowed\n")

    # -- pages ----------------------------------------------------------------------------------

    def home(self, visit: Visit, method: str, body: bytes) -> Response:
        if visit.member:
            self.state.seen(visit.member.email)
        return self.only(method, ("GET", "HEAD")) or html_response(page_home(visit, self.state))

    def news(self, visit: Visit, method: str, body: bytes) -> Response:
        return self.only(method, ("GET", "HEAD")) or html_response(page_news(visit, self.state))

    def events(self, visit: Visit, method: str, body: bytes) -> Response:
        if method == "POST":
            if not visit.member:
                return redirect(login_link("/events"))
            event_id = parse_form(body).get("event", "")
            if any(item["id"] == event_id for item in EVENTS):
                self.state.toggle_rsvp(visit.slug, event_id, visit.member.email)
                return redirect(f"/events#event-{event_id}")
            return redirect("/events")
        return self.only(method, ("GET", "HEAD", "POST")) or html_response(page_events(visit, self.state))

    def members(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("GET", "HEAD")):
            return refused
        if not visit.member:
            return redirect(login_link(visit.target))
        self.state.seen(visit.member.email)
        return html_response(page_members(visit, self.state))

    def chat(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("GET", "HEAD", "POST")):
            return refused
        room = room_number(visit)
        if room is None:
            return html_response(page_not_found(visit), 404)
        if method == "POST":
            if not visit.member:
                return redirect(login_link(f"/chat?room={room}"))
            text = parse_form(body).get("message", "").strip()[:MAX_MESSAGE_CHARS]
            if not text:
                return redirect(f"/chat?room={room}")
            message_id = self.state.post(visit.slug, room, display_name(visit.member.email), text)
            return redirect(f"/chat?room={room}#m{message_id}")
        return html_response(page_chat(visit, self.state, room))

    def login(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("GET", "HEAD", "POST")):
            return refused
        if method != "POST":
            return html_response(page_login(visit, safe_next(visit.query.get("next"))))
        form = parse_form(body)
        next_target = safe_next(form.get("next", visit.query.get("next")))
        email = form.get("email", "").strip()
        password = form.get("password", "")  # passwords are never trimmed
        if not email:
            return html_response(page_login(visit, next_target, email, "Enter your e-mail address."))
        if not hmac.compare_digest(password.encode("utf-8"), DEMO_PASSWORD.encode("utf-8")):
            return html_response(page_login(visit, next_target, email, "That e-mail address and password do not match."))
        value = self.state.sign_in(email, visit.slug)
        return redirect(next_target, [("Set-Cookie", session_cookie(value))])

    def logout(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("GET", "POST")):
            return refused
        for value in cookie_values(self.headers.get_all("Cookie") or [], SESSION_COOKIE):
            self.state.sign_out(value)
        return redirect("/", [("Set-Cookie", cleared_session_cookie())])

    # -- endpoints ------------------------------------------------------------------------------

    def ping(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("GET", "POST", "HEAD")):
            return refused
        if not visit.member:
            response = json_response({"error": "not signed in"}, 401)
            return response
        self.state.seen(visit.member.email)
        return Response(204, [("Cache-Control", "no-store")])

    def event_stream(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("GET", "HEAD")):
            return refused
        count = bounded_int(visit.query.get("count"), default=5, low=1, high=50)
        interval = bounded_int(visit.query.get("interval_ms"), default=1000, low=0, high=10000) / 1000
        state = self.state

        def produce(write):
            for seq in range(1, count + 1):
                if seq > 1 and STOPPING.wait(interval):
                    return
                payload = {
                    "seq": seq,
                    "of": count,
                    "online": 6 + len(state.active_since(120)),
                    "message": LIVE_MESSAGES[(seq - 1) % len(LIVE_MESSAGES)],
                    "time": now().isoformat(timespec="seconds"),
                }
                write(f"id: {seq}\nevent: presence\ndata: {json.dumps(payload)}\n\n".encode("utf-8"))
            write(f'event: done\ndata: {{"sent": {count}}}\n\n'.encode("utf-8"))

        headers = [("Content-Type", "text/event-stream; charset=utf-8"), ("Cache-Control", "no-cache")]
        return Response(200, headers, stream=produce)

    # -- test hooks (only with QUORLEN_DEMO_TEST_HOOKS=1) ----------------------------------------

    def test_report(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("POST",)):
            return refused
        report, refused = posted_json(body)
        if refused:
            return refused
        with self.state.lock:
            self.state.test_reports.append(report)
        return Response(204, [("Cache-Control", "no-store")])

    def test_reports(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("GET",)):
            return refused
        with self.state.lock:
            return json_response(list(self.state.test_reports))

    def test_forget_sessions(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("POST",)):
            return refused
        self.state.forget_sessions()
        return Response(204, [("Cache-Control", "no-store")])

    # -- bench hook (only with QUORLEN_DEMO_BENCH_LOG) ---------------------------------------------

    def bench_shown(self, visit: Visit, method: str, body: bytes) -> Response:
        if refused := self.only(method, ("POST",)):
            return refused
        report, refused = posted_json(body)
        if refused:
            return refused
        if not isinstance(report, dict):
            return Response(400, [("Content-Type", "text/plain; charset=utf-8")], b"not an object\n")
        bench_record({**report, "kind": "shown", "received": time.time()})
        return Response(204, [("Cache-Control", "no-store")])

    def echo(self, visit: Visit, method: str, body: bytes) -> Response:
        return json_response(
            {
                "method": method,
                "target": self.path,
                "path": visit.path,
                "query": visit.target.partition("?")[2],
                "http_version": self.request_version,
                "headers": [[name, value] for name, value in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "body_base64": base64.b64encode(body).decode("ascii"),
                "body_length": len(body),
                "body_sha256": hashlib.sha256(body).hexdigest(),
            }
        )


LIVE_MESSAGES = [
    "Lena Novak joined #general",
    "Kenji Sato replied in #help",
    "3 new RSVPs for the open studio evening",
    "Priya Raman shared slides in #events",
    "Aiyana Clark is typing in #introductions",
]


def bounded_int(raw: str | None, *, default: int, low: int, high: int) -> int:
    if raw is None or not raw.strip().isdigit():
        return default
    return max(low, min(high, int(raw.strip())))


def static_file(name: str) -> Response:
    content_type = STATIC_TYPES.get(name)  # a fixed list: no path from the request reaches the disk
    if content_type is None:
        return Response(404, [("Content-Type", "text/plain; charset=utf-8")], b"not found\n")
    try:
        data = (STATIC_DIR / name).read_bytes()
    except OSError:
        return Response(404, [("Content-Type", "text/plain; charset=utf-8")], b"not found\n")
    return Response(200, [("Content-Type", content_type), ("Cache-Control", "no-cache")], data)


ROUTES = {
    "/": DemoHandler.home,
    "/news": DemoHandler.news,
    "/events": DemoHandler.events,
    "/members": DemoHandler.members,
    "/chat": DemoHandler.chat,
    "/login": DemoHandler.login,
    "/logout": DemoHandler.logout,
    "/api/mobile/ping": DemoHandler.ping,
    "/api/events/stream": DemoHandler.event_stream,
    "/api/echo": DemoHandler.echo,
}
if TEST_HOOKS:
    ROUTES.update({
        "/__demo/test/report": DemoHandler.test_report,
        "/__demo/test/reports": DemoHandler.test_reports,
        "/__demo/test/forget-sessions": DemoHandler.test_forget_sessions,
    })
if BENCH_LOG:
    ROUTES["/__demo/bench/shown"] = DemoHandler.bench_shown

_bench_lock = threading.Lock()


def bench_record(entry: dict) -> None:
    line = json.dumps(entry) + "\n"
    with _bench_lock, open(BENCH_LOG, "a", encoding="utf-8") as f:
        f.write(line)


# A page's own account of its start, for the bench: its clock's origin (ms since the epoch) and,
# relative to it, when its answer began and ended, when its files were in, its first paint, its
# load event and when it was shown (two frames after the load event); and where the News link
# is, for the bench's click.
BENCH_SCRIPT = """
<script>
(function () {
  function report() {
    var nav = performance.getEntriesByType('navigation')[0] || {};
    var paints = {};
    performance.getEntriesByType('paint').forEach(function (p) { paints[p.name] = p.startTime; });
    var files = 0;
    performance.getEntriesByType('resource').forEach(function (r) { files = Math.max(files, r.responseEnd); });
    var link = document.querySelector('.site-nav a[href="/news"]');
    var box = link ? link.getBoundingClientRect() : null;
    var state = {
      page: location.pathname, origin: performance.timeOrigin, shown: performance.now(),
      request_start: nav.requestStart, response_start: nav.responseStart, response_end: nav.responseEnd,
      files_in: files, dom_content_loaded: nav.domContentLoadedEventStart, load: nav.loadEventStart, paints: paints,
      news: box ? [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)] : null,
      inner: [innerWidth, innerHeight], outer: [outerWidth, outerHeight]
    };
    fetch('/__demo/bench/shown', {method: 'POST', body: JSON.stringify(state), cache: 'no-store',
                                  headers: {'Content-Type': 'application/json'}});
  }
  function shown() { requestAnimationFrame(function () { requestAnimationFrame(report); }); }
  if (document.readyState === 'complete') { shown(); } else { window.addEventListener('load', shown); }
})();
</script>"""


# What a page shows, for tests that drive the real window by screen position: the member, the
# community, whether the desktop shell's markup is in, and the centre of each control a test
# clicks (null while hidden). Sent once the page has loaded and been painted, and again whenever
# that changes.
TEST_HOOK_SCRIPT = """
<script>
(function () {
  var controls = {
    preferences: '[data-action="open-preferences"]',
    change_community: '[data-desktop-community-settings] button',
    sign_in: '.signin-link',
    sign_out: '.signout-form button',
    email: '.auth-form input[name="email"]',
    events: '.site-nav a[href="/events"]'
  };
  var last = '';
  var shell = 'orvane-desktop-' + 'shell-';
  function centre(selector) {
    var element = document.querySelector(selector);
    var box = element ? element.getBoundingClientRect() : null;
    if (!box || !box.width || !box.height) { return null; }
    return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
  }
  function report() {
    var member = document.querySelector('.member-card strong');
    var state = {
      page: location.pathname + location.search,
      origin: location.origin,
      community: (document.querySelector('.community-name') || {}).textContent || '',
      member: member ? member.textContent : '',
      // The ids are pieced together: the app leaves alone a page that already names its markup.
      shell: !!document.getElementById(shell + 'server-style') && !!document.getElementById(shell + 'settings-script'),
      at: {}
    };
    for (var name in controls) { state.at[name] = centre(controls[name]); }
    var text = JSON.stringify(state);
    if (text === last) { return; }
    last = text;
    fetch('/__demo/test/report', {method: 'POST', body: text, cache: 'no-store',
                                  headers: {'Content-Type': 'application/json'}});
  }
  function painted() { requestAnimationFrame(function () { requestAnimationFrame(report); }); }
  function start() {
    painted();
    new MutationObserver(painted).observe(document.documentElement,
                                          {childList: true, subtree: true, attributes: true});
  }
  // Once the whole page and its style sheet are in, so that the first report is final.
  if (document.readyState === 'complete') { start(); } else { window.addEventListener('load', start); }
})();
</script>"""


# ---------------------------------------------------------------------------------------------
# Server


class DemoServer(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # The base class looks up the host's full name here, which can wait on DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class DemoServer6(DemoServer):
    address_family = socket.AF_INET6


def make_server(host: str, port: int) -> DemoServer:
    handler = type("Handler", (DemoHandler,), {"state": SiteState()})
    server_class = DemoServer6 if ":" in host else DemoServer
    return server_class((host, port), handler)


def listen_address() -> tuple[str, int]:
    host = os.environ.get("QUORLEN_HOST", "").strip() or "127.0.0.1"
    raw_port = os.environ.get("QUORLEN_PORT", "").strip() or "5000"
    if not raw_port.isdigit() or int(raw_port) > 65535:
        raise ValueError(f"QUORLEN_PORT is not a port number: {printable(raw_port)!r}")
    return host, int(raw_port)


def main() -> int:
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    try:
        host, port = listen_address()
    except ValueError as err:
        print(f"demo site: {err}", file=sys.stderr, flush=True)
        return 2
    try:
        server = make_server(host, port)
    except OSError as err:
        print(f"demo site: could not listen on {host}:{port}: {err}", file=sys.stderr, flush=True)
        return 1

    # Serve on a thread so that the main thread stays free for the signal handlers.
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    serving.start()
    bound_host, bound_port = server.server_address[:2]
    shown_host = f"[{bound_host}]" if ":" in bound_host else bound_host
    log(f"demo community listening on http://{shown_host}:{bound_port}")
    stop.wait()
    log("stopping")
    STOPPING.set()
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # a SIGINT that came before the handlers were in place
        sys.exit(0)
