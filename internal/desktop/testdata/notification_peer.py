"""A freedesktop notification service for tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.

It records every Notify call in the log as one JSON line and answers with ids counting from 1.
Tests drive it through the bus with the methods of "test.Control": Click(id, key) emits
ActionInvoked and Close(id) emits NotificationClosed, both from this service's own connection.
"--no-actions" leaves "actions" out of the capabilities. The first line on standard output is
"ready" once the name is owned.
"""
import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, log, actions):
        super().__init__(bus, PATH)
        self.log = log
        self.actions = actions
        self.next_id = 0

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] + (["actions"] if self.actions else [])

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["test", "test", "1", "1.2"]

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.next_id += 1
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({
                "id": self.next_id,
                "appName": str(app_name),
                "replacesId": int(replaces_id),
                "appIcon": str(app_icon),
                "summary": str(summary),
                "body": str(body),
                "actions": [str(a) for a in actions],
                "hints": {str(k): [v.__class__.__name__, v if isinstance(v, str) else int(v)] for k, v in hints.items()},
                "expireTimeout": int(expire_timeout),
            }) + "\n")
        return self.next_id

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.method("test.Control", in_signature="us", out_signature="")
    def Click(self, notification_id, key):
        self.ActionInvoked(notification_id, key)

    @dbus.service.method("test.Control", in_signature="u", out_signature="")
    def Close(self, notification_id):
        self.NotificationClosed(notification_id, 2)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--no-actions", action="store_true")
    a = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    service = Service(bus, a.log, not a.no_actions)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
