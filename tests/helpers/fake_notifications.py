#!/usr/bin/python3
"""A fake org.freedesktop.Notifications server on the session bus (DBUS_SESSION_BUS_ADDRESS).

Prints "ready" once it owns its name, then one JSON object per notification shown:
    {"app": ..., "summary": ..., "body": ...}
Ends on SIGTERM.
"""
import json
import signal

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

last_id = 0


def on_call(connection, sender, path, interface, method, params, invocation):
    global last_id
    if method == "Notify":
        app, replaces, _icon, summary, body = params.unpack()[:5]
        print(json.dumps({"app": app, "summary": summary, "body": body}, ensure_ascii=False),
              flush=True)
        if replaces == 0:
            last_id += 1
            replaces = last_id
        invocation.return_value(GLib.Variant("(u)", (replaces,)))
    elif method == "CloseNotification":
        (nid,) = params.unpack()
        # Reason 3: closed by a call to CloseNotification.
        connection.emit_signal(None, PATH, NAME, "NotificationClosed",
                               GLib.Variant("(uu)", (nid, 3)))
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "vornik tests", "1.0", "1.2")))


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, on_call, None, None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("ready", flush=True),
                                   lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


main()
