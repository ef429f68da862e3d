"""What the desktop sees of the app's window: its class, its icon and its picture."""
import os
import subprocess

import apphelp

# The icon's background gradient runs from this blue to a violet; its centre is a light dot.
ICON_BLUE_MIN = 150


def wm_class(window_id):
    """The window's WM_CLASS as (instance, class)."""
    from Xlib import display
    d = display.Display()
    try:
        return d.create_resource_object("window", int(window_id)).get_wm_class()
    finally:
        d.close()


def largest_icon(window_id):
    """The largest picture in the window's _NET_WM_ICON as (width, height, ARGB pixels), or None."""
    from Xlib import X, display
    d = display.Display()
    try:
        win = d.create_resource_object("window", int(window_id))
        prop = win.get_full_property(d.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
    finally:
        d.close()
    if prop is None:
        return None
    data, best, at = list(prop.value), None, 0
    while at + 2 <= len(data):
        width, height = data[at], data[at + 1]
        pixels = data[at + 2:at + 2 + width * height]
        if best is None or width > best[0]:
            best = (width, height, pixels)
        at += 2 + width * height
    return best


def is_app_icon(icon):
    """True when the icon is the app's own: blue background at the left, a light centre."""
    if icon is None:
        return False
    width, height, pixels = icon

    def rgba(x, y):
        p = pixels[int(y * height) * width + int(x * width)]
        return (p >> 16) & 255, (p >> 8) & 255, p & 255, (p >> 24) & 255

    r, g, b, a = rgba(0.15, 0.5)
    background = a == 255 and b >= ICON_BLUE_MIN and b > r + 60 and b > g + 60
    r, g, b, a = rgba(0.5, 0.485)
    centre = a == 255 and min(r, g, b) >= 180
    return background and centre


def screenshot(window_id, path):
    """Saves what the window shows as a PNG; returns (number of distinct colours, pixel digest)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["import", "-window", str(window_id), "-strip", path], check=True, capture_output=True)
    out = subprocess.run(["/usr/bin/convert", path, "-format", "%k %#", "info:"], check=True,
                         capture_output=True, text=True)
    colours, digest = out.stdout.split()
    return int(colours), digest


def screenshot_when_painted(window_id, path, timeout=30, min_colours=16):
    """Polls until the window shows a rendered page that no longer changes, then keeps that
    picture at `path`. Returns True when it got there before the deadline."""
    previous = [None]

    def settled():
        colours, digest = screenshot(window_id, path)
        same = digest == previous[0]
        previous[0] = digest
        return colours >= min_colours and same

    return apphelp.poll(settled, timeout, 0.3)
