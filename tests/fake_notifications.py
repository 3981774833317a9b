#!/usr/bin/python3
"""A stand-in notification server on the session bus named by DBUS_SESSION_BUS_ADDRESS.

Usage: fake_notifications.py RECORD

Owns org.freedesktop.Notifications, prints "ready" once the name is its own, and appends each
notification it is shown to RECORD as three NUL-terminated fields: the app name, the summary and
the body, exactly as they arrived. Runs until it is stopped.
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""

record_path = sys.argv[1]
shown = 0


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global shown
    if method == "Notify":
        app_name, _, _, summary, body = parameters.unpack()[:5]
        with open(record_path, "ab") as record:
            for field in (app_name, summary, body):
                record.write(field.encode("utf-8") + b"\0")
        shown += 1
        invocation.return_value(GLib.Variant("(u)", (shown,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "vornik tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call,
                               None, None)


def on_name(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                 Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
