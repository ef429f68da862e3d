"""A private D-Bus session bus for one test, with a stand-in for the desktop's notification
service that records what reaches it: every Notify and CloseNotification call, and every
launcher count (com.canonical.Unity.LauncherEntry "Update") sent on the bus. The test clicks a
notification through the stand-in's own method, as a member's click on it would."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import apphelp  # noqa: E402

STAND_IN = r'''
import json, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
RECORD = sys.argv[1]
IFACE = "org.freedesktop.Notifications"

def record(entry):
    with open(RECORD, "a") as f:
        f.write(json.dumps(entry) + "\n")

def plain(value):
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.String):
        return str(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)

class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.last += 1
        record({"call": "Notify", "id": self.last, "app": plain(app), "icon": plain(icon), "summary": plain(summary),
                "body": plain(body), "actions": plain(actions), "hints": plain(hints)})
        return self.last

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, id):
        record({"call": "CloseNotification", "id": int(id)})
        self.NotificationClosed(id, 3)

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "orvane tests", "1", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, id, action):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, id, reason):
        pass

    # The member clicks notification `id`.
    @dbus.service.method("org.orvane.Test", in_signature="u")
    def Click(self, id):
        self.ActionInvoked(id, "default")

def on_update(uri, properties, path=None):
    record({"signal": "Update", "path": str(path), "uri": str(uri), "properties": plain(properties)})

bus = dbus.SessionBus()
name = dbus.service.BusName(IFACE, bus)
service = Service(bus)
bus.add_signal_receiver(on_update, signal_name="Update", dbus_interface="com.canonical.Unity.LauncherEntry",
                        path_keyword="path")
record({"ready": True})
GLib.MainLoop().run()
'''


class SessionBus:
    """dbus-daemon on a socket in a directory of its own, and the stand-in service on it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orvane-bus-")
        self.record_path = os.path.join(self.root, "calls.jsonl")
        open(self.record_path, "w").close()
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address",
             "--address=unix:path=" + os.path.join(self.root, "bus")],
            stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.service = None
        if not self.address:
            self.close()
            raise AssertionError("dbus-daemon gave no address")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        script = os.path.join(self.root, "stand_in.py")
        with open(script, "w") as f:
            f.write(STAND_IN)
        self.service = subprocess.Popen(["/usr/bin/python3", script, self.record_path], env=env)
        if not apphelp.poll(lambda: any(e.get("ready") for e in self.records()), 20):
            self.close()
            raise AssertionError("the stand-in notification service did not start")

    def records(self):
        with open(self.record_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def notifications(self):
        return [r for r in self.records() if r.get("call") == "Notify"]

    def launcher_updates(self):
        return [r for r in self.records() if r.get("signal") == "Update"]

    def click(self, notification_id):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                        "--object-path", "/org/freedesktop/Notifications", "--method", "org.orvane.Test.Click",
                        str(notification_id)],
                       env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address), check=True,
                       capture_output=True, timeout=20)

    def close(self):
        for proc in (self.service, self.daemon):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.daemon.stdout:
            self.daemon.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)
